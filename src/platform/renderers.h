// The two ways the screen reaches the user: live on a terminal, or as lines in a pipe or file.
#pragma once

#include <string>
#include <string_view>

#include "platform/screen.h"

// Collects what a write statement produces until the statement ends.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  void Append(std::string_view bytes);
  // Writes out what was collected; returns 0 or the errno of the failed write.
  int Flush();

 private:
  int fd_;
  std::string pending_;
};

// Mirrors every change on a terminal with cursor-movement sequences. After a character in the
// last column the screen itself moves to the next row, so the terminal's deferred wrap never
// comes into play.
class TerminalRenderer : public Renderer {
 public:
  explicit TerminalRenderer(Output& out) : out_(out) {}
  void Put(const Screen& screen, const Cell& cell) override;
  void Combine(const Screen& screen, std::string_view bytes) override;
  void LineFeed(const Screen& screen) override;
  void CarriageReturn(const Screen& screen) override;
  void Moved(const Screen& screen, int from_x, int from_y) override;

 private:
  void MoveBy(char direction, int count);
  Output& out_;
};

// Writes each row as a line of plain text when the cursor leaves it, and before text is written
// from column 1 of a row that already shows text, so a log holds what the screen showed.
class PipeRenderer : public Renderer {
 public:
  explicit PipeRenderer(Output& out) : out_(out) {}
  void BeforePut(const Screen& screen) override;
  void BeforeLineFeed(const Screen& screen) override;
  // The row the cursor is on, if it shows anything, when the program ends.
  void Finish(const Screen& screen);

 private:
  void WriteRow(const Screen& screen);
  Output& out_;
};
