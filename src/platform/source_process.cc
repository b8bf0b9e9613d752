#include "platform/source_process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/blocking_call.h"
#include "platform/console.h"
#include "platform/errno_table.h"
#include "platform/read_ahead.h"

namespace {

constexpr uint16_t kPathNotFound = 3;
constexpr uint16_t kTooManyOpenFiles = 4;
constexpr uint16_t kAccessDenied = 5;
// Bytes one request passes through the shared memory: several blocks, so that the program asks
// once for eight blocks rather than for every one (more would cost memory and gain nothing).
constexpr size_t kTransferBytes = size_t{256} * 1024;
// Longer paths are refused by the system anyway (ENAMETOOLONG).
constexpr size_t kLongestPath = size_t{64} * 1024;
constexpr int kMostKeptFiles = 16;

enum class Op : uint32_t { kOpen, kLength, kRead, kClose, kAdvise };

struct Request {
  Op op;
  int32_t kept;
  int64_t position;
  uint64_t count;  // kRead: bytes wanted at most; kAdvise: the advice
};

// kOpen: value is the kept file's number, or -1 with the descriptor attached (or the open
// failed); error is the DOS code. The others: value and errno of the call. kRead: what the
// window at the position holds, in the shared memory, and the file's length right after.
struct Reply {
  int64_t value;
  int32_t error;
  int64_t length = -1;
};

int channel = -1;  // the program's end of the socket to the helper; -1: no helper
char* transfer = nullptr;

// In the program: the window of a kept file that the last read request brought, served block by
// block from the shared memory until a block needs what lies beyond it. Any other request
// changes the shared memory, and the window goes with it.
struct Window {
  int kept = -1;
  int64_t start = 0;
  size_t length = 0;
  int64_t file_length = -1;  // as the helper saw it right after reading the window
};
Window window;

// ---- both processes --------------------------------------------------------------------------

// Only files and block devices have a length: a character device (/dev/zero), a FIFO or a socket
// would be read for ever.
bool HasLength(mode_t mode) {
  return S_ISREG(mode) || S_ISBLK(mode);
}

// ---- the helper ------------------------------------------------------------------------------

struct Kept {
  int fd = -1;
  ReadingPlan plan;
};

std::array<Kept, kMostKeptFiles> kept_files;

bool Valid(int32_t kept) {
  return kept >= 0 && kept < kMostKeptFiles && kept_files[static_cast<size_t>(kept)].fd >= 0;
}

ReadAhead& HelpersReadAhead() {
  static ReadAhead read_ahead;
  return read_ahead;
}
int read_ahead_fd = -1;  // the kept file the read-ahead serves

bool SendReply(const Reply& reply, int fd_to_pass) {
  iovec part{const_cast<Reply*>(&reply), sizeof reply};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd_to_pass >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd_to_pass, sizeof(int));
  }
  return sendmsg(channel, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply);
}

bool ServeOpen(std::string_view path) {
  const OpenedSource opened = OpenSourceHere(path);
  if (opened.failure != 0) return SendReply({-1, opened.failure}, -1);
  if (!opened.network) {
    const bool sent = SendReply({-1, 0}, opened.fd);
    close(opened.fd);
    return sent;
  }
  for (size_t k = 0; k < kept_files.size(); ++k) {
    if (kept_files[k].fd >= 0) continue;
    kept_files[k] = {opened.fd, PlanReading(opened.fd)};
    return SendReply({static_cast<int64_t>(k), 0}, -1);
  }
  close(opened.fd);
  return SendReply({-1, kTooManyOpenFiles}, -1);
}

Reply ServeRead(const Kept& file, const Request& request) {
  ReadAhead& read_ahead = HelpersReadAhead();
  if (read_ahead_fd != file.fd) {
    read_ahead.Begin(file.fd, file.plan);
    read_ahead_fd = file.fd;
  }
  const size_t most = std::min<uint64_t>(request.count, kTransferBytes);
  const ssize_t got = read_ahead.ReadFromOneWindow(file.fd, transfer, most, request.position);
  if (got < 0) return {got, errno};
  return {got, 0, lseek(file.fd, 0, SEEK_END)};
}

Reply ServeClose(Kept& file) {
  if (read_ahead_fd == file.fd) {
    HelpersReadAhead().End();
    read_ahead_fd = -1;
  }
  const int result = close(file.fd);
  const int error = errno;
  file = {};
  return {result, result != 0 ? error : 0};
}

bool Serve(const Request& request, std::string_view path) {
  if (request.op == Op::kOpen) return ServeOpen(path);
  if (!Valid(request.kept)) return SendReply({-1, EBADF}, -1);
  Kept& file = kept_files[static_cast<size_t>(request.kept)];
  Reply reply{0, 0};
  switch (request.op) {
    case Op::kLength:
      reply.value = lseek(file.fd, 0, SEEK_END);
      break;
    case Op::kRead:
      reply = ServeRead(file, request);
      break;
    case Op::kClose:
      reply = ServeClose(file);
      break;
    case Op::kAdvise:
      reply.value = posix_fadvise(file.fd, request.position, 0, static_cast<int>(request.count));
      break;
    case Op::kOpen:
      break;
  }
  if (reply.value < 0 && reply.error == 0) reply.error = errno;
  return SendReply(reply, -1);
}

// The helper holds nothing of the program's: no terminal, no pipe a reader waits on for its end.
void LeaveTheProgramsFiles() {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0) dup2(null, fd);
  }
  const auto socket = static_cast<unsigned>(channel);
  if (socket > 3) close_range(3, socket - 1, 0);
  close_range(socket + 1, ~0U, 0);
}

[[noreturn]] void RunHelper(pid_t program) {
  // Killed when the program ends; a program that ended before this line is noticed here.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != program) _exit(0);
  prctl(PR_SET_NAME, "trickle-source");
  // Ctrl-C, Ctrl-\ and a hang-up reach the whole process group: they are the program's to act on.
  for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE}) std::signal(signal, SIG_IGN);
  LeaveTheProgramsFiles();
  static char message[sizeof(Request) + kLongestPath];
  for (;;) {
    const ssize_t got = recv(channel, message, sizeof message, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < static_cast<ssize_t>(sizeof(Request))) _exit(0);  // the program is gone
    Request request{};
    std::memcpy(&request, message, sizeof request);
    const std::string_view path(message + sizeof request,
                                static_cast<size_t>(got) - sizeof request);
    if (!Serve(request, path)) _exit(0);
  }
}

// ---- the program -----------------------------------------------------------------------------

void LoseHelper() {
  close(channel);
  channel = -1;
}

// One request and its answer; false when the helper is gone.
bool Call(const Request& request, std::string_view path, Reply& reply, int* received = nullptr) {
  window = {};
  if (channel < 0) return false;
  const BlockingCall waiting_for_the_helper;
  iovec parts[2] = {{const_cast<Request*>(&request), sizeof request},
                    {const_cast<char*>(path.data()), path.size()}};
  msghdr out{};
  out.msg_iov = parts;
  out.msg_iovlen = path.empty() ? 1 : 2;
  ssize_t sent = 0;
  while ((sent = sendmsg(channel, &out, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    OnInterruptedCall();
  }
  if (sent != static_cast<ssize_t>(sizeof request + path.size())) {
    LoseHelper();
    return false;
  }
  iovec part{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr in{};
  in.msg_iov = &part;
  in.msg_iovlen = 1;
  in.msg_control = control;
  in.msg_controllen = sizeof control;
  ssize_t got = 0;
  while ((got = recvmsg(channel, &in, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    OnInterruptedCall();
  }
  if (got != static_cast<ssize_t>(sizeof reply)) {
    LoseHelper();
    return false;
  }
  const cmsghdr* header = CMSG_FIRSTHDR(&in);
  if (received != nullptr && header != nullptr && header->cmsg_type == SCM_RIGHTS) {
    std::memcpy(received, CMSG_DATA(header), sizeof(int));
  }
  return true;
}

// A request about a kept file: the call's value, or -1 with its errno (EIO: the helper is gone).
int64_t Ask(const Request& request, Reply& reply) {
  if (!Call(request, {}, reply)) {
    errno = EIO;
    return -1;
  }
  if (reply.value < 0) errno = reply.error;
  return reply.value;
}

}  // namespace

OpenedSource OpenSourceHere(std::string_view path) {
  OpenedSource opened;
  const std::string name(path);
  int fd = -1;
  do {
    fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    opened.failure = DosOpenErrorFor(errno, path);
    return opened;
  }
  // A folder opens for reading on Linux; DOS refuses it, and so do we. Nor is a device without a
  // length a file to copy.
  struct stat info {};
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &info) != 0 || !HasLength(info.st_mode) || flags == -1 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    opened.failure = kAccessDenied;
    return opened;
  }
  opened.fd = fd;
  opened.network = OnNetworkFileSystem(fd);
  return opened;
}

void StartSourceProcess() {
  void* shared =
      mmap(nullptr, kTransferBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int ends[2] = {-1, -1};
  if (shared == MAP_FAILED) return;
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    munmap(shared, kTransferBytes);
    return;
  }
  transfer = static_cast<char*>(shared);
  const pid_t program = getpid();
  const pid_t helper = fork();
  if (helper == 0) {
    close(ends[0]);
    channel = ends[1];
    RunHelper(program);
  }
  close(ends[1]);
  if (helper < 0) {
    close(ends[0]);
    return;
  }
  channel = ends[0];
}

OpenedSource OpenSource(std::string_view path) {
  if (path.size() > kLongestPath) return {kPathNotFound, -1, -1, false};
  Reply reply{};
  int fd = -1;
  if (!Call({Op::kOpen, -1, 0, 0}, path, reply, &fd)) return OpenSourceHere(path);
  OpenedSource opened;
  opened.failure = static_cast<uint16_t>(reply.error);
  if (opened.failure != 0) return opened;
  if (reply.value >= 0) {
    opened.kept = static_cast<int>(reply.value);
    opened.network = true;
  } else if (fd >= 0) {
    opened.fd = fd;
  } else {
    opened.failure = DosErrorFor(EIO, Direction::kReading);
  }
  return opened;
}

namespace {

bool InWindow(int kept, int64_t position) {
  return window.kept == kept && position >= window.start &&
         position < window.start + static_cast<int64_t>(window.length);
}

// Asks for the window at `position`: its length (0 where the data ended), or -1 with errno.
int64_t FetchWindow(int kept, int64_t position) {
  Reply reply{};
  const int64_t got = Ask({Op::kRead, kept, position, kTransferBytes}, reply);
  if (got > 0) window = {kept, position, static_cast<size_t>(got), reply.length};
  return got;
}

}  // namespace

// A block that reaches past the window needs the next one; if that fails, so does the block.
ssize_t ReadKept(int kept, void* buffer, size_t wanted, int64_t position) {
  auto* out = static_cast<char*>(buffer);
  size_t copied = 0;
  while (copied < wanted) {
    const int64_t at = position + static_cast<int64_t>(copied);
    if (!InWindow(kept, at)) {
      const int64_t got = FetchWindow(kept, at);
      if (got < 0) return -1;
      if (got == 0) break;
    }
    const auto offset = static_cast<size_t>(at - window.start);
    const size_t count = std::min(wanted - copied, window.length - offset);
    std::memcpy(out + copied, transfer + offset, count);
    copied += count;
  }
  return static_cast<ssize_t>(copied);
}

int AtEndOfKept(int kept, int64_t position) {
  // Short of the length the helper saw with the window: not at the end. The read that follows
  // finds out if the file has shrunk since. At or past it, the length is asked for afresh.
  if (window.kept == kept && position < window.file_length) return 0;
  const int64_t length = LengthOfKept(kept);
  if (length < 0) return -1;
  return position >= length ? 1 : 0;
}

int64_t LengthOfKept(int kept) {
  Reply reply{};
  return Ask({Op::kLength, kept, 0, 0}, reply);
}

int CloseKept(int kept) {
  Reply reply{};
  return static_cast<int>(Ask({Op::kClose, kept, 0, 0}, reply));
}

void AdviseKept(int kept, int advice, int64_t from) {
  Reply reply{};
  Ask({Op::kAdvise, kept, from, static_cast<uint64_t>(advice)}, reply);
}
