/*
 * Keeps a grid of cells and a cursor, and tells a renderer of the changes. Cells lie row by row in
 * one vector, with rows and columns counted from 1. Put stores a character and, when it fills the
 * row, goes through CarriageReturn and LineFeed, so a wrap reaches the renderer as the same calls
 * as a typed line end.
 */
#include "platform/screen.h"

#include <algorithm>

Cell Cell::Of(std::string_view glyph) {
  Cell cell;
  cell.size = static_cast<uint8_t>(std::min(glyph.size(), kCapacity));
  std::copy_n(glyph.begin(), cell.size, cell.bytes.begin());
  return cell;
}

namespace {
// Watches a screen that is shown nowhere.
Renderer* IdleRenderer() {
  // Its methods do nothing; a new screen points here, so it can call renderer_ before set_renderer
  // has been called.
  static Renderer idle;
  return &idle;
}
}  // namespace

Screen::Screen(int width, int height)
    : width_(std::clamp(width, 1, kMaxSize)),
      height_(std::clamp(height, 1, kMaxSize)),
      cells_(static_cast<size_t>(width_) * static_cast<size_t>(height_)),
      renderer_(IdleRenderer()) {}

Cell& Screen::CellAt(int x, int y) {
  return cells_[static_cast<size_t>(y - 1) * static_cast<size_t>(width_) +
                static_cast<size_t>(x - 1)];
}

const Cell& Screen::At(int x, int y) const {
  return cells_[static_cast<size_t>(y - 1) * static_cast<size_t>(width_) +
                static_cast<size_t>(x - 1)];
}

void Screen::Put(const Cell& cell, int cells) {
  if (cells == 2 && x_ == width_) {
    // No room for both halves: the character starts on the next row.
    CarriageReturn();
    LineFeed();
  }
  // After an early wrap but before the cell changes, so a renderer can still read the row's old
  // text.
  renderer_->BeforePut(*this);
  CellAt(x_, y_) = cell;
  if (cells == 2) {
    Cell right;
    right.continuation = true;
    CellAt(x_ + 1, y_) = right;
  }
  renderer_->Put(*this, cell);
  x_ += cells;
  if (x_ > width_) {
    CarriageReturn();
    LineFeed();
  }
}

void Screen::Combine(std::string_view bytes) {
  if (x_ == 1) return;
  // After a double-width character the cell before the cursor is its right half; step back to the
  // half that holds the bytes.
  int left = x_ - 1;
  while (left > 1 && At(left, y_).continuation) --left;
  Cell& base = CellAt(left, y_);
  if (base.size + bytes.size() > Cell::kCapacity) return;
  std::copy(bytes.begin(), bytes.end(), base.bytes.begin() + base.size);
  base.size = static_cast<uint8_t>(base.size + bytes.size());
  renderer_->Combine(*this, bytes);
}

void Screen::CarriageReturn() {
  x_ = 1;
  renderer_->CarriageReturn(*this);
}

void Screen::LineFeed() {
  // y_ still names the row being left and ScrollUp has not moved it yet; PipeRenderer writes it
  // out here.
  renderer_->BeforeLineFeed(*this);
  if (y_ == height_) {
    ScrollUp();
  } else {
    ++y_;
  }
  renderer_->LineFeed(*this);
}

void Screen::Backspace() {
  if (x_ > 1) GotoXY(x_ - 1, y_);
}

void Screen::ScrollUp() {
  // On a screen of one row nothing is moved, and the fill blanks that row.
  std::move(cells_.begin() + width_, cells_.end(), cells_.begin());
  std::fill(cells_.end() - width_, cells_.end(), Cell{});
}

void Screen::GotoXY(int x, int y) {
  if (x < 1 || x > width_ || y < 1 || y > height_) return;
  const int from_x = x_;
  const int from_y = y_;
  x_ = x;
  y_ = y;
  renderer_->Moved(*this, from_x, from_y);
}

void Screen::PlaceCursor(int x, int y) {
  x_ = std::clamp(x, 1, width_);
  y_ = std::clamp(y, 1, height_);
}

void Screen::Resize(int width, int height) {
  width = std::clamp(width, 1, kMaxSize);
  height = std::clamp(height, 1, kMaxSize);
  if (width == width_ && height == height_) return;
  std::vector<Cell> resized(static_cast<size_t>(width) * static_cast<size_t>(height));
  // Keep the rows nearest the cursor's: a terminal that shrinks drops rows at the top.
  const int dropped = std::max(0, y_ - height);
  // From 5 rows to 3 with the cursor on row 5, 2 rows are dropped and rows 3 to 5 become 1 to 3.
  for (int row = 1; row <= std::min(height, height_ - dropped); ++row) {
    for (int col = 1; col <= std::min(width, width_); ++col) {
      resized[static_cast<size_t>(row - 1) * static_cast<size_t>(width) +
              static_cast<size_t>(col - 1)] = At(col, row + dropped);
    }
  }
  // At() indexes by the old width_, so the members change only after the copy.
  cells_ = std::move(resized);
  width_ = width;
  height_ = height;
  PlaceCursor(x_, y_ - dropped);
}

bool Screen::RowBlank(int y) const {
  for (int col = 1; col <= width_; ++col) {
    if (!At(col, y).blank()) return false;
  }
  return true;
}

std::string Screen::RowText(int y) const {
  std::string text;
  // Length of the text up to the last character that is not blank; what follows is cut at the end.
  size_t kept = 0;
  for (int col = 1; col <= width_; ++col) {
    const Cell& cell = At(col, y);
    if (cell.continuation) continue;
    if (cell.size == 0) {
      text += ' ';
    } else {
      text += cell.view();
      if (!cell.blank()) kept = text.size();
    }
  }
  text.resize(kept);
  return text;
}
