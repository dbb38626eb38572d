#include "engine/clock.h"

#include <time.h>

#include <cerrno>
#include <thread>

namespace vandrel {

void TStopSignal::Request() {
  FRequested = true;
  // Taking the lock orders the flag before a waiter's check of it, so no wake-up is lost.
  { std::scoped_lock lock(FLock); }
  FWakeup.notify_all();
}

bool TStopSignal::WaitUntil(std::chrono::steady_clock::time_point Deadline) {
  std::unique_lock lock(FLock);
  return FWakeup.wait_until(lock, Deadline, [this] { return FRequested.load(); });
}

void TRealClock::SleepUntil(TTime Deadline, TStopSignal& Stop) { Stop.WaitUntil(Deadline); }

void TRealClock::WaitUntil(TTime Deadline, TStopSignal& Stop) {
  if (Now() >= Deadline) return;
  // A long wait sleeps on the stop signal. The last slice before the deadline (the whole wait at
  // rates above a few hundred datagrams a second) is one absolute sleep on the clock the deadline
  // is on (steady_clock is CLOCK_MONOTONIC): it cannot drift, and it costs less than a timed
  // condition wait with its lock.
  if (Deadline - Now() > SleepSlice && Stop.WaitUntil(Deadline - SleepSlice)) return;
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline.time_since_epoch());
  timespec until{};
  until.tv_sec = static_cast<time_t>(sinceEpoch.count() / 1000000000);
  until.tv_nsec = static_cast<long>(sinceEpoch.count() % 1000000000);
  while (!Stop.Requested() &&
         ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void TRealClock::Yield() { std::this_thread::yield(); }

TVirtualClock::TVirtualClock() : TVirtualClock(TTime{}, TTickReading{}) {}

TVirtualClock::TVirtualClock(TTime Start, const TTickReading& StartReading)
    : FStart(Start), FStartReading(StartReading), FNow(Start) {}

TTickReading TVirtualClock::Read() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(FNow - FStart).count();
  TTickReading reading = FStartReading;
  reading.Ticks += static_cast<std::uint32_t>(elapsed / 1000000);
  const std::int64_t nanos = std::int64_t{FStartReading.UnixNsecs} + elapsed % 1000000000;
  reading.UnixSecs += static_cast<std::uint32_t>(elapsed / 1000000000 + nanos / 1000000000);
  reading.UnixNsecs = static_cast<std::uint32_t>(nanos % 1000000000);
  reading.Steady = FNow;
  return reading;
}

void TVirtualClock::SleepUntil(TTime Deadline, TStopSignal& Stop) {
  if (!Stop.Requested() && Deadline > FNow) FNow = Deadline;
}

void TVirtualClock::WaitUntil(TTime Deadline, TStopSignal& Stop) {
  if (!Stop.Requested() && Deadline > FNow) FNow = Deadline;
}

}  // namespace vandrel
