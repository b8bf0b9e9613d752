#include "platform/keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace {
// How long the rest of an escape sequence may take to follow its Esc.
constexpr int kSequenceGapMs = 30;
}  // namespace

void Keyboard::Start() {
  if (isatty(STDIN_FILENO) != 0) {
    fd_ = STDIN_FILENO;
  } else {
    fd_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    own_fd_ = fd_ >= 0;
  }
  if (fd_ >= 0 && tcgetattr(fd_, &saved_) == 0) {
    EnterSingleKeyMode();
  } else if (fd_ >= 0) {
    if (own_fd_) close(fd_);
    fd_ = -1;
  }
}

bool Keyboard::InForeground() const {
  return fd_ >= 0 && tcgetpgrp(fd_) == getpgrp();
}

bool Keyboard::EnterSingleKeyMode() {
  if (!InForeground()) return false;
  termios single_key = saved_;
  single_key.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  single_key.c_lflag |= ISIG;
  single_key.c_cc[VMIN] = 1;
  single_key.c_cc[VTIME] = 0;
  // TCSANOW: keys typed ahead of the program stay in the queue and count.
  if (tcsetattr(fd_, TCSANOW, &single_key) != 0) return false;
  raw_ = 1;
  return true;
}

void Keyboard::Restore() {
  if (raw_ != 0) {
    tcsetattr(fd_, TCSANOW, &saved_);
    raw_ = 0;
  }
}

void Keyboard::Resume() {
  if (fd_ >= 0 && raw_ == 0) EnterSingleKeyMode();
}

void Keyboard::Feed(std::string_view bytes) {
  for (const char byte : bytes) decoder_.Feed(static_cast<uint8_t>(byte));
}

size_t Keyboard::Fill(int timeout_ms) {
  pollfd request{fd_, POLLIN, 0};
  const int ready = poll(&request, 1, timeout_ms);
  if (ready < 0 && errno == EINTR) OnInterruptedCall();
  if (ready <= 0 || (request.revents & POLLIN) == 0) return 0;
  char bytes[64];
  const ssize_t got = read(fd_, bytes, sizeof bytes);
  if (got < 0 && errno == EINTR) OnInterruptedCall();
  if (got <= 0) return 0;
  Feed({bytes, static_cast<size_t>(got)});
  return static_cast<size_t>(got);
}

bool Keyboard::KeyWaiting() {
  if (decoder_.HasKey()) return true;
  // A process in the background must not read the terminal (it would be stopped for it).
  if (!InForeground()) return false;
  Fill(0);
  while (decoder_.AwaitingMore()) {
    if (Fill(kSequenceGapMs) == 0) decoder_.EndOfInput();
  }
  return decoder_.HasKey();
}

bool Keyboard::NextKey(PcKey& key) {
  if (fd_ < 0) return false;
  while (!KeyWaiting()) Fill(-1);
  key = decoder_.TakeKey();
  return true;
}

void Keyboard::Discard() {
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
  decoder_.Clear();
}
