#include "utility/wait.h"

#include <ctime>

#include "utility/utility.h"

int32_t LoopsPerTick = 0;
uint16_t WaitOneMS = 0;

namespace {

// The byte Wait watches, like the first byte of the interrupt vector table: it never changes.
const volatile uint8_t kUnchangingByte = 0;
volatile long clock_sink = 0;

int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The low byte of the tick count: the tick advances every kTickNanoseconds.
uint8_t TickByte() {
  return static_cast<uint8_t>(MonotonicNanoseconds() / kTickNanoseconds);
}

// Read at the same cost as the tick byte, so that a step of waiting lasts as long as a step of
// measuring.
uint8_t UnchangingByte() {
  clock_sink = static_cast<long>(MonotonicNanoseconds());
  return kUnchangingByte;
}

// The spin step, repeated: stop when the watched byte differs from `remembered`, otherwise count
// the 16-bit counter down and go on while it is not zero. True when the counter ran out.
template <uint8_t (*Watched)()>
bool Spin(uint8_t remembered, uint16_t& counter) {
  do {
    if (Watched() != remembered) return false;
    --counter;
  } while (counter != 0);
  return true;
}

}  // namespace

void WaitInit() {
  const uint8_t first = TickByte();
  uint8_t remembered = first;
  while (remembered == first) remembered = TickByte();
  uint16_t counter = 0xFFFF;
  int32_t overflows = 0;
  // After running out, the next count-down takes the counter from 0 to FFFFh.
  while (Spin<TickByte>(remembered, counter)) ++overflows;
  LoopsPerTick = overflows * 65536 + (0xFFFF - counter);
  constexpr int64_t kTicksPerMillisecond = 1'000'000 / kTickNanoseconds;
  const int64_t per_millisecond = static_cast<int64_t>(LoopsPerTick) * kTicksPerMillisecond;
  // A machine too fast for 16 bits waits as long as 65,535 steps take; none waits less than one.
  WaitOneMS = static_cast<uint16_t>(per_millisecond > 0xFFFF ? 0xFFFF
                                    : per_millisecond < 1    ? 1
                                                             : per_millisecond);
}

void Wait(uint16_t ms) {
  if (ms == 0) return;
  const uint8_t remembered = UnchangingByte();
  for (uint16_t i = 0; i < ms; ++i) {
    uint16_t counter = WaitOneMS;
    Spin<UnchangingByte>(remembered, counter);
  }
}
