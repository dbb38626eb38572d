// The pacer: when a sender's next datagrams may go, by the run's pacing, on a clock.
//
// One pacer serves one sender thread's run. The pacing modes that wait before every pass
// (SpeedMode 0 to 2 without a rate) are asked before each pass (BeforePass); the others (no
// wait, or a rate) are asked before each batch how many datagrams may go (NextBatch). A rate
// keeps a schedule: the k-th datagram (from 0) leaves k / RatePerSecond seconds after the start,
// computed from the start so that the rate does not drift. A pacer up to MaxLag behind its
// schedule (a host that stalled it) catches up by sending back to back; one further behind starts
// a new schedule at the datagram under way rather than send the missed ones, and counts them
// (Missed). MaxSeconds ends the run: no datagram whose time (with a rate) or whose wait (without)
// comes at or after the end. The clock and the stop signal are borrowed; one thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/clock.h"

namespace vandrel {

// How many datagrams of a schedule of RatePerSecond (above 0) have their time at or before
// Elapsed from its start: datagram k's time is k / RatePerSecond seconds, rounded down to the
// steady clock's tick, reaching no further than 1e9 seconds. 0 for an Elapsed below 0.
std::uint64_t ScheduledDatagrams(std::chrono::steady_clock::duration Elapsed, double RatePerSecond);

// The steady clock's duration of Seconds, no further than 1e9 seconds.
std::chrono::steady_clock::duration SecondsOffset(double Seconds);

// The first time of the series Due, Due + Period, Due + 2 Period, ... that lies after Now: Due
// itself when it does, else the next one after Now, however many were passed, in one step. A
// Period below the clock's tick (0, or too small to show) counts as one tick, so that a series
// always moves on.
std::chrono::steady_clock::time_point NextAfter(std::chrono::steady_clock::time_point Due,
                                                std::chrono::steady_clock::time_point Now,
                                                std::chrono::steady_clock::duration Period);

struct TPacing {
  std::int32_t SpeedMode = 0;
  std::int32_t Interval = 10;
  double RatePerSecond = 0;      // above 0: the schedule replaces the SpeedMode wait
  std::uint64_t MaxPackets = 0;  // above 0: the run's datagrams
  double MaxSeconds = 0;         // above 0: the run's length
  // A rate's datagrams wait each for its own time rather than a millisecond's worth at once: on a
  // virtual clock, whose waits cost nothing, so that every datagram leaves at its scheduled time.
  bool EachOnTime = false;
  // Above 0, with a rate: a wake-up sends at least this many datagrams (once the last of them is
  // due), so that a moderate rate wakes less often, in bursts of Burst; 0: a millisecond's worth.
  std::uint32_t Burst = 0;
};

class TPacer {
 public:
  using TTime = TClock::TTime;

  // The wait before each pass, by SpeedMode (Interval read as it is):
  //   0  sleep Interval milliseconds; 0 or less yields once;
  //   1  sleep 1 ms before every pass whose number (from 1) is a multiple of Interval, yield
  //      before the others; Interval 0 fails with Exception;
  //   2  yield 10 times, abs(Interval) + 1 times over;
  //   anything else: no wait (batches).
  // A rate above 1,000 datagrams a second wakes about once a millisecond and sends those due
  // (with Burst, once Burst are due if that is later).
  static constexpr std::uint64_t MaxBatch = 32;
  static constexpr auto MaxLag = std::chrono::seconds(1);

  TPacer(const TPacing& Pacing, TClock& Clock, TStopSignal& Stop);
  TPacer(const TPacer&) = delete;
  TPacer& operator=(const TPacer&) = delete;

  // Starts the schedule and the run's time now.
  void Start();
  // Whether the run goes in batches (no wait, or a rate) rather than pass by pass.
  bool Batched() const;
  // The wait before pass Pass (from 1) of a run that is not Batched; false when the pass is not
  // to go: the run's end has come, or a stop was asked for (a busy loop, mode 2, keeps its pass).
  bool BeforePass(std::int64_t Pass);
  // Batched: waits as the pacing prescribes, then answers how many datagrams may go now (1 to
  // MaxBatch, within MaxPackets), or 0 when the run is over or a stop ended the wait. Sent is the
  // datagrams the run sent so far.
  std::uint64_t NextBatch(std::uint64_t Sent);
  // True once the run's end has come.
  bool PastEnd();
  // How many datagrams, from Sent on, are due at Now under the current schedule.
  std::uint64_t DatagramsDue(TTime Now, std::uint64_t Sent) const;
  // The datagrams new schedules skipped so far.
  std::uint64_t Missed() const { return FMissed; }
  TTime End() const { return FEnd; }

 private:
  std::uint64_t WaitForRate(std::uint64_t Sent);
  void Restart(TTime Now, std::uint64_t Sent);
  std::uint64_t BeforeEnd(std::uint64_t Sent) const;
  TTime DeadlineOf(std::uint64_t Datagram) const;

  TPacing FPacing;
  TClock& FClock;      // borrowed
  TStopSignal& FStop;  // borrowed
  TTime FScheduleStart{};
  std::uint64_t FScheduleIndex = 0;  // the datagram that leaves at FScheduleStart
  TTime FEnd = TTime::max();         // the run's end; max() for none
  std::uint64_t FMissed = 0;
};

}  // namespace vandrel
