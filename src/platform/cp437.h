// Code page 437: the character set of every text the program writes itself. Texts are kept in the
// source as UTF-8 for readability and turned into code page 437 bytes at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cp437 {

// The Unicode character shown for each code page 437 byte.
extern const std::array<char32_t, 256> kToUnicode;

// The code page 437 byte for a Unicode character, or '?' when the code page has none.
constexpr char FromUnicode(char32_t c);

namespace detail {
// The table again, in a form the compiler can search while converting literals.
constexpr std::array<char32_t, 128> kUpperHalf = {
    U'Ç', U'ü', U'é', U'â', U'ä', U'à', U'å', U'ç',      U'ê', U'ë', U'è', U'ï', U'î', U'ì', U'Ä',
    U'Å', U'É', U'æ', U'Æ', U'ô', U'ö', U'ò', U'û',      U'ù', U'ÿ', U'Ö', U'Ü', U'¢', U'£', U'¥',
    U'₧', U'ƒ', U'á', U'í', U'ó', U'ú', U'ñ', U'Ñ',      U'ª', U'º', U'¿', U'⌐', U'¬', U'½', U'¼',
    U'¡', U'«', U'»', U'░', U'▒', U'▓', U'│', U'┤',      U'╡', U'╢', U'╖', U'╕', U'╣', U'║', U'╗',
    U'╝', U'╜', U'╛', U'┐', U'└', U'┴', U'┬', U'├',      U'─', U'┼', U'╞', U'╟', U'╚', U'╔', U'╩',
    U'╦', U'╠', U'═', U'╬', U'╧', U'╨', U'╤', U'╥',      U'╙', U'╘', U'╒', U'╓', U'╫', U'╪', U'┘',
    U'┌', U'█', U'▄', U'▌', U'▐', U'▀', U'α', U'ß',      U'Γ', U'π', U'Σ', U'σ', U'µ', U'τ', U'Φ',
    U'Θ', U'Ω', U'δ', U'∞', U'φ', U'ε', U'∩', U'≡',      U'±', U'≥', U'≤', U'⌠', U'⌡', U'÷', U'≈',
    U'°', U'∙', U'·', U'√', U'ⁿ', U'²', U'■', U'\u00A0',
};
}  // namespace detail

constexpr char FromUnicode(char32_t c) {
  if (c < 0x80) return static_cast<char>(c);
  for (std::size_t i = 0; i < detail::kUpperHalf.size(); ++i) {
    if (detail::kUpperHalf[i] == c) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// A text written as a UTF-8 literal and stored as code page 437 bytes, e.g.
//   constexpr cp437::Text<32> kText("Schreibgeschütztes Laufwerk");
template <std::size_t Capacity>
class Text {
 public:
  template <std::size_t N>
  consteval Text(const char (&utf8)[N]) {  // NOLINT(google-explicit-constructor)
    std::size_t i = 0;
    while (i + 1 < N) {
      char32_t c = 0;
      i += Decode(utf8, i, c);
      if (size_ == Capacity) throw "text longer than its capacity";
      bytes_[size_++] = FromUnicode(c);
    }
  }
  [[nodiscard]] constexpr std::string_view view() const { return {bytes_.data(), size_}; }

 private:
  template <std::size_t N>
  static consteval std::size_t Decode(const char (&s)[N], std::size_t i, char32_t& c) {
    const char32_t lead = static_cast<unsigned char>(s[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    c = length == 1 ? lead : lead & (0x7FU >> length);
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6U) | (static_cast<unsigned char>(s[i + k]) & 0x3FU);
    }
    return length;
  }

  std::array<char, Capacity> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace cp437
