// The one place where Linux error numbers become the DOS failure codes the program reports.
#pragma once

#include <cstdint>
#include <string_view>

enum class Direction { kReading, kWriting };

// DOS code for a failure that nothing in the table names (DOS's own "general failure").
inline constexpr uint16_t kGeneralFailure = 31;

// DOS failure code for errno `err` met while reading or writing.
uint16_t DosErrorFor(int err, Direction direction);

// The same for a failed open or create of `path`: a missing file reads 2, a missing directory on
// the way to it reads 3.
uint16_t DosOpenErrorFor(int err, std::string_view path);
// The code for a failed creation: a missing file there means a missing folder on the way.
uint16_t DosCreateErrorFor(int err);
