// File services with DOS's error model: every operation records its failure code in InOutRes
// instead of returning it, and the I/O check (termination.h) turns a recorded code into a
// run-time error.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Access modes for opening an existing file.
inline constexpr uint8_t kReadOnly = 0;
inline constexpr uint8_t kReadWrite = 2;

// Mode used by OpenExisting unless the caller names one.
extern uint8_t FileMode;
// Failure code of the last operation, 0 when it succeeded; kept until TakeIoResult or the next
// check.
extern uint16_t InOutRes;

struct FileVar {
  std::string name;  // the whole path, as bound
  bool open = false;
  int handle = -1;  // DOS handle: index into ProcessHandles
  uint32_t record_size = 128;
  int64_t position = 0;     // the file pointer, in bytes
  int kept = -1;            // the source helper's number for a file it keeps and reads for us
  bool read_ahead = false;  // read ahead in this process: a network source when no helper runs
};

// The process's handle table: entry k holds the descriptor behind DOS handle k, kFreeHandle, or
// kKeptByHelper for a file the source helper holds for us (source_process.h).
inline constexpr int kFreeHandle = -1;
inline constexpr int kKeptByHelper = -2;
struct HandleTable {
  int* entries;
  uint16_t count;
};
extern HandleTable ProcessHandles;
// The table the process starts with: 20 entries, handles 0 to 4 the standard devices and any
// descriptors from 5 to 19 that the parent left open.
inline constexpr uint16_t kStartHandleCount = 20;
extern std::array<int, kStartHandleCount> StartHandles;
void InitHandleTable();

void Assign(FileVar& f, std::string_view path);
void OpenExisting(FileVar& f, uint32_t record_size, uint8_t mode = FileMode);
// Creates the file if it is absent and leaves it open. An existing file keeps its bytes.
void CreateEmpty(FileVar& f, uint32_t record_size);
// Reads up to `records` records at the file pointer; returns the number delivered.
uint32_t ReadBlock(FileVar& f, void* buffer, uint32_t records);
void WriteBlock(FileVar& f, const void* buffer, uint32_t records);
void SeekTo(FileVar& f, int64_t record);
int64_t QuerySize(FileVar& f);
bool AtEnd(FileVar& f);
void CloseFile(FileVar& f);
uint16_t TakeIoResult();

// Locks the open file against other runs of the program until this one ends, on a descriptor of
// the lock's own, so that closing the file does not let go of it. Records 5 (access denied) when
// another process holds the lock. A file system that cannot lock is no failure.
void LockUntilTheEnd(const FileVar& f);

// Advice to the kernel about a file opened for reading; neither can fail in a way that matters.
void AdviseSequential(const FileVar& f);
// Forgets cached pages of the file from byte `from` on, so they are read from the server again.
void DropCachedPages(const FileVar& f, int64_t from);
