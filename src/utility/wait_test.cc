/*
 * Checks the busy wait's calibration and then times real waits against a steady clock. Each test
 * calibrates for itself, so it can run alone.
 */
#include "utility/wait.h"

#include <gtest/gtest.h>

#include <chrono>

#include "utility/utility.h"

namespace {

double MillisecondsOf(uint16_t ms) {
  const auto start = std::chrono::steady_clock::now();
  Wait(ms);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

TEST(Wait, CalibrationFitsSixteenBits) {
  WaitInit();
  EXPECT_GT(LoopsPerTick, 0);
  EXPECT_GE(WaitOneMS, 1);
  // Tested on the product, because WaitOneMS is capped and would hide an overflow. With four ticks
  // to the millisecond, LoopsPerTick must stay below 16,384.
  EXPECT_LT(static_cast<int64_t>(LoopsPerTick) * (1'000'000 / kTickNanoseconds), 65536)
      << "a millisecond must hold fewer than 65,536 spin steps";
}

TEST(Wait, LastsAboutTheMillisecondsAsked) {
  WaitInit();
  EXPECT_LT(MillisecondsOf(0), 1.0);
  // Generous bounds: other processes share the machine and may take the processor away.
  for (const int ms : {1, 20, 200}) {
    const double took = MillisecondsOf(static_cast<uint16_t>(ms));
    // For 20 ms the accepted range is 10 to 80 ms.
    EXPECT_GT(took, 0.5 * ms) << ms;
    EXPECT_LT(took, 3.0 * ms + 20) << ms;
  }
}

}  // namespace
