/*
 * Compares grouped texts with a table of numbers that runs from zero to both ends of the 64-bit
 * range, so missing, single and repeated dots are covered, with and without a sign.
 */
#include "trickle/figures.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(Itoapunkt, GroupsDigitsInThreesWithDots) {
  const struct {
    int64_t number;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {96, "96"},
      {999, "999"},
      {1000, "1.000"},
      {123456, "123.456"},
      {100000, "100.000"},
      {1000000, "1.000.000"},
      {1234567, "1.234.567"},
      {2097151, "2.097.151"},
      {3145728, "3.145.728"},  // a 3 GiB target, in kB
      {std::numeric_limits<int64_t>::max(), "9.223.372.036.854.775.807"},
      {-1, "-1"},
      {-1234, "-1.234"},
      {std::numeric_limits<int64_t>::min(), "-9.223.372.036.854.775.808"},
  };
  // Streaming the number tells which row failed, as one check serves the whole table.
  for (const auto& c : cases) EXPECT_EQ(itoapunkt(c.number), c.text) << c.number;
}

}  // namespace
