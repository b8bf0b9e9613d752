/*
 * Joins the control glyphs, ASCII and the header's upper half into one table from code page 437
 * bytes to Unicode.
 */
#include "platform/cp437.h"

namespace cp437 {
namespace {

constexpr std::array<char32_t, 32> kControlGlyphs = {
    U' ', U'☺', U'☻', U'♥', U'♦', U'♣', U'♠', U'•', U'◘', U'○', U'◙', U'♂', U'♀', U'♪', U'♫', U'☼',
    U'►', U'◄', U'↕', U'‼', U'¶', U'§', U'▬', U'↨', U'↑', U'↓', U'→', U'←', U'∟', U'↔', U'▲', U'▼',
};

constexpr std::array<char32_t, 256> BuildTable() {
  std::array<char32_t, 256> table{};
  for (std::size_t i = 0; i < 256; ++i) {
    if (i < 0x20) {
      table[i] = kControlGlyphs[i];
    } else if (i < 0x7F) {
      table[i] = static_cast<char32_t>(i);
    } else if (i == 0x7F) {
      table[i] = U'⌂';
    } else {
      // Byte 0xE1 takes entry 0x61, which is ß.
      table[i] = detail::kUpperHalf[i - 0x80];
    }
  }
  return table;
}

}  // namespace

// Initialised at compile time, so static initialisers elsewhere can use it.
const std::array<char32_t, 256> kToUnicode = BuildTable();

}  // namespace cp437
