#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/blocking_call.h"
#include "platform/console.h"
#include "platform/errno_table.h"
#include "platform/read_ahead.h"
#include "platform/source_process.h"

uint8_t FileMode = kReadWrite;
uint16_t InOutRes = 0;

std::array<int, kStartHandleCount> StartHandles{};
HandleTable ProcessHandles{StartHandles.data(), kStartHandleCount};

namespace {

constexpr uint16_t kTooManyOpenFiles = 4;
constexpr uint16_t kAccessDenied = 5;
constexpr uint16_t kFileNotOpen = 103;
constexpr uint16_t kDiskWriteFault = 101;
constexpr int kStandardHandles = 5;

// Reads ahead for a network source when no source helper runs: one file at a time.
ReadAhead& InProcessReadAhead() {
  static ReadAhead read_ahead;
  return read_ahead;
}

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
  if (f.kept >= 0) return LengthOfKept(f.kept);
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

// Gives the file a DOS handle and marks it open, or records why it cannot be. `entry` is the
// descriptor, or kKeptByHelper.
bool Attach(FileVar& f, int entry, uint32_t record_size) {
  const int handle = FreeHandle();
  if (handle < 0) {
    Fail(kTooManyOpenFiles);
    return false;
  }
  ProcessHandles.entries[handle] = entry;
  f.handle = handle;
  f.open = true;
  f.record_size = record_size;
  f.position = 0;
  return true;
}

// The source: opened by the helper, which keeps a file on a network mount and hands back any
// other (source_process.h).
void OpenForReading(FileVar& f, uint32_t record_size) {
  const OpenedSource opened = OpenSource(f.name);
  if (opened.failure != 0) {
    Fail(opened.failure);
    return;
  }
  if (opened.kept >= 0) {
    f.kept = opened.kept;
    if (!Attach(f, kKeptByHelper, record_size)) {
      CloseKept(f.kept);
      f.kept = -1;
    }
    return;
  }
  if (!Attach(f, opened.fd, record_size)) {
    close(opened.fd);
    return;
  }
  if (opened.network) {
    f.read_ahead = true;
    InProcessReadAhead().Begin(opened.fd, PlanReading(opened.fd));
  }
}

void Open(FileVar& f, uint32_t record_size, int flags) {
  if (f.open) CloseFile(f);
  if ((flags & O_ACCMODE) == O_RDONLY) {
    OpenForReading(f, record_size);
    return;
  }
  const int fd = OpenRetrying(f.name, flags);
  if (fd < 0) {
    Fail((flags & O_CREAT) != 0 ? DosCreateErrorFor(errno) : DosOpenErrorFor(errno, f.name));
    return;
  }
  if (!Attach(f, fd, record_size)) close(fd);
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

ssize_t ReadAt(const FileVar& f, void* buffer, size_t wanted) {
  if (f.kept >= 0) return ReadKept(f.kept, buffer, wanted, f.position);
  const int fd = DescriptorOf(f);
  if (f.read_ahead) return InProcessReadAhead().Read(fd, buffer, wanted, f.position);
  return pread(fd, buffer, wanted, f.position);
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
    const ssize_t got = ReadAt(f, buffer, wanted);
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
  if (f.kept >= 0) {  // a source, open for reading only
    Fail(DosErrorFor(EBADF, Direction::kWriting));
    return;
  }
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
  if (f.kept >= 0) return AtEndOfKept(f.kept, f.position) == 1;
  const off_t length = LengthOf(f);
  // A length the system cannot report (a mount whose link just broke) means "not yet": the
  // next read finds out for certain.
  if (length < 0) return false;
  return f.position >= length;
}

void CloseFile(FileVar& f) {
  if (!RequireOpen(f)) return;
  const BlockingCall call;
  if (f.kept >= 0) {
    if (CloseKept(f.kept) != 0) Fail(DosErrorFor(errno, Direction::kWriting));
    ProcessHandles.entries[f.handle] = kFreeHandle;
  } else if (f.handle >= kStandardHandles) {
    const int fd = DescriptorOf(f);
    // No request of the read-ahead may still use the descriptor when it goes.
    if (f.read_ahead) InProcessReadAhead().End();
    ProcessHandles.entries[f.handle] = kFreeHandle;
    // The descriptor is gone after close even when close reports a failure (also EINTR).
    if (close(fd) != 0 && errno != EINTR) Fail(DosErrorFor(errno, Direction::kWriting));
  }
  f.open = false;
  f.handle = -1;
  f.kept = -1;
  f.read_ahead = false;
}

uint16_t TakeIoResult() {
  const uint16_t result = InOutRes;
  InOutRes = 0;
  return result;
}

void LockUntilTheEnd(const FileVar& f) {
  if (!RequireOpen(f) || f.kept >= 0) return;
  const BlockingCall call;
  // An open file description lock: a POSIX record lock would go with the first close of any
  // descriptor of the file, and the target is opened and closed for every block.
  const int held = fcntl(DescriptorOf(f), F_DUPFD_CLOEXEC, 0);
  if (held < 0) return;
  struct flock whole_file {};
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  if (fcntl(held, F_OFD_SETLK, &whole_file) == 0) return;  // kept until the process ends
  const int error = errno;
  close(held);
  if (error == EAGAIN || error == EACCES) Fail(kAccessDenied);
}

namespace {
void Advise(const FileVar& f, int advice, int64_t from) {
  if (!f.open) return;
  const BlockingCall call;
  if (f.kept >= 0) {
    AdviseKept(f.kept, advice, from);
  } else {
    posix_fadvise(DescriptorOf(f), from, 0, advice);
  }
}
}  // namespace

void AdviseSequential(const FileVar& f) {
  Advise(f, POSIX_FADV_SEQUENTIAL, 0);
}

void DropCachedPages(const FileVar& f, int64_t from) {
  Advise(f, POSIX_FADV_DONTNEED, from);
}
