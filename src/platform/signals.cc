#include "platform/signals.h"

#include <cerrno>
#include <csignal>

#include "platform/console.h"

namespace {

volatile sig_atomic_t break_flag = 0;
volatile sig_atomic_t resized_flag = 0;
// The terminal to give back when a signal ends or stops the program.
Keyboard* the_keyboard = nullptr;

void OnBreakSignal(int /*signal*/) {
  if (CheckBreak) break_flag = 1;
}

void OnResizeSignal(int /*signal*/) {
  resized_flag = 1;
}

void Install(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Lets the signal take its default action now, from inside its own handler.
void RaiseDefault(int signal) {
  Install(signal, SIG_DFL, 0);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  std::raise(signal);
}

// Termination by a signal: the terminal is given back first.
void OnFatalSignal(int signal) {
  the_keyboard->Restore();
  RaiseDefault(signal);
}

void OnStopSignal(int signal) {
  const int saved_errno = errno;
  the_keyboard->Restore();
  RaiseDefault(signal);
  // Continued: take the keyboard again.
  Install(signal, OnStopSignal, SA_RESTART);
  the_keyboard->Resume();
  errno = saved_errno;
}

// A signal the parent chose to ignore (nohup, a background job of a script) stays ignored.
void InstallUnlessIgnored(int signal, void (*handler)(int), int flags) {
  struct sigaction current {};
  if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
  Install(signal, handler, flags);
}

}  // namespace

bool BreakPending() {
  return break_flag != 0;
}
void ClearBreak() {
  break_flag = 0;
}

bool TakeResize() {
  if (resized_flag == 0) return false;
  resized_flag = 0;
  return true;
}

void InstallSignalHandlers(Keyboard& keyboard, bool follow_resize) {
  the_keyboard = &keyboard;
  // No SA_RESTART: a break interrupts a call that waits, and the program ends there.
  InstallUnlessIgnored(SIGINT, OnBreakSignal, 0);
  for (const int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
    InstallUnlessIgnored(signal, OnFatalSignal, 0);
  }
  InstallUnlessIgnored(SIGTSTP, OnStopSignal, SA_RESTART);
  // Giving the terminal back must work from the background too.
  Install(SIGTTOU, SIG_IGN, 0);
  // A closed pipe is an output failure like any other, reported by the output check.
  Install(SIGPIPE, SIG_IGN, 0);
  if (follow_resize) Install(SIGWINCH, OnResizeSignal, SA_RESTART);
}
