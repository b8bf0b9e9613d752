#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/blocking_call.h"
#include "platform/console.h"
#include "platform/errno_table.h"
#include "platform/read_ahead.h"

uint8_t FileMode = kReadWrite;
uint16_t InOutRes = 0;

std::array<int, kStartHandleCount> StartHandles{};
HandleTable ProcessHandles{StartHandles.data(), kStartHandleCount};

namespace {

constexpr uint16_t kFileNotOpen = 103;
constexpr uint16_t kDiskWriteFault = 101;
constexpr int kStandardHandles = 5;

// One window serves the one file that reads ahead at a time.
ReadAhead read_ahead;

void Fail(uint16_t code) {
  if (InOutRes == 0) InOutRes = code;
}

bool RequireOpen(const FileVar& f) {
  if (f.open) return true;
  Fail(kFileNotOpen);
  return false;
}

int DescriptorOf(const FileVar& f) {
  return ProcessHandles.entries[f.handle];
}

// The length, found by moving the system's file pointer to the end: cheaper than fstat, and the
// program's own pointer (FileVar::position) does not move.
off_t LengthOf(const FileVar& f) {
  return lseek(DescriptorOf(f), 0, SEEK_END);
}

int FreeHandle() {
  for (int h = 0; h < ProcessHandles.count; ++h) {
    if (ProcessHandles.entries[h] == kFreeHandle) return h;
  }
  return -1;
}

// Opens `path`, retrying when a signal other than the break interrupts the call.
int OpenRetrying(const std::string& path, int flags) {
  for (;;) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
    OnInterruptedCall();
  }
}

// Gives the descriptor a DOS handle and marks the file open, or records why it cannot be.
void Attach(FileVar& f, int fd, uint32_t record_size) {
  const int handle = FreeHandle();
  if (handle < 0) {
    close(fd);
    Fail(4);
    return;
  }
  ProcessHandles.entries[handle] = fd;
  f.handle = handle;
  f.open = true;
  f.record_size = record_size;
  f.position = 0;
}

void Open(FileVar& f, uint32_t record_size, int flags) {
  if (f.open) CloseFile(f);
  const int fd = OpenRetrying(f.name, flags);
  if (fd < 0) {
    Fail(DosOpenErrorFor(errno, f.name));
    return;
  }
  // Opening a folder for reading succeeds on Linux; DOS refuses it, and so do we.
  struct stat info {};
  if ((flags & O_ACCMODE) == O_RDONLY && (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode))) {
    close(fd);
    Fail(5);
    return;
  }
  Attach(f, fd, record_size);
  if (f.open && (flags & O_ACCMODE) == O_RDONLY && OnNetworkFileSystem(fd)) {
    f.read_ahead = true;
    read_ahead.Begin(fd);
  }
}

int AccessFlags(uint8_t mode) {
  switch (mode & 3U) {
    case 0:
      return O_RDONLY;
    case 1:
      return O_WRONLY;
    default:
      return O_RDWR;
  }
}

}  // namespace

void InitHandleTable() {
  for (int h = 0; h < kStartHandleCount; ++h) {
    const bool inherited = fcntl(h, F_GETFD) != -1;
    StartHandles[static_cast<size_t>(h)] = h < kStandardHandles || inherited ? h : kFreeHandle;
  }
  ProcessHandles = {StartHandles.data(), kStartHandleCount};
}

void Assign(FileVar& f, std::string_view path) {
  f = FileVar{};
  f.name = path;
}

void OpenExisting(FileVar& f, uint32_t record_size, uint8_t mode) {
  const BlockingCall call;
  Open(f, record_size, AccessFlags(mode));
}

void CreateEmpty(FileVar& f, uint32_t record_size) {
  const BlockingCall call;
  Open(f, record_size, O_RDWR | O_CREAT);
}

uint32_t ReadBlock(FileVar& f, void* buffer, uint32_t records) {
  if (!RequireOpen(f)) return 0;
  const BlockingCall call;
  const size_t wanted = static_cast<size_t>(records) * f.record_size;
  for (;;) {
    const int fd = DescriptorOf(f);
    const ssize_t got = f.read_ahead ? read_ahead.Read(fd, buffer, wanted, f.position)
                                     : pread(fd, buffer, wanted, f.position);
    if (got >= 0) {
      f.position += got;
      return static_cast<uint32_t>(static_cast<size_t>(got) / f.record_size);
    }
    if (errno != EINTR) break;
    OnInterruptedCall();
  }
  Fail(DosErrorFor(errno, Direction::kReading));
  return 0;
}

void WriteBlock(FileVar& f, const void* buffer, uint32_t records) {
  if (!RequireOpen(f)) return;
  const BlockingCall call;
  const auto* next = static_cast<const char*>(buffer);
  size_t left = static_cast<size_t>(records) * f.record_size;
  while (left > 0) {
    const ssize_t put = pwrite(DescriptorOf(f), next, left, f.position);
    if (put > 0) {
      next += put;
      left -= static_cast<size_t>(put);
      f.position += put;
    } else if (put == 0) {
      Fail(kDiskWriteFault);
      return;
    } else if (errno == EINTR) {
      OnInterruptedCall();
    } else {
      Fail(DosErrorFor(errno, Direction::kWriting));
      return;
    }
  }
}

void SeekTo(FileVar& f, int64_t record) {
  if (!RequireOpen(f)) return;
  if (record < 0) {
    Fail(DosErrorFor(EINVAL, Direction::kReading));
    return;
  }
  // The file pointer is ours: reads and writes are positioned, so moving it costs no call.
  f.position = record * f.record_size;
}

int64_t QuerySize(FileVar& f) {
  if (!RequireOpen(f)) return 0;
  const BlockingCall call;
  const off_t length = LengthOf(f);
  if (length < 0) {
    Fail(DosErrorFor(errno, Direction::kReading));
    return 0;
  }
  return length / f.record_size;
}

bool AtEnd(FileVar& f) {
  if (!RequireOpen(f)) return true;
  const BlockingCall call;
  const off_t length = LengthOf(f);
  // A length the system cannot report (a mount whose link just broke) means "not yet": the
  // next read finds out for certain.
  if (length < 0) return false;
  return f.position >= length;
}

void CloseFile(FileVar& f) {
  if (!RequireOpen(f)) return;
  const BlockingCall call;
  const int fd = DescriptorOf(f);
  if (f.handle >= kStandardHandles) {
    ProcessHandles.entries[f.handle] = kFreeHandle;
    // The descriptor is gone after close even when close reports a failure (also EINTR).
    if (close(fd) != 0 && errno != EINTR) Fail(DosErrorFor(errno, Direction::kWriting));
  }
  f.open = false;
  f.handle = -1;
  if (f.read_ahead) read_ahead.Begin(-1);
  f.read_ahead = false;
}

uint16_t TakeIoResult() {
  const uint16_t result = InOutRes;
  InOutRes = 0;
  return result;
}

void AdviseSequential(const FileVar& f) {
  if (f.open) posix_fadvise(DescriptorOf(f), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void DropCachedPages(const FileVar& f, int64_t from) {
  if (f.open) posix_fadvise(DescriptorOf(f), from, 0, POSIX_FADV_DONTNEED);
}
