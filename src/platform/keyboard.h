// The keyboard: the controlling terminal, switched to single-key input without echo for the run.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string_view>

#include "platform/key_decoder.h"

class Keyboard {
 public:
  // Finds the terminal (standard input if it is one, else the controlling terminal) and, when the
  // process owns the terminal's foreground, switches it to single-key mode without discarding
  // keys already typed. Signals (Ctrl-C) stay on.
  void Start();
  // Puts the terminal back as it was. Safe to call from a signal handler.
  void Restore();
  // Switches to single-key mode again, after the process was stopped and continued.
  void Resume();

  [[nodiscard]] bool raw() const { return raw_ != 0; }
  [[nodiscard]] int fd() const { return fd_; }

  // True when a key is waiting; takes nothing.
  bool KeyWaiting();
  // Takes the next key, waiting for one. Returns false when there is no keyboard to wait on.
  bool NextKey(PcKey& key);
  // Drops every key typed so far.
  void Discard();
  // Keys that arrived while the console talked to the terminal.
  void Feed(std::string_view bytes);

 private:
  bool InForeground() const;
  bool EnterSingleKeyMode();
  // Reads what the terminal has; waits up to `timeout_ms` (-1: for ever) for the first byte.
  // Returns the number of bytes read.
  size_t Fill(int timeout_ms);

  int fd_ = -1;
  bool own_fd_ = false;
  volatile int raw_ = 0;
  termios saved_{};
  KeyDecoder decoder_;
};
