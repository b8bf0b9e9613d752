// Reading a file on a network mount ahead of the program, with the next request on its way while
// the program copies from the current one.
//
// Over a network every read is a round trip to the server. One 32 KiB read at a time leaves the
// link idle most of the time, and so does one large request at a time: the link waits a round
// trip between the end of one request and the first bytes of the next. The window therefore keeps
// two requests in flight, each read by a thread of its own into a buffer of its own, and hands the
// bytes out block by block, in order. Requests start at one block after every (re)start and double
// while they come back quickly; one that takes long stops the growth, a very slow one halves the
// size, so a fast link and a slow one both stay busy without requests that take seconds.
//
// The next request is issued as soon as one comes back, so a mount that is read one request at a
// time (see PlanReading) still never waits for the program.
//
// Every outcome stays what plain reads would give at the same place: bytes that came back short
// end the data there; a request that fails fails the block that needed it and no earlier one; a
// failure restarts the window small; nothing read ahead survives End() or a new Begin().
//
// Requests start on a page boundary and are whole pages long, as file systems that read past the
// page cache may ask. Such a read (O_DIRECT) on a FUSE mount without direct I/O that comes back
// short is completed by the kernel from the page cache, and a second short answer there can
// leave zeros where data never came; the pages it cached give it away (see ReadWindow).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// True when the descriptor's file lives on a network file system (FUSE, NFS, SMB, ...).
bool OnNetworkFileSystem(int fd);

// How a file on a network mount is read.
struct ReadingPlan {
  bool direct = false;         // past the page cache (O_DIRECT)
  int requests_in_flight = 1;  // at most this many at a time, always in order
};

// Decides how a file just opened on a network mount is read, and turns O_DIRECT on where the
// plan says so. As a rule: past the page cache, so that a short answer of the file system
// reaches the program as a short read (the file system may refuse: then through the cache), with
// two requests in flight. rclone is the exception: it reads each open file as one stream from
// its server and reopens the remote file for a request out of order, which two requests in
// flight, or O_DIRECT's pieces of one request, keep causing; it is read through the page cache,
// whose read-ahead asks in order, one request at a time. rclone retries inside the mount, so
// a broken link hardly ever reaches it as a short answer.
ReadingPlan PlanReading(int fd);

// The type of the file system the descriptor's file lives on, as the mount table names it
// ("fuse.sshfs", "nfs4", ...); "" where it cannot be told. Touches no file system.
std::string FileSystemTypeOf(int fd);
// The type the mount table `mountinfo` (the text of /proc/self/mountinfo) gives for a mount.
std::string FileSystemTypeIn(std::string_view mountinfo, int mount_id);

class ReadAhead {
 public:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kSmallestRequest = size_t{32} * 1024;
  static constexpr size_t kLargestRequest = size_t{2} * 1024 * 1024;
  static constexpr int kMostRequestsInFlight = 2;
  // A request that took at least this long stops the growth; twice as long halves the size.
  static constexpr double kSlowRequestSeconds = 0.5;

  // How the windows are read: pread, or a stand-in that tests fill with faults.
  using ReadFunction = ssize_t (*)(int fd, void* buffer, size_t count, off_t offset);

  explicit ReadAhead(ReadFunction read = nullptr);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ReadAhead(ReadAhead&&) = delete;
  ReadAhead& operator=(ReadAhead&&) = delete;

  // Starts afresh for the file behind `fd`, just opened, read as `plan` says.
  void Begin(int fd, ReadingPlan plan);
  // Forgets the file before it is closed. Waits for the requests still under way, so that none
  // reads a descriptor that is gone; they fail or end quickly once the link is broken.
  void End();
  // Delivers up to `wanted` bytes at `position`, as pread does: the count, or -1 with errno.
  ssize_t Read(int fd, void* buffer, size_t wanted, int64_t position);
  // The same, but only what the window holding `position` has (up to `most` bytes): what was
  // read ahead, handed out without waiting for the next request (whose failure would fail the
  // block that needs it, and only that one).
  ssize_t ReadFromOneWindow(int fd, void* buffer, size_t most, int64_t position);

 private:
  enum class State { kFree, kQueued, kReading, kDone };
  struct Slot {
    char* buffer = nullptr;
    int fd = -1;
    bool direct = false;
    int64_t start = 0;
    size_t asked = 0;
    ssize_t got = 0;
    int error = 0;
    State state = State::kFree;
  };
  using Lock = std::unique_lock<std::mutex>;

  ssize_t Deliver(int fd, void* buffer, size_t wanted, int64_t position, bool one_window);
  void StartWorkers();
  bool HasWorker(const Slot& slot) const;
  void Work(Slot& slot);
  void Complete(Slot& slot, Lock& lock);
  ssize_t ReadWindow(const Slot& slot, int& error, bool& direct);
  void Restart(Lock& lock, int64_t position);
  void WaitUntilIdle(Lock& lock);
  size_t Grown(size_t size) const;
  int RequestsUnderWay() const;
  void IssueAhead();
  Slot* Covering(int64_t position);

  ReadFunction read_;
  struct FreeBuffer {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, FreeBuffer> buffers_;
  Slot slots_[kMostRequestsInFlight];
  std::thread workers_[kMostRequestsInFlight];
  bool workers_started_ = false;
  bool stopping_ = false;

  std::mutex mutex_;
  std::condition_variable work_;  // a slot was queued, or the workers are to stop
  std::condition_variable done_;  // a slot's request has come back

  int fd_ = -1;
  bool direct_ = false;
  int in_flight_ = 1;
  int64_t expected_ = -1;  // where the next sequential read starts; -1: restart at the next read
  int64_t next_start_ = 0;
  size_t next_size_ = kSmallestRequest;
  double last_seconds_ = 0;  // duration of the last request that came back whole
  bool ended_ = false;       // the data ended (short or failed): nothing more is asked for
};
