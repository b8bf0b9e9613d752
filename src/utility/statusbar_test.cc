#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/screen.h"
#include "utility/utility.h"

namespace {

constexpr char kFull = '\xDB';
constexpr char kEmpty = '\xB0';

// The screen's text from column x on, with each cell's character back in code page 437.
std::string ShownAt(int x, int y, int length) {
  const Screen& screen = ConsoleScreen();
  std::string text;
  for (int col = x; col < x + length && col <= screen.width(); ++col) {
    const std::string_view glyph = screen.At(col, y).view();
    if (glyph.empty()) {
      text += ' ';
    } else if (glyph == "\u2588") {
      text += kFull;
    } else if (glyph == "\u2591") {
      text += kEmpty;
    } else {
      text += glyph;
    }
  }
  return text;
}

std::string Bar(int filled, const std::string& number) {
  return std::string(static_cast<size_t>(filled), kFull) +
         std::string(static_cast<size_t>(21 - filled), kEmpty) + " (" + number + "%)";
}

class StatusBar : public ::testing::Test {
 protected:
  void SetUp() override { OpenOffscreenConsole(80, 25); }
};

TEST_F(StatusBar, FiguresForTheRatio) {
  const struct {
    int64_t total;
    int64_t amt;
    int filled;
    const char* number;
  } cases[] = {
      {0, 0, 21, "100"},
      {0, 12345, 21, "100"},
      {100, 100, 21, "100"},
      {100, 250, 21, "100"},
      {100, 0, 0, "  0"},
      {2, 1, 11, " 50"},  // 10.5 rounds up
      {400, 391, 21, " 97"},
      {400, 390, 20, " 97"},
      {400, 9, 0, "  2"},
      {100, 61, 13, " 61"},                             // exact: 61, and 12.81 cells
      {14, 5, 8, " 35"},                                // exact: 7.5 cells round up
      {int64_t{5} << 40, int64_t{5} << 39, 11, " 50"},  // sizes far beyond 32 bits
      {-200, -100, 21, "100"},                          // amt >= total
      {-100, -200, 21, "200"},                          // both negative: twice the whole
      {-2, -3, 21, "150"},
      {1, -1, 0, "-100"},  // negative part: no cell, the figure in full
  };
  for (const auto& c : cases) {
    STATUSBAR(c.total, c.amt, 52, 10);
    EXPECT_EQ(ShownAt(52, 10, 29),
              Bar(c.filled, c.number) + (std::string(c.number).size() == 3 ? " " : ""))
        << c.total << " " << c.amt;
  }
}

TEST_F(StatusBar, PutsTheCursorBack) {
  GotoXY(7, 3);
  STATUSBAR(10, 5, 52, 3);
  EXPECT_EQ(WhereX(), 7);
  EXPECT_EQ(WhereY(), 3);
  EXPECT_EQ(ShownAt(52, 3, 28), Bar(11, " 50"));
}

TEST_F(StatusBar, OutsideTheWindowItIsDrawnAtTheCursor) {
  GotoXY(2, 4);
  STATUSBAR(10, 0, 90, 4);
  EXPECT_EQ(ShownAt(2, 4, 28), Bar(0, "  0"));
  EXPECT_EQ(WhereX(), 2);
  EXPECT_EQ(WhereY(), 4);
}

TEST_F(StatusBar, OnTheBottomRowItWrapsAndScrolls) {
  GotoXY(60, 25);
  STATUSBAR(10, 10, 60, 25);
  // 21 cells fit on the old bottom row, which has moved up one row.
  EXPECT_EQ(ShownAt(60, 24, 21), std::string(21, kFull));
  EXPECT_EQ(ShownAt(1, 25, 7), " (100%)");
  EXPECT_EQ(WhereX(), 60);
  EXPECT_EQ(WhereY(), 25);
}

using StatusBarDeath = StatusBar;

TEST_F(StatusBarDeath, FiguresOutOfRangeAreRunTimeErrors) {
  // 100 x -1,000 fits 32 bits but not 16: range error. 100 x -2^31 does not fit 32 bits.
  EXPECT_EXIT(STATUSBAR(1, -1000, 52, 1), ::testing::ExitedWithCode(201), "");
  EXPECT_EXIT(STATUSBAR(1, -2147483648LL, 52, 1), ::testing::ExitedWithCode(207), "");
}

}  // namespace
