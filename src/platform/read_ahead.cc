#include "platform/read_ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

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

// A file system that accepted O_DIRECT and then refused the read is not asked again.
std::atomic<bool> direct_refused{false};

ssize_t PlainRead(int fd, void* buffer, size_t count, off_t offset) {
  return pread(fd, buffer, count, offset);
}

int64_t AlignDown(int64_t position) {
  return position - position % static_cast<int64_t>(ReadAhead::kPage);
}

size_t AlignUp(size_t length) {
  return (length + ReadAhead::kPage - 1) / ReadAhead::kPage * ReadAhead::kPage;
}

// How many pages of [start, start + length) are in the page cache; -1 where the system cannot
// tell (cachestat came with Linux 6.5).
int64_t CachedPages(int fd, int64_t start, size_t length) {
  struct Range {
    uint64_t offset;
    uint64_t length;
  };
  struct Counts {
    uint64_t cached;
    uint64_t dirty;
    uint64_t writeback;
    uint64_t evicted;
    uint64_t recently_evicted;
  };
  constexpr long kCachestat = 451;
  static std::atomic<bool> unsupported{false};
  if (unsupported) return -1;
  const Range range{static_cast<uint64_t>(start), length};
  Counts counts{};
  if (syscall(kCachestat, fd, &range, &counts, 0) != 0) {
    if (errno == ENOSYS) unsupported = true;
    return -1;
  }
  return static_cast<int64_t>(counts.cached);
}

// Turns O_DIRECT off again for a file whose file system refuses reads with it.
bool ReadThroughPageCache(int fd) {
  direct_refused = true;
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
}

}  // namespace

bool OnNetworkFileSystem(int fd) {
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return false;
  return std::find(std::begin(kNetworkFileSystems), std::end(kNetworkFileSystems),
                   static_cast<long>(info.f_type)) != std::end(kNetworkFileSystems);
}

namespace {

// Set after the open, so that a file system that refuses O_DIRECT costs no second open.
bool ReadPastPageCache(int fd) {
  if (direct_refused) return false;
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
}

std::string TextOf(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ReadingPlan PlanReading(int fd) {
  if (FileSystemTypeOf(fd) == "fuse.rclone") return {false, 1};
  return {ReadPastPageCache(fd), ReadAhead::kMostRequestsInFlight};
}

// The mount is named by its number in /proc/self/fdinfo, and its type found in the mount table:
// nothing asks the file system, which may be one that does not answer.
std::string FileSystemTypeOf(int fd) {
  const std::string info = TextOf("/proc/self/fdinfo/" + std::to_string(fd));
  const size_t field = info.find("mnt_id:");
  if (field == std::string::npos) return "";
  const int mount_id = std::atoi(info.c_str() + field + std::strlen("mnt_id:"));
  return FileSystemTypeIn(TextOf("/proc/self/mountinfo"), mount_id);
}

// A line: mount id, parent id, device, root, mount point, options, optional fields, "-", type,
// source, super options.
std::string FileSystemTypeIn(std::string_view mountinfo, int mount_id) {
  const std::string id = std::to_string(mount_id) + " ";
  while (!mountinfo.empty()) {
    const size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    const std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    if (line.substr(0, id.size()) != id) continue;
    const size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) return "";
    const std::string_view rest = line.substr(separator + 3);
    return std::string(rest.substr(0, rest.find(' ')));
  }
  return "";
}

void ReadAhead::FreeBuffer::operator()(char* p) const {
  std::free(p);
}

ReadAhead::ReadAhead(ReadFunction read) : read_(read != nullptr ? read : PlainRead) {}

ReadAhead::~ReadAhead() {
  {
    const Lock lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

// The workers take no signals: those belong to the program's own handling.
void ReadAhead::StartWorkers() {
  workers_started_ = true;
  void* memory = std::aligned_alloc(kPage, kMostRequestsInFlight * kLargestRequest);
  buffers_.reset(static_cast<char*>(memory));
  for (int i = 0; i < kMostRequestsInFlight; ++i) {
    slots_[i].buffer = buffers_.get() + static_cast<size_t>(i) * kLargestRequest;
  }
  sigset_t all{};
  sigset_t previous{};
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    for (int i = 0; i < kMostRequestsInFlight; ++i) {
      workers_[i] = std::thread([this, i] { Work(slots_[i]); });
    }
  } catch (const std::system_error&) {
    // A slot without a thread of its own is read by the program when it needs it.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// A file system that answered a read past the page cache short can have the kernel complete it
// through the page cache, and an answer that is short again there comes back as zeros in pages
// that look read. Only that puts pages into the cache; a read past it never does. So when the
// window's cached pages grew during the read, the bytes that came past the cache are those before
// the last `cached` pages (the completion read the tail of the window, and every page of it is
// cached now, whether it was before or not): the window ends there.
ssize_t ReadAhead::ReadWindow(const Slot& slot, int& error, bool& direct) {
  const int64_t cached_before = direct ? CachedPages(slot.fd, slot.start, slot.asked) : -1;
  ssize_t got = read_(slot.fd, slot.buffer, slot.asked, slot.start);
  if (got < 0 && errno == EINVAL && direct) {
    direct = false;
    if (ReadThroughPageCache(slot.fd)) got = read_(slot.fd, slot.buffer, slot.asked, slot.start);
  }
  if (got < 0) {
    error = errno;
    return got;
  }
  error = 0;
  if (direct && got > 0 && cached_before >= 0) {
    const int64_t cached = CachedPages(slot.fd, slot.start, slot.asked);
    if (cached > cached_before) {
      const int64_t trusted = std::max<int64_t>(0, got - cached * static_cast<int64_t>(kPage));
      got = static_cast<ssize_t>(AlignDown(trusted));
    }
  }
  return got;
}

// Reads a queued slot's request; called with the lock held, which it lets go meanwhile.
void ReadAhead::Complete(Slot& slot, Lock& lock) {
  slot.state = State::kReading;
  const Slot request = slot;
  lock.unlock();
  const auto began = std::chrono::steady_clock::now();
  int error = 0;
  bool direct = request.direct;
  const ssize_t got = ReadWindow(request, error, direct);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  lock.lock();
  slot.got = got;
  slot.error = error;
  if (!direct) direct_ = false;
  slot.state = State::kDone;
  // The next request goes out now, not when the program has taken this one, and its size
  // follows from how long this one took.
  if (got == static_cast<ssize_t>(slot.asked)) {
    last_seconds_ = took.count();
    IssueAhead();
  } else {
    ended_ = true;  // the data ends in this request
  }
  done_.notify_all();
}

void ReadAhead::Work(Slot& slot) {
  Lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || slot.state == State::kQueued; });
    if (stopping_) return;
    Complete(slot, lock);
  }
}

bool ReadAhead::HasWorker(const Slot& slot) const {
  return workers_[&slot - slots_].joinable();
}

// Requests not yet started are dropped; those under way are waited for.
void ReadAhead::WaitUntilIdle(Lock& lock) {
  for (Slot& slot : slots_) {
    if (slot.state == State::kQueued) slot.state = State::kFree;
  }
  done_.wait(lock, [&] {
    return std::none_of(std::begin(slots_), std::end(slots_),
                        [](const Slot& s) { return s.state == State::kReading; });
  });
  for (Slot& slot : slots_) slot.state = State::kFree;
}

size_t ReadAhead::Grown(size_t size) const {
  if (last_seconds_ >= 2 * kSlowRequestSeconds) {
    return std::max(kSmallestRequest,
                    static_cast<size_t>(AlignDown(static_cast<int64_t>(size / 2))));
  }
  if (last_seconds_ >= kSlowRequestSeconds) return size;
  return std::min(kLargestRequest, size * 2);
}

int ReadAhead::RequestsUnderWay() const {
  return static_cast<int>(std::count_if(std::begin(slots_), std::end(slots_), [](const Slot& s) {
    return s.state == State::kQueued || s.state == State::kReading;
  }));
}

void ReadAhead::IssueAhead() {
  if (ended_ || fd_ < 0) return;
  for (Slot& slot : slots_) {
    if (slot.state != State::kFree) continue;
    if (RequestsUnderWay() >= in_flight_) break;
    slot.fd = fd_;
    slot.direct = direct_;
    slot.start = next_start_;
    slot.asked = next_size_;
    slot.state = State::kQueued;
    next_start_ += static_cast<int64_t>(next_size_);
    next_size_ = Grown(next_size_);
  }
  work_.notify_all();
}

// The first request covers the whole block wanted at `position`, from the page it begins in.
void ReadAhead::Restart(Lock& lock, int64_t position) {
  WaitUntilIdle(lock);
  next_start_ = AlignDown(position);
  next_size_ = AlignUp(static_cast<size_t>(position - next_start_) + kSmallestRequest);
  last_seconds_ = 0;
  ended_ = false;
  expected_ = position;
  IssueAhead();
}

ReadAhead::Slot* ReadAhead::Covering(int64_t position) {
  for (Slot& slot : slots_) {
    if (slot.state != State::kFree && position >= slot.start &&
        position < slot.start + static_cast<int64_t>(slot.asked)) {
      return &slot;
    }
  }
  return nullptr;
}

void ReadAhead::Begin(int fd, ReadingPlan plan) {
  Lock lock(mutex_);
  WaitUntilIdle(lock);
  fd_ = fd;
  direct_ = plan.direct;
  in_flight_ = std::clamp(plan.requests_in_flight, 1, kMostRequestsInFlight);
  expected_ = -1;
  ended_ = false;
}

void ReadAhead::End() {
  Lock lock(mutex_);
  WaitUntilIdle(lock);
  fd_ = -1;
  expected_ = -1;
}

ssize_t ReadAhead::Read(int fd, void* buffer, size_t wanted, int64_t position) {
  return Deliver(fd, buffer, wanted, position, false);
}

ssize_t ReadAhead::ReadFromOneWindow(int fd, void* buffer, size_t most, int64_t position) {
  return Deliver(fd, buffer, most, position, true);
}

ssize_t ReadAhead::Deliver(int fd, void* buffer, size_t wanted, int64_t position, bool one_window) {
  Lock lock(mutex_);
  if (!workers_started_) StartWorkers();
  if (fd != fd_) {  // a file never begun: read the careful way
    WaitUntilIdle(lock);
    fd_ = fd;
    direct_ = false;
    in_flight_ = 1;
    expected_ = -1;
  }
  if (position != expected_) Restart(lock, position);
  auto* out = static_cast<char*>(buffer);
  size_t copied = 0;
  while (copied < wanted) {
    const int64_t at = position + static_cast<int64_t>(copied);
    Slot* slot = Covering(at);
    if (slot == nullptr) break;  // the data ended before `at`
    if (slot->state == State::kQueued && !HasWorker(*slot)) Complete(*slot, lock);
    done_.wait(lock, [&] { return slot->state == State::kDone; });
    if (slot->got < 0) {
      expected_ = -1;
      errno = slot->error;
      return -1;
    }
    const int64_t data_end = slot->start + slot->got;
    const bool came_back_short = static_cast<size_t>(slot->got) < slot->asked;
    if (at >= data_end) break;
    const size_t count = std::min(wanted - copied, static_cast<size_t>(data_end - at));
    std::memcpy(out + copied, slot->buffer + (at - slot->start), count);
    copied += count;
    if (!came_back_short && at + static_cast<int64_t>(count) == data_end) {
      slot->state = State::kFree;  // all of it handed out: the slot reads further ahead
      IssueAhead();
    } else if (at + static_cast<int64_t>(count) == data_end) {
      break;
    }
    if (one_window) break;
  }
  expected_ = position + static_cast<int64_t>(copied);
  return static_cast<ssize_t>(copied);
}
