#include "trickle/figures.h"

#include <string>

std::string itoapunkt(int64_t i) {
  // The magnitude of the most negative value does not fit in int64_t; it does in uint64_t.
  const uint64_t magnitude = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  const std::string digits = std::to_string(magnitude);
  std::string text = i < 0 ? "-" : "";
  for (size_t k = 0; k < digits.size(); ++k) {
    const size_t to_the_right = digits.size() - k;
    if (k > 0 && to_the_right % 3 == 0) text += '.';
    text += digits[k];
  }
  return text;
}
