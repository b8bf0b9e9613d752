#include "platform/read_ahead.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

// Magic numbers of the file systems whose reads travel over a network.
constexpr long kNetworkFileSystems[] = {
    0x65735546,                     // FUSE (sshfs and friends)
    0x6969,                         // NFS
    0x517B,                         // SMB
    static_cast<long>(0xFF534D42),  // CIFS
    static_cast<long>(0xFE534D42),  // SMB2
    0x01021997,                     // 9P
    0x00C36400,                     // Ceph
    0x5346414F,                     // AFS
    0x564C,                         // NCP
};

alignas(4096) char window[ReadAhead::kLargestRequest];

}  // namespace

bool OnNetworkFileSystem(int fd) {
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return false;
  return std::find(std::begin(kNetworkFileSystems), std::end(kNetworkFileSystems),
                   static_cast<long>(info.f_type)) != std::end(kNetworkFileSystems);
}

void ReadAhead::Begin(int fd) {
  fd_ = fd;
  start_ = 0;
  length_ = 0;
  next_request_ = 0;
}

ssize_t ReadAhead::Refill(int fd, int64_t position, size_t wanted) {
  const size_t request = std::clamp(next_request_, wanted, kLargestRequest);
  start_ = position;
  length_ = 0;
  const ssize_t got = pread(fd, window, request, position);
  if (got < 0) {
    next_request_ = 0;
    return got;
  }
  length_ = static_cast<size_t>(got);
  next_request_ = length_ == request ? request * 2 : 0;
  return got;
}

ssize_t ReadAhead::Read(int fd, void* buffer, size_t wanted, int64_t position) {
  if (fd != fd_) Begin(fd);
  const bool inside = position >= start_ && position < start_ + static_cast<int64_t>(length_);
  if (!inside && Refill(fd, position, wanted) < 0) return -1;
  const auto offset = static_cast<size_t>(position - start_);
  const size_t count = std::min(wanted, length_ - offset);
  std::memcpy(buffer, window + offset, count);
  return static_cast<ssize_t>(count);
}
