// Figures written the German way, with a dot between groups of three digits.
#pragma once

#include <cstdint>
#include <string>

// 1234567 gives "1.234.567"; a negative number gets a "-" in front of its grouped digits.
std::string itoapunkt(int64_t i);
