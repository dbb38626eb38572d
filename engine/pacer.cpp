#include "engine/pacer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "values/errors.h"

namespace vandrel {

namespace {

using Clock = std::chrono::steady_clock;

// The schedule reaches no further than this, so that the deadline stays within the clock's range
// however small the rate.
constexpr double MaxScheduleSeconds = 1e9;
// A fast schedule wakes for this many datagrams at most (about a millisecond's worth).
constexpr double MaxPerWake = 1000;

Clock::duration ScheduleOffset(std::int64_t Packets, double RatePerSecond) {
  return SecondsOffset(static_cast<double>(Packets) / RatePerSecond);
}

}  // namespace

Clock::duration SecondsOffset(double Seconds) {
  if (!(Seconds <= MaxScheduleSeconds)) Seconds = MaxScheduleSeconds;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Seconds));
}

Clock::time_point NextAfter(Clock::time_point Due, Clock::time_point Now, Clock::duration Period) {
  if (Due > Now) return Due;
  if (Period < Clock::duration{1}) Period = Clock::duration{1};
  // A count of periods rather than a loop: a period of a tick would otherwise step through every
  // tick since Due.
  return Due + ((Now - Due) / Period + 1) * Period;
}

std::uint64_t ScheduledDatagrams(Clock::duration Elapsed, double RatePerSecond) {
  if (Elapsed < Clock::duration::zero()) return 0;
  // The estimate from the rate is off by at most one either way from the rounded deadlines;
  // the count is then settled against them, so that it never disagrees with a deadline.
  const double estimate =
      std::floor(std::chrono::duration<double>(Elapsed).count() * RatePerSecond) + 1;
  // Past the schedule's reach every datagram would share its last deadline: the count stops at
  // those up to it.
  const auto largest = static_cast<std::int64_t>(
      std::min(std::floor(MaxScheduleSeconds * RatePerSecond) + 1, 0x1p62));
  std::int64_t count = static_cast<std::int64_t>(std::min(estimate, 0x1p62));
  for (int i = 0; i < 4 && count > 1 && ScheduleOffset(count - 1, RatePerSecond) > Elapsed; ++i) {
    --count;
  }
  for (int i = 0; i < 4 && ScheduleOffset(count, RatePerSecond) <= Elapsed; ++i) ++count;
  return static_cast<std::uint64_t>(std::min(count, largest));
}

TPacer::TPacer(const TPacing& Pacing, TClock& Clock, TStopSignal& Stop)
    : FPacing(Pacing), FClock(Clock), FStop(Stop) {}

void TPacer::Start() {
  FScheduleStart = FClock.Now();
  FScheduleIndex = 0;
  FEnd = FPacing.MaxSeconds > 0 ? FScheduleStart + SecondsOffset(FPacing.MaxSeconds) : TTime::max();
}

bool TPacer::Batched() const {
  return FPacing.RatePerSecond > 0 || FPacing.SpeedMode < 0 || FPacing.SpeedMode > 2;
}

bool TPacer::PastEnd() { return FClock.Now() >= FEnd; }

bool TPacer::BeforePass(std::int64_t Pass) {
  const std::int32_t interval = FPacing.Interval;
  // A sleep never reaches past the run's end.
  const auto sleep = [this](std::uint32_t Ms) {
    FClock.SleepUntil(std::min(FClock.Now() + std::chrono::milliseconds(Ms), FEnd), FStop);
  };
  switch (FPacing.SpeedMode) {
    case 0:
      // A negative wait is taken as 0, which yields.
      if (interval > 0) {
        sleep(static_cast<std::uint32_t>(interval));
      } else {
        FClock.Yield();
      }
      break;
    case 1:
      if (interval == 0) {
        throw Exception(
            "Pacing \"1 ms sleep every x Packets\" needs a number of packets other than 0.");
      }
      if (Pass % static_cast<std::int64_t>(interval) == 0) {
        sleep(1);
      } else {
        FClock.Yield();
      }
      break;
    case 2: {
      const std::int64_t batches = std::abs(static_cast<std::int64_t>(interval)) + 1;
      // A stop ends the busy loop early; the pass still sends its packet.
      for (std::int64_t b = 0; b < batches && !FStop.Requested() && !PastEnd(); ++b) {
        for (int i = 0; i < 10; ++i) FClock.Yield();
      }
      return !PastEnd();
    }
    default:
      break;
  }
  return !FStop.Requested() && !PastEnd();
}

std::uint64_t TPacer::NextBatch(std::uint64_t Sent) {
  std::uint64_t budget = 0;
  if (FPacing.RatePerSecond > 0) {
    budget = WaitForRate(Sent);
  } else if (!PastEnd()) {
    budget = MaxBatch;
  }
  if (FPacing.MaxPackets > 0) budget = std::min(budget, FPacing.MaxPackets - Sent);
  return budget;
}

TPacer::TTime TPacer::DeadlineOf(std::uint64_t Datagram) const {
  return FScheduleStart + ScheduleOffset(static_cast<std::int64_t>(Datagram) -
                                             static_cast<std::int64_t>(FScheduleIndex),
                                         FPacing.RatePerSecond);
}

std::uint64_t TPacer::BeforeEnd(std::uint64_t Sent) const {
  // The datagrams of the schedule whose time comes before the end, from Sent on (at least the
  // one under way).
  if (FEnd == TTime::max()) return MaxBatch;
  const std::uint64_t before =
      FScheduleIndex +
      ScheduledDatagrams(FEnd - FScheduleStart - Clock::duration(1), FPacing.RatePerSecond);
  return before > Sent ? before - Sent : 1;
}

void TPacer::Restart(TTime Now, std::uint64_t Sent) {
  // Those due by now (and before the end), less those sent and the one about to leave now.
  std::uint64_t due = FScheduleIndex + ScheduledDatagrams(Now - FScheduleStart, FPacing.RatePerSecond);
  if (FEnd != TTime::max()) {
    due = std::min(due, FScheduleIndex + ScheduledDatagrams(FEnd - FScheduleStart - Clock::duration(1),
                                                            FPacing.RatePerSecond));
  }
  if (FPacing.MaxPackets > 0) due = std::min(due, FPacing.MaxPackets);
  const std::uint64_t leaving = Now < FEnd ? Sent + 1 : Sent;
  if (due > leaving) FMissed += due - leaving;
  FScheduleStart = Now;
  FScheduleIndex = Sent;
}

std::uint64_t TPacer::WaitForRate(std::uint64_t Sent) {
  const double rate = FPacing.RatePerSecond;
  TTime deadline = DeadlineOf(Sent);
  TTime now = FClock.Now();
  if (now - deadline > MaxLag) {
    Restart(now, Sent);
    deadline = now;
  }
  if (deadline >= FEnd) return 0;
  // A fast schedule wakes about once a millisecond and sends what is due by then; a slower one
  // waits for each datagram (the wait returns at once when its time has passed).
  const auto perWake =
      FPacing.EachOnTime
          ? std::uint64_t{1}
          : static_cast<std::uint64_t>(
                std::clamp(std::max(std::floor(rate * 1e-3), static_cast<double>(FPacing.Burst)),
                           1.0, MaxPerWake));
  if (perWake == 1 || now < deadline) {
    TTime wake = perWake > 1 ? DeadlineOf(Sent + perWake - 1) : deadline;
    if (wake >= FEnd) wake = deadline;
    FClock.WaitUntil(wake, FStop);
    // A stop that ended the wait sends nothing more.
    if (FStop.Requested()) return 0;
    now = FClock.Now();
  }
  // After a wait that a stall made far too long, the datagram waited for leaves alone, and the
  // next batch starts a new schedule.
  if (now - deadline > MaxLag) return 1;
  const std::uint64_t due = std::max<std::uint64_t>(DatagramsDue(now, Sent), 1);
  return std::min({due, BeforeEnd(Sent), MaxBatch});
}

std::uint64_t TPacer::DatagramsDue(TTime Now, std::uint64_t Sent) const {
  const std::uint64_t due =
      FScheduleIndex + ScheduledDatagrams(Now - FScheduleStart, FPacing.RatePerSecond);
  return due > Sent ? due - Sent : 0;
}

}  // namespace vandrel
