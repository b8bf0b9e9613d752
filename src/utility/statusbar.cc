#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/console.h"
#include "utility/utility.h"

namespace {

constexpr int16_t BarLength = 21;
constexpr std::string_view dup1 =
    "\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB";
constexpr std::string_view dup =
    "\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0";

constexpr uint16_t kRangeError = 201;
constexpr uint16_t kInvalidFloatOperation = 207;
constexpr uint16_t kArithmeticOverflow = 215;

__extension__ using Wide = __int128;

// A figure made from the ratio: first a 32-bit integer, then stored in 16 bits, as checked as
// the library's arithmetic always is.
int16_t StoreFigure(Wide value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    RunErrorHere(kInvalidFloatOperation);
  }
  if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max()) {
    RunErrorHere(kRangeError);
  }
  return static_cast<int16_t>(value);
}

// factor x amt / total, the fraction cut off.
Wide Truncated(Wide factor, int64_t amt, int64_t total) {
  return factor * amt / total;
}

// factor x amt / total, rounded to the nearest whole number, halves away from zero.
Wide Rounded(Wide factor, int64_t amt, int64_t total) {
  Wide numerator = factor * amt;
  Wide denominator = total;
  const bool negative = (numerator < 0) != (denominator < 0);
  if (numerator < 0) numerator = -numerator;
  if (denominator < 0) denominator = -denominator;
  const Wide magnitude = (2 * numerator + denominator) / (2 * denominator);
  return negative ? -magnitude : magnitude;
}

// The first k characters of a bar text: none for k <= 0, all of them for k >= 21.
std::string_view FirstOf(std::string_view cells, int k) {
  if (k <= 0) return {};
  return cells.substr(0, static_cast<size_t>(k));
}

}  // namespace

void STATUSBAR(int64_t total, int64_t amt, uint8_t x, uint8_t y) {
  const uint8_t x1 = WhereX();
  const uint8_t y1 = WhereY();
  int16_t percent = BarLength;
  int16_t percent2 = 100;
  if (amt < total && total != 0) {
    percent2 = StoreFigure(Truncated(100, amt, total));
    percent = StoreFigure(Rounded(BarLength, amt, total));
  }
  const int empty = BarLength - percent;
  if (empty > std::numeric_limits<int16_t>::max()) RunErrorHere(kArithmeticOverflow);
  GotoXY(x, y);
  Write(FirstOf(dup1, percent), FirstOf(dup, empty), " (", Field{percent2, 3}, "%)");
  GotoXY(x1, y1);
}
