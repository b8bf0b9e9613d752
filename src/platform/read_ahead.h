// Reading a file on a network mount in larger requests than the program's blocks.
//
// Over a network every read is a round trip to the server, so 32 KiB reads leave the link idle
// most of the time. The window reads ahead in requests that start at one block and double up to
// kLargestRequest, and hands the bytes out block by block. Every outcome stays what plain reads
// would give at the same place: bytes that come back short end the window there, and a request
// that fails fails the block that needed it. The window starts small again after every failure
// and every reopen, so a resume costs no more than a block.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// True when the descriptor's file lives on a network file system (FUSE, NFS, SMB, ...).
bool OnNetworkFileSystem(int fd);

class ReadAhead {
 public:
  static constexpr size_t kLargestRequest = size_t{1} << 20;

  // Starts afresh for the file behind `fd` (a file just opened).
  void Begin(int fd);
  // Delivers up to `wanted` bytes at `position`, as pread does: the count, or -1 with errno.
  ssize_t Read(int fd, void* buffer, size_t wanted, int64_t position);

 private:
  ssize_t Refill(int fd, int64_t position, size_t wanted);

  int fd_ = -1;
  int64_t start_ = 0;
  size_t length_ = 0;
  size_t next_request_ = 0;
};
