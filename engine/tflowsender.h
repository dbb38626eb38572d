// The sender thread: turns the flow list into NetFlow v5, NetFlow v9 or IPFIX traffic.
//
// One sender serves one run (or one thread's share of a run, engine/senderrun.h). The creator
// makes it suspended, sets its fields, and calls Start; from then on the creator writes none of
// the fields (they are read by the sender thread), and reads only the counters, the state and the
// failure. The thread runs one data path, each piece replaceable and owned by one place:
//
//   pacer (engine/pacer.h, on Clock) -> record source and encoder (engine/flowexport.h, one per
//   exporter) -> fault stage (engine/faultstage.h) -> transport (engine/transport.h, one per
//   exporter, made by MakeTransport) -> counters.
//
// The pacing modes that wait before every pass (SpeedMode 0 to 2 without a rate) send each
// datagram as it is built and look at the stop request after each; the others (no wait, or a
// rate) build batches of up to TPacer::MaxBatch datagrams, by as many passes as it takes with one
// clock reading, hand each datagram to its exporter's transport as one it may hold, and at the
// batch's end tell every transport that holds some to send them (TTransport::Put and Flush; the
// UDP transport sends an exporter's part of a batch in one go; with no wait it holds them over
// a few batches, see RunBatched). A failure ends the thread, never
// the process; its message stays readable until the sender is destroyed. The destructor stops and
// joins the thread. FlowList and Clock are borrowed and must outlive the sender.
//
// Settings.Exporters exporters take turns: pass n (from 0) is built by this thread's exporter
// n mod (its exporters). A thread of a split run has the run's exporters PlaceOfExporter puts on
// thread FirstExporter of ExporterStep threads. The pacing and MaxPackets count the datagrams
// built (the dropped ones included). A datagram is counted (counters and tallies) once its fate is
// settled: when its transport took it, or at once when it was dropped or held back for
// reordering; a datagram its transport refused is not counted. The tallies' DatagramsSent and
// RecordsSent count instead every copy the transport took, when it took it, except the copies a
// transport over a connection gave up without one (TSendResult::NotSent), which the tallies'
// NotSent and NotSentRecords and the PacketsNotSent counter count.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "engine/sendersettings.h"
#include "engine/transport.h"
#include "flows/simflow.h"

namespace vandrel {

class TPacer;
class TFaultStage;

class tflowsender {
 public:
  // CreateSuspended false starts the thread at once with the default settings.
  explicit tflowsender(bool CreateSuspended);
  virtual ~tflowsender();
  tflowsender(const tflowsender&) = delete;
  tflowsender& operator=(const tflowsender&) = delete;

  // Settings, written by the creator before Start (Configure, or the fields themselves); the
  // pacing is TPacer's (engine/pacer.h).
  TSenderSettings Settings;
  TSimFlowList* FlowList = nullptr;  // borrowed
  // The clock (borrowed; none: the system's) and the transports (none: Settings.Transport to
  // Settings.Host and Port from each exporter's bind address). A transport that is not
  // connectionless gets the exporter's templates once per connection (TTransport::Prepare) and
  // never on a schedule.
  TClock* Clock = nullptr;
  TTransportMaker MakeTransport;
  // When valid, the thread waits for it to be ready before it begins (and begins nothing when a
  // stop was asked for meanwhile): a run starts all its threads first, then opens the gate.
  std::shared_future<void> StartGate;

  // Sets the whole run at once.
  void Configure(const TSenderSettings& RunSettings, TSimFlowList* Flows);

  // Counters that only grow from the run's start (set to 0 when the thread starts), written by
  // the sender thread, read by any: datagrams that left, the flow records they carried, and the
  // datagrams a rate's schedule skipped (TPacer::Missed). A reader computes its own rates.
  std::atomic<std::int64_t> PacketsSent{0};
  std::atomic<std::int64_t> FlowsSent{0};
  std::atomic<std::int64_t> PacketsMissed{0};
  // Of PacketsSent, the datagrams a transport over a connection gave up while it had none.
  std::atomic<std::int64_t> PacketsNotSent{0};
  TSenderTotals Totals() const;

  // The live counters of this sender's exporter Slot (0 to its exporters, ExportersOfThread): the
  // numbers of its tally (Datagrams to NotSent; no address, ID, sequence or connection counts),
  // each grown from 0 and published by the sender thread whenever datagrams of it are settled,
  // and whole once the thread has ended. Any thread, from Start on; each number is read on its
  // own, without a lock. Slots past this sender's exporters read as zeros.
  TExporterTally LiveTally(std::size_t Slot) const;

  // Starts a suspended sender's thread; a second call does nothing.
  void Start();
  // Asks the thread to stop after the datagram under way (before it begins: it never runs); a
  // stop that ends a wait of the pacing sends nothing more, except the pass of a busy loop
  // (SpeedMode 2), which still sends its packet.
  void Terminate();
  // Blocks until the thread has ended; returns at once when it never started.
  void WaitFor();
  // True once the thread has ended (by a stop, a limit or a failure).
  bool Finished() const;
  // The message of the failure that ended the thread; empty when none.
  std::string FailureMessage() const;

  // What each of this sender's exporters did (in their order), and the records of each flow (by
  // list index; with Settings.CountRecords): to be read once the thread has ended.
  const std::vector<TExporterTally>& ExporterTallies() const { return FTallies; }
  const std::vector<TFlowTally>& FlowTallies() const { return FFlowTallies; }

 protected:
  // The thread body: the data path until a limit, a stop or a failure.
  virtual void Execute();

 private:
  struct TLane;
  struct TPassCursor;
  void Run();
  void RunPaced();
  void RunBatched();
  void CreateLanes(TClock::TTime RunStart);
  void BeginPass(TLane& Lane, const TTickReading* Reading);
  void SendPass(TLane& Lane);
  void FillBatch(TPassCursor& Pass, std::uint64_t Budget);
  void FillPasses(TPassCursor& Pass, std::uint64_t Budget);
  void SendOne(TLane& Lane, std::size_t Index);
  // A datagram of Lane (Tag: its data records and templates) that goes on from the fault stage
  // to the lane's transport.
  void Out(TLane& Lane, std::span<const std::uint8_t> Datagram, const TDatagramTag& Tag);
  // Counts what the lane's transport took; a failure ends the thread.
  void Settle(TLane& Lane, const TSendResult& Result);
  void FlushLanes();
  void Commit(TLane& Lane);
  void CountRecords(TLane& Lane, std::uint32_t Records);
  void FinishLanes();
  void NoteConnections();
  void Publish(const TLane& Lane);

  static constexpr std::size_t MaxCarriedBatches = 16;
  std::vector<std::unique_ptr<TLane>> FLanes;
  std::vector<TExporterTally> FTallies;  // one per lane
  std::vector<TFlowTally> FFlowTallies;  // one per flow index met
  // The numbers of each lane's tally as readers across threads see them (LiveTally): made by
  // Start, before the thread, written by the thread alone.
  struct TLiveTally;
  std::unique_ptr<TLiveTally[]> FLive;
  std::size_t FLiveCount = 0;
  std::vector<TLane*> FHoldingLanes;     // the lanes whose transports hold datagrams of the batch
  bool FBatched = false;
  bool FListPerBatch = false;  // a batch holds the flow list shared (RunBatched)
  std::uint64_t FDatagramsSent = 0;      // built and passed on: what the pacing counts
  TRealClock FRealClock;
  TClock* FClock = nullptr;              // the run's: Clock or FRealClock
  std::unique_ptr<TPacer> FPacer;
  std::unique_ptr<TFaultStage> FFaults;
  TStopSignal FStop;
  std::mutex FThreadLock;  // guards FThread: starting and joining
  std::thread FThread;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  mutable std::mutex FFailureLock;  // guards FFailure
  std::string FFailure;
};

}  // namespace vandrel
