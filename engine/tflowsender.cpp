#include "engine/tflowsender.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

#include "engine/clustertransport.h"
#include "engine/faultstage.h"
#include "engine/flowexport.h"
#include "engine/netflow.h"
#include "engine/pacer.h"
#include "engine/sflowexport.h"
#include "engine/tcptransport.h"
#include "engine/udptransport.h"
#include "values/errors.h"
#include "values/randomsource.h"

namespace vandrel {

namespace {

constexpr std::uint64_t NoWire = std::numeric_limits<std::uint64_t>::max();

// How long the end of a run waits for the transports over a connection to send their last bytes.
constexpr auto FinishWait = std::chrono::seconds(2);

// A built datagram whose fate is not settled yet: Wire is the number of its first copy among the
// lane's datagrams handed on, NoWire while none (dropped, held back, or not handed on yet).
struct TPendingDatagram {
  std::uint64_t Wire = NoWire;
  std::uint32_t Records = 0;
  std::uint32_t Sequence = 0;
  std::uint32_t CounterSamples = 0;  // sFlow
  std::uint64_t FrameBytes = 0;
};

// An exporter's transport to the run's several collectors, or with its options apart: a UDP
// transport to each collector from Bind (and a second one each for the options).
std::unique_ptr<TTransport> MakeClusterTransport(const TSenderSettings& Settings,
                                                 std::size_t Exporter, const std::string& Bind) {
  std::vector<std::string> hosts{Settings.Host};
  hosts.insert(hosts.end(), Settings.MoreHosts.begin(), Settings.MoreHosts.end());
  std::vector<std::unique_ptr<TTransport>> collectors;
  std::vector<std::unique_ptr<TTransport>> options;
  for (const std::string& host : hosts) {
    collectors.push_back(std::make_unique<TUdpTransport>(host, Settings.Port, Bind));
    if (Settings.OptionsApart) {
      options.push_back(std::make_unique<TUdpTransport>(host, Settings.Port, Bind));
    }
  }
  return std::make_unique<TClusterTransport>(
      std::move(collectors), std::move(options),
      TClusterRouting{Settings.Spread, Settings.TemplatesTo, Settings.OptionsApart,
                      Settings.Export.Format, Exporter});
}

TPacing PacingOf(const TSenderSettings& Settings) {
  return {Settings.SpeedMode, Settings.Interval, Settings.RatePerSecond, Settings.MaxPackets,
          Settings.MaxSeconds, Settings.EachOnTime, Settings.Burst};
}

}  // namespace

// One exporter of the sender and what the data path keeps for it (sender thread).
struct tflowsender::TLane : TDatagramSink {
  TLane(tflowsender& Owner, const TExportSettings& Settings, TClock::TTime RunStart,
        std::size_t TallyIndex)
      : Sender(Owner), Exporter(Settings, RunStart), Tally(TallyIndex) {}

  void Out(std::span<const std::uint8_t> Datagram, const TDatagramTag& Tag) override {
    Sender.Out(*this, Datagram, Tag);
  }

  tflowsender& Sender;
  TFlowExporter Exporter;
  std::unique_ptr<TTransport> Transport;
  TFaultLane Faults;
  std::size_t Tally;
  TClock::TTime NextReboot = TClock::TTime::max();
  TTickReading Time;    // the clock reading of the latest pass
  bool Listed = false;  // in FHoldingLanes
  bool Routed = false;  // the transport routes by the datagrams' tags (TTransport::Routes)
  // Counting: datagrams handed on and taken by the transport, and the built ones not settled.
  std::uint64_t WireHanded = 0;
  std::uint64_t WireTaken = 0;
  // The records of the copies handed on and not taken yet: WireRecords[WireRecordsHead ..), in
  // the order handed on; emptied whenever all of them are taken.
  std::vector<std::uint32_t> WireRecords;
  std::size_t WireRecordsHead = 0;
  bool AwaitingWire = false;  // the latest pending datagram takes the next copy handed on
  // Pending[PendingHead ..) are not settled; the vectors are emptied whenever all of them are,
  // and so keep their capacity from batch to batch.
  std::vector<TPendingDatagram> Pending;
  std::size_t PendingHead = 0;
  std::vector<TRecordCounts> PendingCounts;  // with CountRecords, the pending ones' records
  std::size_t CountsHead = 0;
};

// One lane's published numbers: single writer (the sender thread), relaxed stores of its own
// running totals, so that publishing costs no read-modify-write and a reader never waits.
struct tflowsender::TLiveTally {
  std::atomic<std::uint64_t> Datagrams{0};
  std::atomic<std::uint64_t> Records{0};
  std::atomic<std::uint64_t> DatagramsSent{0};
  std::atomic<std::uint64_t> RecordsSent{0};
  std::atomic<std::uint64_t> Packets{0};
  std::atomic<std::uint64_t> Bytes{0};
  std::atomic<std::uint64_t> Dropped{0};
  std::atomic<std::uint64_t> DroppedRecords{0};
  std::atomic<std::uint64_t> Gaps{0};
  std::atomic<std::uint64_t> Duplicated{0};
  std::atomic<std::uint64_t> Reordered{0};
  std::atomic<std::uint64_t> Reboots{0};
  std::atomic<std::uint64_t> TemplatesLate{0};
  std::atomic<std::uint64_t> NotSent{0};
  std::atomic<std::uint64_t> NotSentRecords{0};
};

// The pass under way in batches, which may go out over several of them.
struct tflowsender::TPassCursor {
  std::size_t Number = 0;  // passes begun
  TLane* Lane = nullptr;
  std::size_t Next = 0;
  std::size_t Count = 0;
};

tflowsender::tflowsender(bool CreateSuspended) {
  if (!CreateSuspended) Start();
}

tflowsender::~tflowsender() {
  Terminate();
  WaitFor();
}

void tflowsender::Start() {
  std::scoped_lock lock(FThreadLock);
  if (FStarted) return;
  FLiveCount = ExportersOfThread(static_cast<std::size_t>(std::max(Settings.Exporters, 1)),
                                 static_cast<std::size_t>(std::max(Settings.FirstExporter, 0)),
                                 static_cast<std::size_t>(std::max(Settings.ExporterStep, 1)));
  FLive = std::make_unique<TLiveTally[]>(FLiveCount);
  FThread = std::thread(&tflowsender::Run, this);
  FStarted = true;
}

void tflowsender::Terminate() { FStop.Request(); }

void tflowsender::WaitFor() {
  std::scoped_lock lock(FThreadLock);
  if (FThread.joinable()) FThread.join();
}

void tflowsender::Configure(const TSenderSettings& RunSettings, TSimFlowList* Flows) {
  Settings = RunSettings;
  FlowList = Flows;
}

TSenderTotals tflowsender::Totals() const {
  return {PacketsSent.load(), FlowsSent.load(), PacketsMissed.load(), PacketsNotSent.load()};
}

TExporterTally tflowsender::LiveTally(std::size_t Slot) const {
  TExporterTally tally;
  if (!FStarted || Slot >= FLiveCount) return tally;
  const TLiveTally& live = FLive[Slot];
  constexpr auto relaxed = std::memory_order_relaxed;
  tally.Datagrams = live.Datagrams.load(relaxed);
  tally.Records = live.Records.load(relaxed);
  tally.DatagramsSent = live.DatagramsSent.load(relaxed);
  tally.RecordsSent = live.RecordsSent.load(relaxed);
  tally.Packets = live.Packets.load(relaxed);
  tally.Bytes = live.Bytes.load(relaxed);
  tally.Dropped = live.Dropped.load(relaxed);
  tally.DroppedRecords = live.DroppedRecords.load(relaxed);
  tally.Gaps = live.Gaps.load(relaxed);
  tally.Duplicated = live.Duplicated.load(relaxed);
  tally.Reordered = live.Reordered.load(relaxed);
  tally.Reboots = live.Reboots.load(relaxed);
  tally.TemplatesLate = live.TemplatesLate.load(relaxed);
  tally.NotSent = live.NotSent.load(relaxed);
  tally.NotSentRecords = live.NotSentRecords.load(relaxed);
  return tally;
}

void tflowsender::Publish(const TLane& Lane) {
  if (Lane.Tally >= FLiveCount) return;
  const TExporterTally& tally = FTallies[Lane.Tally];
  TLiveTally& live = FLive[Lane.Tally];
  constexpr auto relaxed = std::memory_order_relaxed;
  live.Datagrams.store(tally.Datagrams, relaxed);
  live.Records.store(tally.Records, relaxed);
  live.DatagramsSent.store(tally.DatagramsSent, relaxed);
  live.RecordsSent.store(tally.RecordsSent, relaxed);
  live.Packets.store(tally.Packets, relaxed);
  live.Bytes.store(tally.Bytes, relaxed);
  live.Dropped.store(tally.Dropped, relaxed);
  live.DroppedRecords.store(tally.DroppedRecords, relaxed);
  live.Gaps.store(tally.Gaps, relaxed);
  live.Duplicated.store(tally.Duplicated, relaxed);
  live.Reordered.store(tally.Reordered, relaxed);
  live.Reboots.store(tally.Reboots, relaxed);
  live.TemplatesLate.store(tally.TemplatesLate, relaxed);
  live.NotSent.store(tally.NotSent, relaxed);
  live.NotSentRecords.store(tally.NotSentRecords, relaxed);
}

bool tflowsender::Finished() const { return FFinished; }

std::string tflowsender::FailureMessage() const {
  std::scoped_lock lock(FFailureLock);
  return FFailure;
}

void tflowsender::Run() {
  std::string failure;
  try {
    if (StartGate.valid()) StartGate.wait();
    if (!FStop.Requested()) Execute();
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "The sender thread ended with an unnamed failure.";
  } catch (...) {
    failure = "The sender thread ended with an unknown failure.";
  }
  if (!failure.empty()) {
    std::scoped_lock lock(FFailureLock);
    FFailure = failure;
  }
  FFinished = true;
}

void tflowsender::Execute() {
  PacketsSent = 0;
  FlowsSent = 0;
  PacketsMissed = 0;
  PacketsNotSent = 0;
  FDatagramsSent = 0;
  FClock = Clock != nullptr ? Clock : &FRealClock;
  FPacer = std::make_unique<TPacer>(PacingOf(Settings), *FClock, FStop);
  FPacer->Start();
  CreateLanes(FClock->Now());
  FBatched = FPacer->Batched();
  try {
    if (FBatched) {
      RunBatched();
    } else {
      RunPaced();
    }
    FinishLanes();
  } catch (...) {
    NoteConnections();
    throw;
  }
  NoteConnections();
}

void tflowsender::RunPaced() {
  for (std::int64_t pass = 1;; ++pass) {
    // A stop that ends the wait sends nothing more; a busy loop keeps its pass.
    if (!FPacer->BeforePass(pass)) break;
    SendPass(*FLanes[static_cast<std::size_t>(pass - 1) % FLanes.size()]);
    if (FStop.Requested()) break;
    if (Settings.MaxPackets > 0 && FDatagramsSent >= Settings.MaxPackets) break;
  }
}

void tflowsender::SendPass(TLane& Lane) {
  BeginPass(Lane, nullptr);
  for (std::size_t i = 0; i < Lane.Exporter.DatagramCount(); ++i) {
    // A pass of several datagrams is stopped datagram by datagram.
    if (i > 0 && (FStop.Requested() || FPacer->PastEnd())) return;
    SendOne(Lane, i);
  }
}

// The loop of batches: the pacer says how many datagrams may go, the exporters' passes build
// them (record source and encoder) and pass them through the fault stage into the lanes' batches,
// and the transports send each lane's batch, which the counters then count. Without a wait, and
// where every transport lets its datagrams wait (UDP), the lanes send after several batches
// instead: about 64 datagrams a lane (the most the system cuts from one message), at most
// MaxCarriedBatches batches. The batches, and their clock readings, stay as they are.
void tflowsender::RunBatched() {
  TPassCursor pass;
  const bool carry =
      PacingOf(Settings).RatePerSecond <= 0 &&
      std::all_of(FLanes.begin(), FLanes.end(),
                  [](const auto& Lane) { return Lane->Transport->HoldsAcrossBatches(); });
  const std::size_t batchesPerFlush =
      carry ? std::min(2 * FLanes.size(), MaxCarriedBatches) : std::size_t{1};
  std::size_t unsent = 0;  // batches the lanes hold
  // Where every pass takes the list shared (each exporter draws from its own generator: runs
  // with a seed, every vandrel-send run) and the transports send at the batch's end (UDP), a
  // batch holds it shared once for all its passes. A writer then waits for the batch under way:
  // its passes, and an exporter's first datagram, which goes at once and opens the socket
  // (resolving the host). The window's runs draw from the process-wide generator and hold the
  // list whole pass by pass, as before.
  FListPerBatch = carry && Settings.RecordSeed.has_value() && FlowList != nullptr;
  for (;;) {
    const std::uint64_t budget = FPacer->NextBatch(FDatagramsSent);
    const auto missed = static_cast<std::int64_t>(FPacer->Missed());
    if (missed != PacketsMissed.load(std::memory_order_relaxed)) PacketsMissed = missed;
    if (budget == 0) break;
    FillBatch(pass, budget);
    if (++unsent == batchesPerFlush) {
      FlushLanes();
      unsent = 0;
    }
    if (FStop.Requested()) break;
    if (Settings.MaxPackets > 0 && FDatagramsSent >= Settings.MaxPackets) break;
  }
}

void tflowsender::FillBatch(TPassCursor& Pass, std::uint64_t Budget) {
  if (FListPerBatch) {
    // The passes take the list shared again, which on a thread that holds it costs no atomic
    // operation that the other senders' threads share.
    TFlowListReadGuard guard(FlowList->Lock, false);
    FillPasses(Pass, Budget);
  } else {
    FillPasses(Pass, Budget);
  }
}

void tflowsender::FillPasses(TPassCursor& Pass, std::uint64_t Budget) {
  // One clock reading for the passes of a batch, taken when the first of them is built.
  std::optional<TTickReading> clock;
  for (; Budget > 0; --Budget) {
    if (Pass.Next == Pass.Count) {
      Pass.Lane = FLanes[Pass.Number++ % FLanes.size()].get();
      if (!clock) clock = FClock->Read();
      BeginPass(*Pass.Lane, &*clock);
      Pass.Next = 0;
      Pass.Count = Pass.Lane->Exporter.DatagramCount();
      if (Pass.Count == 0) break;  // nothing to send: the next batch tries again
    }
    SendOne(*Pass.Lane, Pass.Next++);
  }
}

void tflowsender::CreateLanes(TClock::TTime RunStart) {
  const auto threads = static_cast<std::size_t>(std::max(Settings.ExporterStep, 1));
  const auto thread = static_cast<std::size_t>(std::max(Settings.FirstExporter, 0));
  const std::size_t count = ExportersOfThread(
      static_cast<std::size_t>(std::max(Settings.Exporters, 1)), thread, threads);
  if (count == 0) throw Exception("The sender thread has no exporter.");
  FLanes.clear();
  FTallies.assign(count, TExporterTally{});
  FFlowTallies.clear();
  // Each thread of a split run draws its faults from a sequence of its own.
  FFaults = std::make_unique<TFaultStage>(Settings.Faults, thread * 0x9E37'79B9'7F4A'7C15ULL);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t k = ExporterOfPlace({thread, j}, threads);
    TExportSettings exportSettings = Settings.Export;
    if (Settings.Faults.TemplateClash) {
      exportSettings.OtherLayout = k % 2 == 1;
    } else {
      exportSettings.DomainId += static_cast<std::uint32_t>(k);
    }
    // Exporter k has been up k seconds longer than exporter 0.
    exportSettings.UptimeOffset += static_cast<std::uint32_t>(k * 1000);
    exportSettings.TemplatesLate = Settings.Faults.TemplatesLate;
    exportSettings.NoteRecords = Settings.CountRecords;
    if (Settings.RecordSeed) exportSettings.RecordSeed = ExporterSeed(*Settings.RecordSeed, k);
    const std::string& bind =
        k < Settings.BindAddresses.size() ? Settings.BindAddresses[k] : Settings.BindAddress;
    if (exportSettings.Format == efSflow) {
      // The agent is the router the exporter stands for: the address it sends from, unless one
      // is named for all of them.
      const std::string& text = Settings.Agent.empty() ? bind : Settings.Agent;
      if (const std::optional<TSflowAgent> agent = ParseAgentAddress(text)) {
        exportSettings.AgentAddress = agent->Address;
        exportSettings.AgentIpv6 = agent->Ipv6;
      } else if (!Settings.Agent.empty()) {
        throw Exception("The sFlow agent address \"" + Settings.Agent +
                        "\" is no IPv4 or IPv6 address.");
      }
    }
    std::unique_ptr<TTransport> transport;
    if (MakeTransport) {
      transport = MakeTransport(k, bind);
    } else if (Settings.Transport == TTransportKind::Tcp) {
      transport = std::make_unique<TTcpTransport>(Settings.Host, Settings.Port, bind);
    } else if (!Settings.MoreHosts.empty() || Settings.OptionsApart) {
      transport = MakeClusterTransport(Settings, k, bind);
    } else {
      transport = std::make_unique<TUdpTransport>(Settings.Host, Settings.Port, bind);
    }
    if (exportSettings.Format != efNetFlowV5 && exportSettings.MaxDatagram > transport->MaxMessage()) {
      throw Exception("The datagram size " + std::to_string(exportSettings.MaxDatagram) +
                      " is larger than the transport takes: " +
                      std::to_string(transport->MaxMessage()) + " bytes.");
    }
    if (!transport->Connectionless()) {
      // Over a stream nothing is lost: the templates go once per connection.
      exportSettings.TemplatePackets = 0;
      exportSettings.TemplateSeconds = 0;
    }
    transport->LimitWaits(FStop, FPacer->End());
    auto lane = std::make_unique<TLane>(*this, exportSettings, RunStart, j);
    lane->Routed = transport->Routes();
    lane->Transport = std::move(transport);
    if (Settings.Faults.RebootSeconds > 0) {
      lane->NextReboot = RunStart + SecondsOffset(Settings.Faults.RebootSeconds);
    }
    FTallies[j].Address = bind;
    FTallies[j].Id = Settings.Export.Format == efNetFlowV5 ? exportSettings.DomainId & 0xFFu
                                                          : exportSettings.DomainId;
    FLanes.push_back(std::move(lane));
  }
}

void tflowsender::BeginPass(TLane& Lane, const TTickReading* Reading) {
  TFlowExporter& exporter = Lane.Exporter;
  TExporterTally& tally = FTallies[Lane.Tally];
  // The clock is read for a reboot only when the run has them.
  if (Settings.Faults.RebootSeconds > 0 && FClock->Now() >= Lane.NextReboot) {
    exporter.Restart(FClock->Read().Ticks);
    ++tally.Reboots;
    if (Settings.Faults.RebootNewLayout) {
      exporter.SetOtherLayout(!exporter.Settings().OtherLayout);
    }
    // Every S seconds from the run's start; reboots missed by a slow exporter are not made up.
    Lane.NextReboot = NextAfter(Lane.NextReboot, FClock->Now(),
                                SecondsOffset(Settings.Faults.RebootSeconds));
  }
  if (FlowList == nullptr) throw Exception("The sender has no flow list.");
  // A new connection gets the templates first.
  if (Lane.Transport->Prepare()) exporter.ResendTemplates();
  const std::size_t allowed = Settings.MaxPackets > 0
                                  ? static_cast<std::size_t>(Settings.MaxPackets - FDatagramsSent)
                                  : std::numeric_limits<std::size_t>::max();
  if (Reading != nullptr) {
    Lane.Time = *Reading;
    exporter.BuildPass(*FlowList, *Reading, allowed);
  } else {
    exporter.BuildPass(*FlowList, [this, &Lane] { return Lane.Time = FClock->Read(); }, allowed);
  }
  tally.TemplatesLate = exporter.TemplatesWithheld();
}

void tflowsender::SendOne(TLane& Lane, std::size_t Index) {
  const TDatagramInfo& info = Lane.Exporter.Info(Index);
  const TDatagramTag tag{info.Records, info.TemplatesEnd, info.OptionsBegin, info.TemplateRecords,
                         info.OptionRecords};
  if (Settings.Export.Format == efNetFlowV5 && info.Records > MaxNetFlowV5Records) {
    throw ESocketError("Too many enabled flows for one packet: " + std::to_string(info.Records) +
                       " records make a datagram of " + std::to_string(info.Size) +
                       " bytes, and one UDP datagram holds at most " +
                       std::to_string(MaxNetFlowV5Records) + " records (" +
                       std::to_string(MaxUdpPayload) + " bytes).");
  }
  Lane.Pending.push_back({NoWire, info.Records, info.Sequence, info.CounterSamples, info.FrameBytes});
  if (Settings.CountRecords) {
    const std::span<const TRecordCounts> counts = Lane.Exporter.RecordCounts(Index);
    Lane.PendingCounts.insert(Lane.PendingCounts.end(), counts.begin(), counts.end());
  }
  Lane.AwaitingWire = true;
  if (Settings.Faults.Any()) {
    FFaults->Pass(Lane.Faults, Lane.Exporter.Datagram(Index), tag, FTallies[Lane.Tally], Lane);
  } else {
    // What the fault stage does without faults.
    Out(Lane, Lane.Exporter.Datagram(Index), tag);
  }
  Lane.AwaitingWire = false;
  ++FDatagramsSent;
  Commit(Lane);  // a dropped or held datagram is settled at once
}

void tflowsender::Out(TLane& Lane, std::span<const std::uint8_t> Datagram,
                      const TDatagramTag& Tag) {
  const std::uint32_t Records = Tag.Records;
  if (Lane.AwaitingWire) {
    Lane.Pending.back().Wire = Lane.WireHanded;
    Lane.AwaitingWire = false;
  }
  ++Lane.WireHanded;
  Lane.WireRecords.push_back(Records);
  const TSendResult result = Lane.Routed ? Lane.Transport->PutTagged(Datagram, Tag, Lane.Time, FBatched)
                                         : Lane.Transport->Put(Datagram, Lane.Time, FBatched);
  if (result.Taken == 0 && result.Failure.empty()) {  // held for the batch's end
    if (!Lane.Listed) {
      Lane.Listed = true;
      FHoldingLanes.push_back(&Lane);
    }
    return;
  }
  Settle(Lane, result);
}

void tflowsender::Settle(TLane& Lane, const TSendResult& Result) {
  if (Result.Taken == 0 && Result.Failure.empty()) return;  // nothing sent
  Lane.WireTaken += Result.Taken;
  TExporterTally& tally = FTallies[Lane.Tally];
  // The copies taken are the oldest ones handed on; the last NotSent of them were given up.
  const std::size_t sent = Result.Taken - std::min(Result.NotSent, Result.Taken);
  tally.DatagramsSent += sent;
  for (std::size_t i = 0; i < Result.Taken; ++i) {
    const std::uint32_t records = Lane.WireRecords[Lane.WireRecordsHead++];
    if (i < sent) {
      tally.RecordsSent += records;
    } else {
      ++tally.NotSent;
      tally.NotSentRecords += records;
    }
  }
  if (sent < Result.Taken) PacketsNotSent += static_cast<std::int64_t>(Result.Taken - sent);
  if (Lane.WireRecordsHead == Lane.WireRecords.size()) {
    Lane.WireRecords.clear();
    Lane.WireRecordsHead = 0;
  }
  if (Result.Taken > 0 && tally.SourcePort == 0) tally.SourcePort = Lane.Transport->LocalPort();
  Commit(Lane);
  if (!Result.Failure.empty()) throw ESocketError(Result.Failure);
}

// Ends the batch: each transport that holds datagrams sends them, in the order the lanes first
// held one.
void tflowsender::FlushLanes() {
  std::vector<TLane*> lanes;
  lanes.swap(FHoldingLanes);
  for (TLane* lane : lanes) {
    lane->Listed = false;
    Settle(*lane, lane->Transport->Flush());
  }
  lanes.clear();
  FHoldingLanes.swap(lanes);  // keeps the capacity
}

// Counts the lane's built datagrams whose fate is settled, in the order they were built.
void tflowsender::Commit(TLane& Lane) {
  TExporterTally& tally = FTallies[Lane.Tally];
  std::int64_t packets = 0;
  std::int64_t flows = 0;
  // The latest datagram waits while it has not gone through the fault stage yet.
  const std::size_t end = Lane.Pending.size() - (Lane.AwaitingWire && !Lane.Pending.empty() ? 1 : 0);
  for (; Lane.PendingHead < end; ++Lane.PendingHead) {
    const TPendingDatagram& datagram = Lane.Pending[Lane.PendingHead];
    if (datagram.Wire != NoWire && datagram.Wire >= Lane.WireTaken) break;
    if (tally.Datagrams == 0) tally.FirstSequence = datagram.Sequence;
    tally.LastSequence = datagram.Sequence;
    ++tally.Datagrams;
    tally.Records += datagram.Records;
    if (Settings.Export.Format == efSflow) {
      const std::uint64_t rate = Settings.Export.SamplingRate;
      tally.CounterSamples += datagram.CounterSamples;
      tally.SampledPackets += rate * datagram.Records;
      tally.SampledBytes += rate * datagram.FrameBytes;
    }
    ++packets;
    flows += datagram.Records;
    if (Settings.CountRecords) CountRecords(Lane, datagram.Records);
  }
  if (Lane.PendingHead == Lane.Pending.size()) {
    Lane.Pending.clear();
    Lane.PendingHead = 0;
  }
  if (packets != 0) {
    Publish(Lane);
    PacketsSent += packets;
    FlowsSent += flows;
  }
}

void tflowsender::CountRecords(TLane& Lane, std::uint32_t Records) {
  TExporterTally& tally = FTallies[Lane.Tally];
  for (std::uint32_t r = 0; r < Records; ++r) {
    const TRecordCounts& record = Lane.PendingCounts[Lane.CountsHead++];
    tally.Packets += record.Packets;
    tally.Bytes += record.Bytes;
    const auto flow = static_cast<std::size_t>(record.Flow);
    if (flow >= FFlowTallies.size()) FFlowTallies.resize(flow + 1);
    ++FFlowTallies[flow].Records;
    FFlowTallies[flow].Bytes += record.Bytes;
  }
  if (Lane.CountsHead == Lane.PendingCounts.size()) {
    Lane.PendingCounts.clear();
    Lane.CountsHead = 0;
  }
}

// Sends what the batch and the fault stage still hold, at the run's end (not after a failure).
void tflowsender::FinishLanes() {
  FlushLanes();
  FBatched = false;
  for (const auto& lane : FLanes) TFaultStage::Release(lane->Faults, *lane);
  PacketsMissed = static_cast<std::int64_t>(FPacer->Missed());
  // One bounded wait for the last bytes of all the exporters' connections together.
  const auto until = std::chrono::steady_clock::now() + FinishWait;
  for (const auto& lane : FLanes) lane->Transport->Finish(until);
}

void tflowsender::NoteConnections() {
  for (const auto& lane : FLanes) {
    const TConnectionCounts counts = lane->Transport->Connections();
    TExporterTally& tally = FTallies[lane->Tally];
    tally.Connects = counts.Connects;
    tally.ConnectFailures = counts.Failures;
    tally.ConnectionsLost = counts.Losses;
    tally.LastConnectFailure = counts.LastFailure;
    if (lane->Routed) {
      tally.ToCollectors = lane->Transport->CollectorCounts();
      if (const auto* cluster = dynamic_cast<const TClusterTransport*>(lane->Transport.get())) {
        tally.OptionsPort = cluster->OptionsPort();
      }
    }
    // The last word: whatever the end settled (a release of held datagrams, given-up copies).
    Publish(*lane);
  }
}

}  // namespace vandrel
