// How the program ends: the exit-procedure chain, the exit code and the run-time error line.
#pragma once

#include <cstdint>

using ExitProcedure = void (*)();

// Head of the exit-procedure chain. A procedure that installs itself keeps the previous head and
// puts it back when it runs, so the chain continues with the procedure installed before it.
extern ExitProcedure ExitProc;
extern uint16_t ExitCode;
// Code address of the operation that failed, or nullptr for an ordinary end.
extern const void* ErrorAddr;

// Ends the program normally with the given exit code.
[[noreturn]] void Halt(uint16_t code);

// Ends the program with run-time error `code`, located at code address `where`.
[[noreturn]] void RunError(uint16_t code, const void* where);

// The call instruction that led here: the return address less one, which lies inside the call
// even when the call never returns and the compiler put other code right behind it.
#define TRICKLE_CALL_SITE()                                \
  (static_cast<const char*>(__builtin_return_address(0)) - \
   1)  // NOLINT(cppcoreguidelines-macro-usage)

// Ends the program with run-time error `code` located at the caller.
[[noreturn]] void RunErrorHere(uint16_t code);

// The I/O check: ends the program with run-time error InOutRes when an operation failed. The
// location reported is the caller's, so addr2line names the line of the failed operation.
void IoCheck();
// The same with an explicit location (for checks made on behalf of a caller).
void IoCheckAt(const void* where);

// Location of the run-time error as the "Runtime error" line shows it: the code address relative
// to the program's load address, high 16 bits as segment, low 16 bits as offset.
struct ErrorLocation {
  uint16_t segment;
  uint16_t offset;
};
ErrorLocation LocationOf(const void* where);
