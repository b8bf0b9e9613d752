#include "platform/termination.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/files.h"

// Provided by the linker: the first byte of the program image, wherever it was loaded.
extern "C" const char __executable_start;  // NOLINT(bugprone-reserved-identifier)

ExitProcedure ExitProc = nullptr;
uint16_t ExitCode = 0;
const void* ErrorAddr = nullptr;

namespace {

void WriteRuntimeErrorLine() {
  const ErrorLocation at = LocationOf(ErrorAddr);
  char line[64];
  const int length =
      std::snprintf(line, sizeof line, "Runtime error %03u at %04X:%04X.\n",
                    static_cast<unsigned>(ExitCode & 0xFFU), static_cast<unsigned>(at.segment),
                    static_cast<unsigned>(at.offset));
  if (length <= 0) return;
  // Standard output may be gone (a closed pipe); there is nobody left to tell.
  const ssize_t ignored = write(STDOUT_FILENO, line, static_cast<size_t>(length));
  static_cast<void>(ignored);
}

[[noreturn]] void Terminate() {
  while (ExitProc != nullptr) {
    ExitProcedure procedure = ExitProc;
    ExitProc = nullptr;
    InOutRes = 0;
    procedure();
  }
  CloseConsole();
  if (ErrorAddr != nullptr) WriteRuntimeErrorLine();
  std::_Exit(ExitCode & 0xFF);
}

}  // namespace

ErrorLocation LocationOf(const void* where) {
  const auto address = reinterpret_cast<uintptr_t>(where);
  const auto base = reinterpret_cast<uintptr_t>(&__executable_start);
  const uintptr_t relative = address >= base ? address - base : 0;
  return {static_cast<uint16_t>((relative >> 16U) & 0xFFFFU),
          static_cast<uint16_t>(relative & 0xFFFFU)};
}

void Halt(uint16_t code) {
  ExitCode = code;
  ErrorAddr = nullptr;
  Terminate();
}

void RunError(uint16_t code, const void* where) {
  ExitCode = code;
  // A location of zero would read as an ordinary end.
  ErrorAddr = where != nullptr ? where : &__executable_start;
  Terminate();
}

[[gnu::noinline]] void RunErrorHere(uint16_t code) {
  RunError(code, TRICKLE_CALL_SITE());
}

void IoCheckAt(const void* where) {
  if (InOutRes != 0) RunError(InOutRes, where);
}

[[gnu::noinline]] void IoCheck() {
  IoCheckAt(TRICKLE_CALL_SITE());
}
