#include "platform/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "platform/blocking_call.h"
#include "platform/console.h"

namespace {

std::atomic<bool> break_flag{false};
std::atomic<bool> resized_flag{false};
// The terminal to give back when a signal ends or stops the program.
Keyboard* the_keyboard = nullptr;
void (*end_with_break)() = nullptr;
// The signals the signal thread waits for.
sigset_t taken_signals;

// What the main thread is doing, as the signal thread sees it. kEnding: the signal thread has
// taken over to end the program; the main thread must not touch anything any more.
enum MainThread : int { kRunning, kBlocked, kEnding };
std::atomic<int> main_thread{kRunning};
int blocking_depth = 0;  // touched by the main thread only

void Install(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

bool IgnoredByParent(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// A break: the main flow acts on the flag at its next output or key read. A main thread held in
// the kernel (a read the server does not answer) would act on it only when the call returns, so
// then the program ends from here.
void OnBreak() {
  if (!CheckBreak) return;
  break_flag = true;
  int expected = kBlocked;
  if (main_thread.compare_exchange_strong(expected, kEnding)) end_with_break();
}

// Lets `signal` take its default action on the whole process, from this thread.
void ActByDefault(int signal) {
  Install(signal, SIG_DFL, 0);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal);
  pthread_sigmask(SIG_BLOCK, &just_this, nullptr);
}

// SIGTERM, SIGHUP, SIGQUIT: the terminal is given back, then the signal ends the program.
void OnEnd(int signal) {
  the_keyboard->Restore();
  ActByDefault(signal);
}

// Ctrl-Z: the terminal is given back for as long as the program is stopped.
void OnStop(int signal) {
  OnEnd(signal);
  // Continued: take the keyboard again (and, as a handler, be ready for the next Ctrl-Z).
  Install(signal, OnStop, SA_RESTART);
  the_keyboard->Resume();
}

// Sets the flag that the console looks at. On the signal thread it never runs as a handler
// (the thread takes the signal); it is installed so that the signal, ignored by default, is
// never discarded before the thread sees it.
void OnResize(int /*signal*/) {
  resized_flag = true;
}

void* TakeSignals(void* /*unused*/) {
  for (;;) {
    int signal = 0;
    if (sigwait(&taken_signals, &signal) != 0) continue;
    switch (signal) {
      case SIGINT:
        OnBreak();
        break;
      case SIGWINCH:
        OnResize(signal);
        break;
      case SIGTSTP:
        OnStop(signal);
        break;
      default:  // SIGTERM, SIGHUP, SIGQUIT
        OnEnd(signal);
    }
  }
}

// Without a thread of their own the signals are handled on the main flow, as in a program with a
// single thread: a break sets the flag and interrupts the call the program waits in.
void OnBreakSignal(int /*signal*/) {
  if (CheckBreak) break_flag = true;
}

void HandleOnMainFlow(bool follow_resize) {
  if (sigismember(&taken_signals, SIGINT) == 1) Install(SIGINT, OnBreakSignal, 0);
  for (const int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
    if (sigismember(&taken_signals, signal) == 1) Install(signal, OnEnd, 0);
  }
  if (sigismember(&taken_signals, SIGTSTP) == 1) Install(SIGTSTP, OnStop, SA_RESTART);
  if (follow_resize) Install(SIGWINCH, OnResize, SA_RESTART);
}

}  // namespace

BlockingCall::BlockingCall() {
  if (blocking_depth++ == 0) main_thread = kBlocked;
}

BlockingCall::~BlockingCall() {
  if (--blocking_depth > 0) return;
  int expected = kBlocked;
  if (main_thread.compare_exchange_strong(expected, kRunning)) return;
  // The signal thread is ending the program and owns the console from here on.
  for (;;) pause();
}

bool BreakPending() {
  return break_flag;
}
void ClearBreak() {
  break_flag = false;
}

bool TakeResize() {
  return resized_flag.exchange(false);
}

void InstallSignalHandlers(Keyboard& keyboard, bool follow_resize, void (*break_now)()) {
  the_keyboard = &keyboard;
  end_with_break = break_now;
  sigemptyset(&taken_signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) {
    if (!IgnoredByParent(signal)) sigaddset(&taken_signals, signal);
  }
  if (follow_resize) {
    Install(SIGWINCH, OnResize, SA_RESTART);
    sigaddset(&taken_signals, SIGWINCH);
  }
  // Giving the terminal back must work from the background too.
  Install(SIGTTOU, SIG_IGN, 0);
  // A closed pipe is an output failure like any other, reported by the output check.
  Install(SIGPIPE, SIG_IGN, 0);
  // A write past the file-size limit fails (EFBIG) and is reported like a full disk.
  Install(SIGXFSZ, SIG_IGN, 0);
  // Blocked before the thread starts, so that every thread made later blocks them too.
  pthread_sigmask(SIG_BLOCK, &taken_signals, nullptr);
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, TakeSignals, nullptr) == 0) {
    pthread_detach(thread);
    return;
  }
  pthread_sigmask(SIG_UNBLOCK, &taken_signals, nullptr);
  HandleOnMainFlow(follow_resize);
}
