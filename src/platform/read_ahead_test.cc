#include "platform/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr size_t kBlock = size_t{32} * 1024;
constexpr ReadingPlan kTwoInFlight{false, 2};

// What the stand-in read does at one offset: fail with an errno, or deliver fewer bytes.
struct Fault {
  int64_t offset;  // the request covering this byte is hit, once
  int error;       // 0: a short answer instead
  size_t bytes;    // a short answer's length
};

struct Recorded {
  int64_t start;
  size_t size;
};

std::mutex lock;
std::vector<Fault> faults;
std::vector<Recorded> requests;
// Reads under way at once, the most seen, and how long each read takes at least.
std::atomic<int> running{0};
std::atomic<int> most_running{0};
std::atomic<int> read_ms{0};

// Runs on a worker thread. The lock covers the log and the faults but is released before pread, so
// two requests can be read at once.
ssize_t ReadWithFaults(int fd, void* buffer, size_t count, off_t offset) {
  {
    const std::lock_guard<std::mutex> held(lock);
    requests.push_back({offset, count});
    for (auto f = faults.begin(); f != faults.end(); ++f) {
      // The range is half-open: a request of 8 blocks at block 7 covers a fault at block 8, but
      // not one at the first byte of block 15.
      if (f->offset < offset || f->offset >= offset + static_cast<off_t>(count)) continue;
      const Fault fault = *f;
      faults.erase(f);
      if (fault.error != 0) {
        errno = fault.error;
        return -1;
      }
      // A smaller count makes pread return the true first bytes of the request; a count of 0 gives
      // 0, which looks like the end of the file.
      count = fault.bytes;
      break;
    }
  }
  return pread(fd, buffer, count, offset);
}

ssize_t FaultyRead(int fd, void* buffer, size_t count, off_t offset) {
  const int now = ++running;
  int most = most_running;
  // A failed exchange reloads most, so a higher count set by the other thread meanwhile is kept
  // and not overwritten by a lower one.
  while (now > most && !most_running.compare_exchange_weak(most, now)) {
  }
  // Sleeps after counting itself in and before taking the lock, so that requests in flight
  // together overlap here and show up in most_running.
  if (read_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(read_ms.load()));
  const ssize_t got = ReadWithFaults(fd, buffer, count, offset);
  --running;
  return got;
}

class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("read_ahead." + std::to_string(getpid()));
    std::mt19937 random(7);
    data_.resize(5 * 1024 * 1024 + 1234);
    for (char& c : data_) c = static_cast<char>(random());
    const int out = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(out, data_.data(), data_.size()), static_cast<ssize_t>(data_.size()));
    close(out);
    fd_ = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
    const std::lock_guard<std::mutex> held(lock);
    faults.clear();
    requests.clear();
    most_running = 0;
    read_ms = 0;
  }
  void TearDown() override {
    // Before the close, because End waits for the requests under way, which still read fd_.
    read_ahead_.End();
    close(fd_);
    fs::remove(path_);
  }

  // Reads blocks as the block loop does, from `from` on, until a read fails or comes back
  // short; returns where the data ended and the errno of a failure (0 if none).
  std::pair<int64_t, int> CopyFrom(int64_t from) {
    std::vector<char> block(kBlock);
    int64_t at = from;
    for (;;) {
      const ssize_t got = read_ahead_.Read(fd_, block.data(), kBlock, at);
      if (got < 0) return {at, errno};
      EXPECT_EQ(0, std::memcmp(block.data(), data_.data() + at, static_cast<size_t>(got)))
          << "wrong bytes at " << at;
      at += got;
      if (static_cast<size_t>(got) < kBlock) return {at, 0};
    }
  }

  // The requests made from the `from`th on, by offset: two workers take them in either order.
  static std::vector<Recorded> Requests(size_t from = 0) {
    // Copies under the lock, since a worker may still be adding requests. The index from counts in
    // order of arrival and the sort comes after it, so front() is the lowest offset, not the first
    // arrival.
    const std::lock_guard<std::mutex> held(lock);
    std::vector<Recorded> made(requests.begin() + static_cast<std::ptrdiff_t>(from),
                               requests.end());
    std::sort(made.begin(), made.end(),
              [](const Recorded& a, const Recorded& b) { return a.start < b.start; });
    return made;
  }
  static size_t RequestCount() {
    const std::lock_guard<std::mutex> held(lock);
    return requests.size();
  }

  fs::path path_;
  std::string data_;
  int fd_ = -1;
  ReadAhead read_ahead_{FaultyRead};
};

TEST_F(ReadAheadTest, DeliversTheFileInOrderWithRequestsThatDoubleUpToTheLargest) {
  read_ahead_.Begin(fd_, kTwoInFlight);
  EXPECT_EQ(CopyFrom(0), std::make_pair(static_cast<int64_t>(data_.size()), 0));
  const std::vector<Recorded> asked = Requests();
  // Sizes of 1, 2, 4, 8, 16, 32 and 64 blocks cover 127 blocks, and the file has 160 and a bit, so
  // the eighth request, 64 blocks again, is the first to reach its end.
  ASSERT_GE(asked.size(), 8U);
  int64_t next = 0;
  size_t size = kBlock;
  for (const Recorded& r : asked) {
    EXPECT_EQ(r.start, next) << "requests follow each other without gaps";
    EXPECT_EQ(r.size, size);
    next += static_cast<int64_t>(r.size);
    size = std::min(size * 2, ReadAhead::kLargestRequest);
  }
}

TEST_F(ReadAheadTest, AFailureOrAShortAnswerEndsTheDataWhereThePlainReadsWould) {
  const struct {
    const char* name;
    Fault fault;
    int64_t data_end;  // where the copy stops
    int error;
  } cases[] = {
      // Requests start at blocks 0, 1, 3, 7, 15 and 31: a fault fails the block where the
      // request covering it starts, and every earlier block is delivered.
      {"failure in the fourth request", {8 * kBlock, EIO, 0}, 7 * kBlock, EIO},
      {"failure in the first request", {100, ENOTCONN, 0}, 0, ENOTCONN},
      {"short answer", {3 * kBlock, 0, 5000}, 3 * kBlock + 5000, 0},
      {"empty answer", {15 * kBlock + 1, 0, 0}, 15 * kBlock, 0},
  };
  for (const auto& c : cases) {
    {
      const std::lock_guard<std::mutex> held(lock);
      faults = {c.fault};
    }
    read_ahead_.Begin(fd_, kTwoInFlight);
    EXPECT_EQ(CopyFrom(0), std::make_pair(c.data_end, c.error)) << c.name;
    // Waits for the requests of this case, so that none of them can take the fault set for the
    // next.
    read_ahead_.End();
  }
}

TEST_F(ReadAheadTest, AReadRefusedPastThePageCacheIsReadThroughItWithoutAFailure) {
  {
    const std::lock_guard<std::mutex> held(lock);
    faults = {{0, EINVAL, 0}};  // accepted O_DIRECT at the open, refuses the read
  }
  read_ahead_.Begin(fd_, {true, 2});
  EXPECT_EQ(CopyFrom(0), std::make_pair(static_cast<int64_t>(data_.size()), 0));
}

TEST_F(ReadAheadTest, AfterAFailureTheNextReadStartsSmallAtTheSamePlace) {
  {
    const std::lock_guard<std::mutex> held(lock);
    // Block 40 lies in the request for blocks 31 to 62, so the copy stops at block 31; the fault
    // is then used up and the second copy gets through.
    faults = {{40 * kBlock, EIO, 0}};
  }
  read_ahead_.Begin(fd_, kTwoInFlight);
  const auto [stopped, error] = CopyFrom(0);
  EXPECT_EQ(error, EIO);
  const size_t before = RequestCount();
  EXPECT_EQ(CopyFrom(stopped), std::make_pair(static_cast<int64_t>(data_.size()), 0));
  const std::vector<Recorded> asked = Requests(before);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().start, stopped);
  EXPECT_EQ(asked.front().size, kBlock);
}

TEST_F(ReadAheadTest, ARestartInsideAPageReadsFromThePageAndCoversTheWholeBlock) {
  const int64_t resume = 1000001;  // a target of 1,000,001 bytes
  read_ahead_.Begin(fd_, kTwoInFlight);
  EXPECT_EQ(CopyFrom(resume), std::make_pair(static_cast<int64_t>(data_.size()), 0));
  for (const Recorded& r : Requests()) {
    EXPECT_EQ(r.start % static_cast<int64_t>(ReadAhead::kPage), 0);
    EXPECT_EQ(r.size % ReadAhead::kPage, 0U);
  }
  // 1000001 lies 577 bytes into the page at 999424. A 32 KiB request from there ends at 1032192,
  // but the block ends at 1032769, so the first request has to be longer than kSmallestRequest.
  const Recorded first = Requests().front();
  EXPECT_EQ(first.start, resume - resume % 4096);
  EXPECT_GE(first.start + static_cast<int64_t>(first.size), resume + static_cast<int64_t>(kBlock));
}

TEST_F(ReadAheadTest, NothingReadAheadSurvivesANewBegin) {
  read_ahead_.Begin(fd_, kTwoInFlight);
  std::vector<char> block(kBlock);
  ASSERT_EQ(read_ahead_.Read(fd_, block.data(), kBlock, 0), static_cast<ssize_t>(kBlock));
  const size_t before = RequestCount();
  // No End in between: Begin alone has to drop the second block, which may have been read ahead
  // already.
  read_ahead_.Begin(fd_, kTwoInFlight);  // the file was closed and opened again
  ASSERT_EQ(read_ahead_.Read(fd_, block.data(), kBlock, kBlock), static_cast<ssize_t>(kBlock));
  const std::vector<Recorded> asked = Requests(before);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().start, static_cast<int64_t>(kBlock)) << "the block was read again";
}

}  // namespace

namespace {

TEST_F(ReadAheadTest, OneRequestInFlightKeepsThemOneAtATime) {
  read_ms = 5;  // long enough for two requests in flight to meet
  for (const int in_flight : {1, 2}) {
    most_running = 0;
    read_ahead_.Begin(fd_, {false, in_flight});
    EXPECT_EQ(CopyFrom(0), std::make_pair(static_cast<int64_t>(data_.size()), 0));
    read_ahead_.End();
    EXPECT_EQ(most_running, in_flight) << in_flight << " in flight";
  }
}

TEST(FileSystemType, IsReadFromTheMountTable) {
  // Ids 36 and 361 share a prefix, 22 is also the parent id in two rows, and 2 and 1 are no row's
  // own id, so only a whole first field may match. None, one or two optional fields stand before
  // the dash, so the type has no fixed position.
  const std::string_view table =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "36 22 98:0 /mnt1 /mnt/share rw,noatime master:1 - fuse.sshfs user@host:/dir rw\n"
      "361 22 0:60 / /mnt/cloud rw shared:7 master:2 - fuse.rclone remote: rw\n";
  EXPECT_EQ(FileSystemTypeIn(table, 36), "fuse.sshfs");
  EXPECT_EQ(FileSystemTypeIn(table, 361), "fuse.rclone");
  EXPECT_EQ(FileSystemTypeIn(table, 22), "proc");
  EXPECT_EQ(FileSystemTypeIn(table, 2), "");
  EXPECT_EQ(FileSystemTypeIn(table, 1), "");
}

TEST(FileSystemType, OfAnOpenFile) {
  const int fd = open("/proc/self/stat", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FileSystemTypeOf(fd), "proc");
  close(fd);
}

}  // namespace
