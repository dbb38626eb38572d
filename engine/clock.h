// The clock a sender paces its datagrams by and reads for their headers, and the stop signal that
// ends its waits.
//
// TClock is what the pacer and the record source read the time from: the steady clock of the
// schedule (Now), the host's clocks of a datagram (Read) and the waits. TRealClock reads the
// system's clocks (engine/tickcount.h) and waits without keeping a processor busy; TVirtualClock
// is a clock that moves only when it is told to or when it is waited on: a wait ends at once with
// the clock at its deadline, so a run on it sends as fast as its transport takes the datagrams
// while every datagram still carries its scheduled time. A clock is used by one sender thread at
// a time; TStopSignal is shared between that thread and the one that stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/tickcount.h"

namespace vandrel {

// A stop request that ends the waits of a sender. Request and Requested from any thread.
class TStopSignal {
 public:
  // Sets the request and wakes a wait under way.
  void Request();
  bool Requested() const { return FRequested.load(); }
  // Blocks until Deadline on the steady clock or until a request; true when requested.
  bool WaitUntil(std::chrono::steady_clock::time_point Deadline);

 private:
  std::atomic<bool> FRequested{false};
  std::mutex FLock;  // pairs with FWakeup, which Request signals
  std::condition_variable FWakeup;
};

class TClock {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  virtual ~TClock() = default;
  // The steady clock a run measures its schedule on.
  virtual TTime Now() = 0;
  // The host's uptime, the wall clock and the steady clock, read together.
  virtual TTickReading Read() = 0;
  // Sleeps until Deadline (a coarse wait: the SpeedMode sleeps), ending early on Stop.
  virtual void SleepUntil(TTime Deadline, TStopSignal& Stop) = 0;
  // Waits until Deadline as closely as the clock can (a rate's schedule), ending early on Stop.
  virtual void WaitUntil(TTime Deadline, TStopSignal& Stop) = 0;
  // Gives up the rest of the time slice.
  virtual void Yield() = 0;
};

class TRealClock : public TClock {
 public:
  TTime Now() override { return std::chrono::steady_clock::now(); }
  TTickReading Read() override { return ReadTickCount(); }
  void SleepUntil(TTime Deadline, TStopSignal& Stop) override;
  // Sleeps on the stop signal until SleepSlice before Deadline, then one absolute sleep.
  void WaitUntil(TTime Deadline, TStopSignal& Stop) override;
  void Yield() override;

  // The last stretch of a wait that is slept without looking at a stop request: longer than the
  // few milliseconds a --burst of a moderate rate waits, so that each such wait is one sleep
  // rather than a timed condition wait and a sleep (two wake-ups).
  static constexpr std::chrono::milliseconds SleepSlice{5};
};

// Starts at Start (steady), StartReading (the host's clocks at that moment) and moves by Advance
// and by the waits, which end at once at their deadline (or at once, unmoved, on a stop). Yield
// does not move it. Read answers StartReading moved on by the time since Start: uptime in
// milliseconds (wrapping), the wall clock to the nanosecond.
class TVirtualClock : public TClock {
 public:
  TVirtualClock();
  TVirtualClock(TTime Start, const TTickReading& StartReading);

  TTime Now() override { return FNow; }
  TTickReading Read() override;
  void SleepUntil(TTime Deadline, TStopSignal& Stop) override;
  void WaitUntil(TTime Deadline, TStopSignal& Stop) override;
  void Yield() override {}

  void Advance(std::chrono::nanoseconds By) { FNow += By; }
  void Set(TTime At) { FNow = At; }

 private:
  TTime FStart;
  TTickReading FStartReading;
  TTime FNow;
};

}  // namespace vandrel
