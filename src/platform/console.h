// Console services: text output at the cursor, cursor position, keyboard and the break key.
// Positions are 1-based. Program texts are code page 437; text from outside (paths) is shown as
// typed, in the encoding of the user's locale.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/files.h"
#include "platform/termination.h"

// While true, Ctrl-C ends the program at the next output or key read.
extern volatile bool CheckBreak;

// Binds the console to standard output and the keyboard; on a terminal, learns its size and the
// cursor position. Runs once, before anything is written.
void OpenConsole();
// Writes out whatever is pending and gives the terminal back as it was found. Safe to repeat.
void CloseConsole();

class Screen;
// For tests: a console of the given size that shows nothing anywhere, and its screen.
void OpenOffscreenConsole(int width, int height);
const Screen& ConsoleScreen();

uint8_t WhereX();
uint8_t WhereY();
void GotoXY(uint8_t x, uint8_t y);
bool KeyPressed();
// The next key's character; for a key without one, 0 now and its scan code on the next call.
char ReadKey();

// A system call came back interrupted: if it was the break key, the program ends here.
void OnInterruptedCall();

// Pieces of a write statement besides program text (std::string_view, char).
struct Shown {
  std::string_view bytes;  // text from outside, shown exactly as typed
};
struct Field {
  int64_t value;
  int width;  // right-aligned by blanks in this many columns; a wider number is written in full
};

namespace console_detail {
void Put(std::string_view cp437);
void Put(char cp437);
void Put(Shown text);
void Put(Field number);
inline void Put(int32_t number) {
  Put(Field{number, 0});
}
void PutLineEnd();
void EndStatement(const void* caller);
}  // namespace console_detail

// A write statement: its pieces in order, then the break check and the output check, which
// reports a failure at the caller's location.
template <typename... Pieces>
[[gnu::noinline]] void Write(const Pieces&... pieces) {
  if (InOutRes == 0) (console_detail::Put(pieces), ...);
  console_detail::EndStatement(TRICKLE_CALL_SITE());
}

// The same, ending the line (carriage return and line feed).
template <typename... Pieces>
[[gnu::noinline]] void WriteLn(const Pieces&... pieces) {
  if (InOutRes == 0) {
    (console_detail::Put(pieces), ...);
    console_detail::PutLineEnd();
  }
  console_detail::EndStatement(TRICKLE_CALL_SITE());
}
