#include "values/randomsource.h"

#include <chrono>

namespace vandrel {

std::uint64_t ClockSeed() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch();
  constexpr std::uint64_t ExactInADouble = (std::uint64_t{1} << 53) - 1;
  return (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) ^
          TRandomState::Rotl(static_cast<std::uint64_t>(ticks.count()), 32)) &
         ExactInADouble;
}

void Randomize() { RandSeed(ClockSeed()); }

void RandSeed(std::uint64_t seed) { ProcessRandomState = TRandomState::Seeded(seed); }

double RandomReal() { return ProcessRandomState.Real(); }

}  // namespace vandrel
