// The host's clocks as a NetFlow exporter reports them.
//
// The only code of the engine that reads the system clocks for packets. Safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace vandrel {

// One reading of the tick count together with the wall clock and the steady clock.
struct TTickReading {
  std::uint32_t Ticks = 0;      // milliseconds since the host started, wrapping after 2^32
  std::uint32_t UnixSecs = 0;   // wall clock: whole seconds since 1970-01-01 UTC, low 32 bits
  std::uint32_t UnixNsecs = 0;  // and the nanoseconds within that second
  // The steady clock, which a run measures its own time on (the size patterns' t).
  std::chrono::steady_clock::time_point Steady{};
};

// Milliseconds since the host started (suspended time included), as a 32-bit count that wraps.
std::uint32_t GetTickCount();

// The tick count, the wall clock and the steady clock, read one right after the other.
TTickReading ReadTickCount();

}  // namespace vandrel
