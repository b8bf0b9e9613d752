// German plain-text meanings of the run-time error numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The text for `number` in code page 437, or nothing when the table has no entry for it.
std::optional<std::string_view> ErrorTextFor(uint16_t number);
