#include "values/randomsource.h"

#include <chrono>

namespace vandrel {

std::uint64_t ClockSeed() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) ^
         TRandomState::Rotl(static_cast<std::uint64_t>(ticks.count()), 32);
}

void Randomize() { RandSeed(ClockSeed()); }

void RandSeed(std::uint64_t seed) { ProcessRandomState = TRandomState::Seeded(seed); }

double RandomReal() {
  // The top 53 bits fill a double's mantissa exactly, so 1.0 is never reached.
  return static_cast<double>(ProcessRandomState.Next() >> 11) * 0x1.0p-53;
}

}  // namespace vandrel
