/*
 * Stores the command line for later lookup, brings up the platform services in order, and provides
 * an interruptible sleep.
 */
#include "platform/platform.h"

#include <cerrno>
#include <ctime>

#include "platform/blocking_call.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/source_process.h"

namespace {
int argument_count = 0;
char** arguments = nullptr;
}  // namespace

void StartPlatform(int argc, char** argv) {
  argument_count = argc;
  arguments = argv;
  InitHandleTable();
  // Before the console starts the signal thread: the helper is forked from a single thread.
  StartSourceProcess();
  OpenConsole();
}

int ParamCount() {
  // The program name is not counted, and an empty argument vector gives 0 rather than -1.
  return argument_count > 0 ? argument_count - 1 : 0;
}

std::string_view ParamStr(int n) {
  if (n < 1 || n > ParamCount()) return {};
  return arguments[n];
}

void SleepMilliseconds(int ms) {
  const BlockingCall sleeping;
  // 1500 ms becomes 1 s and 500,000,000 ns; an interrupted nanosleep writes back the remainder.
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) OnInterruptedCall();
}
