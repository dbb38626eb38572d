// The sender thread: turns the flow list into NetFlow v5, NetFlow v9 or IPFIX traffic.
//
// One sender serves one run. The creator makes it suspended, sets its fields, and calls Start;
// from then on the creator writes none of the fields (they are read by the sender thread), and
// reads only the counters, the state and the failure. Over and over the thread waits as its
// pacing prescribes, builds one pass over FlowList under the list's Lock (one datagram in v5, as
// many as the records need in v9 and IPFIX; see engine/flowexport.h) and sends its datagrams,
// never holding the Lock while it sends. The pacing modes that wait before every pass (SpeedMode
// 0 to 2 without a rate) send the datagrams one by one and look at the stop request after each;
// the others (no wait, or a rate) send batches of up to TUdpClient::MaxBatch datagrams, built by
// as many passes as it takes, with one SendBatch per exporter, and look at the stop request, the
// clock (one reading for the records of all its passes) and the limits once per batch (the
// first datagram of each socket goes out alone, so that
// a socket that cannot open fails at that datagram). Packets are datagrams; flows are data records. A
// failure ends the thread, never the process; its message stays readable until the sender is
// destroyed. The destructor stops and joins the thread (it never starts a sender that was never
// started). FlowList is borrowed and must outlive the sender. A derived class that overrides
// Execute or the waits must call Terminate and WaitFor in its own destructor, since the thread
// calls into it.
//
// Settings.Exporters exporters take turns: pass n (from 0) is built by exporter n mod Exporters,
// each a TFlowExporter of its own with its own TUdpClient. A sender that is one of several threads
// of a run (SplitBetweenThreads) has only the exporters FirstExporter, FirstExporter +
// ExporterStep, ... of the run, which take turns the same way. Every datagram goes out through one
// step, SendDatagram, which applies Settings.Faults; the counters, the pacing and MaxPackets count
// the datagrams of all exporters together, the dropped ones included. A datagram held back for
// reordering goes out after its exporter's next one, or when the run ends (not after a failure).
// Batches are per exporter, so each exporter's datagrams leave in the order they were built; the
// tallies count a datagram when it is taken into a batch (a send that fails later in the batch
// ends the run with it counted).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/flowexport.h"
#include "engine/senderrun.h"
#include "flows/simflow.h"
#include "values/randomsource.h"

namespace vandrel {

class TFlowExporter;
class TUdpClient;

// How many datagrams of a schedule of RatePerSecond (above 0) have their time at or before
// Elapsed from its start: datagram k's time is k / RatePerSecond seconds, rounded down to the
// steady clock's tick (as the sender's deadlines are), reaching no further than 1e9 seconds.
// 0 for an Elapsed below 0.
std::uint64_t ScheduledDatagrams(std::chrono::steady_clock::duration Elapsed, double RatePerSecond);

class tflowsender {
 public:
  // CreateSuspended false starts the thread at once with the default settings (meant for this
  // class only: a derived class is not complete yet while the constructor runs).
  explicit tflowsender(bool CreateSuspended);
  virtual ~tflowsender();
  tflowsender(const tflowsender&) = delete;
  tflowsender& operator=(const tflowsender&) = delete;

  // Settings, written by the creator before Start (Configure, or the fields themselves).
  //
  // The wait before each pass, by Settings.SpeedMode (Interval and SpeedMode are read on every
  // pass; in v5 a pass is one packet):
  //   0  sleep Interval milliseconds; 0 or less yields once;
  //   1  sleep 1 ms before every packet whose pass number (from 1) is a multiple of Interval,
  //      yield before the others; Interval 0 ends the run with a failure before any packet;
  //   2  yield 10 times, abs(Interval) + 1 times over;
  //   anything else: no wait.
  // Settings.RatePerSecond above 0 replaces the SpeedMode wait: the k-th datagram (from 0) leaves
  // k / RatePerSecond seconds after the start on the steady clock, so the rate does not drift.
  // The sender sleeps until each datagram's time without keeping a processor busy; above 1,000
  // datagrams a second it wakes about once a millisecond and sends those due then. A sender up to
  // one second behind that schedule (a host that stalled it) catches up by sending back to back;
  // one further behind starts a new schedule at the datagram under way rather than send the
  // missed ones, and adds them to PacketsMissed.
  // Settings.MaxPackets above 0 ends the run after that many datagrams, a pass cut short.
  // Settings.MaxSeconds above 0 ends the run that long after its start: with RatePerSecond, before
  // the first datagram scheduled at or after the end; otherwise before the first datagram whose
  // wait ends at or after it (the waits end there at the latest).
  // A v5 packet is counted before it is built (so that a packet whose send failed shows); a v9
  // or IPFIX datagram just before it is sent. The counters are updated once per pass (pacing
  // modes 0 to 2) or per batch.
  TSenderSettings Settings;
  TSimFlowList* FlowList = nullptr;  // borrowed

  // Sets the whole run at once.
  void Configure(const TSenderSettings& RunSettings, TSimFlowList* Flows);

  // Counters: changed by the sender thread with atomic operations; PacketsCounter and
  // FlowsCounter are taken and reset by other threads with exchange(0).
  std::atomic<std::int64_t> PacketsSent{0};     // packets since the run began
  std::atomic<std::int64_t> FlowsCounter{0};    // flow records since the last reset
  std::atomic<std::int64_t> PacketsCounter{0};  // packets since the last reset
  // Deadline pacing: the datagrams that new schedules skipped, those whose time had come when the
  // schedule started anew (before the run's end and within MaxPackets) but had not been sent.
  // A run limited by MaxPackets alone still sends its number, that much later. Counted from the
  // sender's making (one sender serves one run).
  std::atomic<std::int64_t> PacketsMissed{0};

  // Starts a suspended sender's thread; a second call does nothing.
  void Start();
  // Asks the thread to stop after the packet under way (before it begins: it never runs).
  void Terminate();
  // Blocks until the thread has ended; returns at once when it never started.
  void WaitFor();
  // True once the thread has ended (by a stop, a limit or a failure).
  bool Finished() const;
  // The message of the failure that ended the thread; empty when none.
  std::string FailureMessage() const;

  // What each of this sender's exporters did (in their order), and the records of each flow (by
  // list index; with Settings.CountRecords): written by the sender thread as it goes, to be read
  // once the thread has ended (after WaitFor). Empty before the thread ran.
  const std::vector<TExporterTally>& ExporterTallies() const { return FTallies; }
  const std::vector<TFlowTally>& FlowTallies() const { return FFlowTallies; }

 protected:
  // The thread body: the pacing loop.
  virtual void Execute();
  // One exporter of the run and what the send step keeps for it (sender thread).
  struct TExporterSlot;
  // The counters of a batch, added to the shared ones when it ends.
  struct TBatchCounts;
  // Builds one pass over the flow list with exporter Slot and sends its datagrams, counting each.
  void SendPass(TExporterSlot& Slot, TExporterTally& Tally);
  // The start of a pass: a due reboot, then the pass built (counted in v5) with the clock Reading
  // of its batch, or with a reading of its own when there is none.
  void BeginPass(TExporterSlot& Slot, TExporterTally& Tally, TBatchCounts& Counts,
                 const TTickReading* Reading = nullptr);
  // Datagram Index of Slot's pass to the send step, counted.
  void SendOne(TExporterSlot& Slot, TExporterTally& Tally, std::size_t Index, TBatchCounts& Counts);
  // The send step: datagram Index of Slot's latest pass goes out now, with the faults applied.
  void SendDatagram(TExporterSlot& Slot, TExporterTally& Tally, std::size_t Index);
  // Seams for tests that count waits instead of timing them. SleepMs ends early once a stop has
  // been requested; YieldSlice gives up the rest of the time slice.
  virtual void SleepMs(std::uint32_t milliseconds);
  virtual void YieldSlice();
  // The wait of the deadline pacing: until Deadline on the steady clock, ending early once a
  // stop has been requested (within SleepSlice of the request). Sleeps, never spins; returns at
  // once when Deadline has passed.
  virtual void WaitUntil(std::chrono::steady_clock::time_point Deadline);
  // Deadline pacing (sender thread): how many datagrams, from the next one to send, are due at Now
  // under the current schedule; 0 while the next one's time has not come. Lets a fast schedule
  // send what is due in one go after each wake-up rather than sleep before every datagram.
  std::uint64_t DatagramsDue(std::chrono::steady_clock::time_point Now) const;
  // The last stretch of a wait that is slept without looking at a stop request.
  static constexpr std::chrono::milliseconds SleepSlice{2};

 private:
  void Run();
  // The loop of the pacing modes that wait before every pass, and the loop of batches.
  void RunPaced();
  void RunBatched();
  // The SpeedMode wait before pass number Pass.
  void Pace(std::int64_t Pass);
  // The wait of the deadline pacing before the next batch: how many datagrams may go now (1 to
  // TUdpClient::MaxBatch), or 0, without waiting, when the next datagram's time is at or after
  // the run's end.
  std::uint64_t WaitForBatch();
  // A datagram of Slot to its socket: into the batch under way, or (pacing modes 0 to 2, and the
  // first datagram of a socket) sent at once.
  void Out(TExporterSlot& Slot, std::span<const std::uint8_t> Datagram);
  void Stage(TExporterSlot& Slot, std::span<const std::uint8_t> Datagram);
  // Sends the batch under way, exporter by exporter.
  void FlushStaged();
  // True once the run's end (Settings.MaxSeconds) has come.
  bool PastEnd() const;

  // Sets up the exporters of Settings; the first starts its run at RunStart.
  void CreateExporters(std::chrono::steady_clock::time_point RunStart);
  // Sends what the send step still holds back, at the run's end.
  void SendHeldDatagrams();

  std::vector<std::unique_ptr<TExporterSlot>> FSlots;
  std::vector<TExporterTally> FTallies;      // one per slot
  std::vector<TFlowTally> FFlowTallies;      // one per flow index met
  std::vector<TRecordCounts> FRecordCounts;  // scratch of the send step
  std::vector<TExporterSlot*> FStagedSlots;  // the slots with datagrams in the batch under way
  bool FBatching = false;                    // the run sends in batches
  TRandomState FFaultRandom = TRandomState::Seeded(0);
  std::mutex FThreadLock;  // guards FThread: starting and joining
  std::thread FThread;
  std::mutex FWaitLock;  // pairs with FWakeup, which Terminate signals to end a wait
  std::condition_variable FWakeup;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  // The run's progress and the deadline pacing's schedule (sender thread).
  std::uint64_t FDatagramsSent = 0;
  std::chrono::steady_clock::time_point FScheduleStart;
  std::uint64_t FScheduleIndex = 0;  // the datagram that leaves at FScheduleStart
  // The run's end; time_point::max() for none.
  std::chrono::steady_clock::time_point FEnd = std::chrono::steady_clock::time_point::max();
  mutable std::mutex FFailureLock;  // guards FFailure
  std::string FFailure;
};

}  // namespace vandrel
