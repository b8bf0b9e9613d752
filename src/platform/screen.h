// The text screen as the program sees it: a grid of cells and a cursor, with the write, wrap,
// scroll, carriage-return, line-feed and cursor-positioning rules of a PC text console. Renderers
// watch every change and show it on a terminal or in a pipe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One character cell: the bytes that show the character in the output encoding.
struct Cell {
  static constexpr size_t kCapacity = 15;
  std::array<char, kCapacity> bytes{};
  uint8_t size = 0;           // 0: blank
  bool continuation = false;  // right half of a double-width character

  [[nodiscard]] std::string_view view() const { return {bytes.data(), size}; }
  [[nodiscard]] bool blank() const { return size == 0 || view() == " "; }
  static Cell Of(std::string_view glyph);
};

class Screen;

// Told of every change to the screen, after the screen has made it unless the name says "Before".
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual void BeforePut(const Screen& /*screen*/) {}
  virtual void Put(const Screen& /*screen*/, const Cell& /*cell*/) {}
  // A character that joins the one before the cursor (a combining accent).
  virtual void Combine(const Screen& /*screen*/, std::string_view /*bytes*/) {}
  virtual void BeforeLineFeed(const Screen& /*screen*/) {}
  virtual void LineFeed(const Screen& /*screen*/) {}
  virtual void CarriageReturn(const Screen& /*screen*/) {}
  virtual void Moved(const Screen& /*screen*/, int /*from_x*/, int /*from_y*/) {}
};

class Screen {
 public:
  static constexpr int kMaxSize = 255;  // the most an 8-bit position can address

  Screen(int width, int height);
  void set_renderer(Renderer* renderer) { renderer_ = renderer; }

  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }
  [[nodiscard]] int x() const { return x_; }
  [[nodiscard]] int y() const { return y_; }

  // Stores a character of `cells` columns (1 or 2) at the cursor and advances it; past the last
  // column the cursor goes to column 1 of the next row, scrolling below the last row.
  void Put(const Cell& cell, int cells = 1);
  void Combine(std::string_view bytes);
  void CarriageReturn();
  void LineFeed();
  void Backspace();
  // Moves the cursor; a position outside the window leaves it where it is.
  void GotoXY(int x, int y);
  // Sets where the cursor starts, clamped to the window; renderers are not told.
  void PlaceCursor(int x, int y);
  void Resize(int width, int height);

  [[nodiscard]] const Cell& At(int x, int y) const;
  [[nodiscard]] bool RowBlank(int y) const;
  // The row's text with trailing blanks removed.
  [[nodiscard]] std::string RowText(int y) const;

 private:
  Cell& CellAt(int x, int y);
  void ScrollUp();

  int width_;
  int height_;
  int x_ = 1;
  int y_ = 1;
  std::vector<Cell> cells_;
  Renderer* renderer_;
};
