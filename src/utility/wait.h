// The calibrated busy wait's private parts, visible to its tests.
#pragma once

#include <cstdint>

// Spin steps counted during one tick of the stand-in clock, and the steps that make a millisecond.
extern int32_t LoopsPerTick;
extern uint16_t WaitOneMS;

// Length of the tick that the calibration counts against.
inline constexpr int64_t kTickNanoseconds = 250'000;

void WaitInit();
