#include "engine/tickcount.h"

#include <time.h>

namespace vandrel {

namespace {

// CLOCK_BOOTTIME keeps counting while the host is suspended, as the uptime a collector expects.
std::uint32_t MillisecondsOf(const timespec& ts) {
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);  // the low 32 bits: the count wraps
}

}  // namespace

std::uint32_t GetTickCount() {
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  return MillisecondsOf(boot);
}

TTickReading ReadTickCount() {
  timespec boot{};
  timespec wall{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &wall);
  TTickReading reading;
  reading.Ticks = MillisecondsOf(boot);
  reading.UnixSecs = static_cast<std::uint32_t>(wall.tv_sec);
  reading.UnixNsecs = static_cast<std::uint32_t>(wall.tv_nsec);
  reading.Steady = std::chrono::steady_clock::now();
  return reading;
}

}  // namespace vandrel
