// The source is opened, measured and read by a helper process of the program's own.
//
// An operation on a network mount can keep the calling thread in the kernel for as long as the
// server does not answer, beyond the reach of every signal: on a FUSE file system a read with
// O_DIRECT, or any read on a mount with direct I/O, waits without interruption even for SIGKILL.
// Made by the helper, such a wait holds only the helper; the program waits for the helper's
// answer on a socket, and that wait a break can always end (see blocking_call.h). The helper
// follows the program as soon as the kernel lets go of it (it is killed when the program ends).
//
// The helper opens every source. A file on a local file system is handed back as a descriptor and
// read by the program itself, at no cost per block; a file on a network mount stays with the
// helper, which reads it ahead (read_ahead.h) and passes the bytes through shared memory.
// Where no helper runs (it could not be started, or in unit tests) the same is done in-process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

// Starts the helper. Runs once at start-up, before the program has any other thread.
void StartSourceProcess();

struct OpenedSource {
  uint16_t failure = 0;  // DOS code of a failed open, else 0
  int fd = -1;           // a descriptor of the program's own
  int kept = -1;         // or the helper's number for a file it keeps
  bool network = false;  // the file lives on a network file system
};

// Opens `path` for reading in this process: without waiting for a writer on a FIFO, and refusing
// (5) what is neither a file nor a block device, since only those have a length to copy.
OpenedSource OpenSourceHere(std::string_view path);
// The same, made by the helper when it runs.
OpenedSource OpenSource(std::string_view path);

// Operations on a file the helper keeps. Each returns what the system call made by the helper
// returned, -1 with errno on failure; a helper that is gone gives EIO.
ssize_t ReadKept(int kept, void* buffer, size_t wanted, int64_t position);
int64_t LengthOfKept(int kept);
// Whether `position` is at or past the end: 1 or 0, or -1 with errno where the length cannot be
// had. Costs no request while the position is short of the length seen with the last window.
int AtEndOfKept(int kept, int64_t position);
int CloseKept(int kept);
void AdviseKept(int kept, int advice, int64_t from);
