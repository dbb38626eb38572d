#include "engine/tflowsender.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>

#include "engine/flowexport.h"
#include "engine/netflow.h"
#include "engine/tickcount.h"
#include "engine/udpclient.h"
#include "values/errors.h"

namespace vandrel {

namespace {

using Clock = std::chrono::steady_clock;

// The schedule of the deadline pacing reaches no further than this, so that the deadline stays
// within the clock's range however small the rate.
constexpr double MaxScheduleSeconds = 1e9;
// Lags up to this (scheduling noise, a host that stalled the sender for a moment) are caught up
// by sending back to back; a longer one would come out as too long a burst, so the schedule
// starts anew instead and counts what it skipped.
constexpr auto MaxLag = std::chrono::seconds(1);
// A fast schedule wakes for this many datagrams at most (about a millisecond's worth).
constexpr double MaxPerWake = 1000;

Clock::duration SecondsOffset(double seconds) {
  if (!(seconds <= MaxScheduleSeconds)) seconds = MaxScheduleSeconds;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Clock::duration ScheduleOffset(std::int64_t Packets, double RatePerSecond) {
  return SecondsOffset(static_cast<double>(Packets) / RatePerSecond);
}

// The fault generator's seed differs from the records' for the same run seed.
constexpr std::uint64_t FaultSeedSalt = 0x5EED'FA17'5EED'FA17ULL;

}  // namespace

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

struct tflowsender::TExporterSlot {
  explicit TExporterSlot(const TExportSettings& Settings, Clock::time_point RunStart)
      : Exporter(Settings, RunStart) {}

  TFlowExporter Exporter;
  TUdpClient Client;
  Clock::time_point NextReboot = Clock::time_point::max();
  bool GapOpen = false;            // datagrams were dropped since the last that went out
  std::vector<std::uint8_t> Held;  // the datagram held back for reordering
  bool Holding = false;
  // The batch under way: copies of the datagrams that go out with the next SendBatch, in order
  // (the buffers are kept from batch to batch); Staged[0 .. StagedCount).
  std::vector<std::vector<std::uint8_t>> Staged;
  std::size_t StagedCount = 0;
  std::vector<std::span<const std::uint8_t>> StagedSpans;  // scratch of FlushStaged
};

// The counters of one batch, added to the shared ones once, when the batch ends however it ends
// (a failure included, so that what was counted before it shows).
struct tflowsender::TBatchCounts {
  explicit TBatchCounts(tflowsender& Owner) : Sender(Owner) {}
  ~TBatchCounts() {
    if (Packets != 0) {
      Sender.PacketsSent += Packets;
      Sender.PacketsCounter += Packets;
    }
    if (Flows != 0) Sender.FlowsCounter += Flows;
  }
  TBatchCounts(const TBatchCounts&) = delete;
  TBatchCounts& operator=(const TBatchCounts&) = delete;

  tflowsender& Sender;
  std::int64_t Packets = 0;
  std::int64_t Flows = 0;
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
  FThread = std::thread(&tflowsender::Run, this);
  FStarted = true;
}

void tflowsender::Terminate() {
  FTerminated = true;
  // Taking the lock orders the flag before a waiter's check of it, so no wake-up is lost.
  { std::scoped_lock lock(FWaitLock); }
  FWakeup.notify_all();
}

void tflowsender::WaitFor() {
  std::scoped_lock lock(FThreadLock);
  if (FThread.joinable()) FThread.join();
}

void tflowsender::Configure(const TSenderSettings& RunSettings, TSimFlowList* Flows) {
  Settings = RunSettings;
  FlowList = Flows;
}

bool tflowsender::Finished() const { return FFinished; }

std::string tflowsender::FailureMessage() const {
  std::scoped_lock lock(FFailureLock);
  return FFailure;
}

void tflowsender::Run() {
  std::string failure;
  try {
    if (!FTerminated) Execute();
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
  FlowsCounter = 0;
  PacketsCounter = 0;
  FScheduleStart = Clock::now();
  FScheduleIndex = 0;
  FDatagramsSent = 0;
  FEnd = Settings.MaxSeconds > 0 ? FScheduleStart + SecondsOffset(Settings.MaxSeconds)
                                 : Clock::time_point::max();
  CreateExporters(Clock::now());
  FBatching = Settings.RatePerSecond > 0 || Settings.SpeedMode < 0 || Settings.SpeedMode > 2;
  if (FBatching) {
    RunBatched();
  } else {
    RunPaced();
  }
  SendHeldDatagrams();
}

void tflowsender::RunPaced() {
  for (std::int64_t pass = 1;; ++pass) {
    Pace(pass);
    if (PastEnd()) break;
    const std::size_t k =
        static_cast<std::size_t>((pass - 1) % static_cast<std::int64_t>(FSlots.size()));
    SendPass(*FSlots[k], FTallies[k]);
    if (FTerminated) break;
    if (Settings.MaxPackets > 0 && FDatagramsSent >= Settings.MaxPackets) break;
  }
}

void tflowsender::RunBatched() {
  // The pass under way, which may go out over several batches.
  std::size_t pass = 0;
  TExporterSlot* slot = nullptr;
  TExporterTally* tally = nullptr;
  std::size_t next = 0;
  std::size_t count = 0;
  for (;;) {
    std::uint64_t budget = 0;
    if (Settings.RatePerSecond > 0) {
      budget = WaitForBatch();
    } else if (!PastEnd()) {
      budget = TUdpClient::MaxBatch;
    }
    if (Settings.MaxPackets > 0) budget = std::min(budget, Settings.MaxPackets - FDatagramsSent);
    if (budget == 0) break;
    {
      TBatchCounts counts(*this);
      // One clock reading for the passes of a batch, taken when the first of them is built.
      std::optional<TTickReading> clock;
      for (; budget > 0; --budget) {
        if (next == count) {
          const std::size_t k = pass % FSlots.size();
          ++pass;
          slot = FSlots[k].get();
          tally = &FTallies[k];
          if (!clock) clock = ReadTickCount();
          BeginPass(*slot, *tally, counts, &*clock);
          next = 0;
          count = slot->Exporter.DatagramCount();
          if (count == 0) break;  // nothing to send: the next batch tries again
        }
        SendOne(*slot, *tally, next++, counts);
      }
      FlushStaged();
    }
    if (FTerminated) break;
    if (Settings.MaxPackets > 0 && FDatagramsSent >= Settings.MaxPackets) break;
  }
}

void tflowsender::CreateExporters(Clock::time_point RunStart) {
  // This thread's exporters of the run's (all of them unless the run is split between threads).
  const std::size_t exporters = static_cast<std::size_t>(std::max(Settings.Exporters, 1));
  const std::size_t first = static_cast<std::size_t>(std::max(Settings.FirstExporter, 0));
  const std::size_t step = static_cast<std::size_t>(std::max(Settings.ExporterStep, 1));
  const std::size_t count = first < exporters ? (exporters - first + step - 1) / step : 0;
  if (count == 0) throw Exception("The sender thread has no exporter.");
  FSlots.clear();
  FTallies.assign(count, TExporterTally{});
  FFlowTallies.clear();
  // Each thread of a split run draws its faults from a sequence of its own.
  FFaultRandom = TRandomState::Seeded(Settings.Faults.Seed ^ FaultSeedSalt ^
                                      (first * 0x9E37'79B9'7F4A'7C15ULL));
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t k = first + j * step;
    TExportSettings exportSettings = Settings.Export;
    exportSettings.DomainId += static_cast<std::uint32_t>(k);
    // Exporter k has been up k seconds longer than exporter 0.
    exportSettings.UptimeOffset += static_cast<std::uint32_t>(k * 1000);
    exportSettings.TemplatesLate = Settings.Faults.TemplatesLate;
    auto slot = std::make_unique<TExporterSlot>(exportSettings, RunStart);
    const std::string& bind =
        k < Settings.BindAddresses.size() ? Settings.BindAddresses[k] : Settings.BindAddress;
    slot->Client.SetDestination(Settings.Host, Settings.Port, bind);
    if (Settings.Faults.RebootSeconds > 0) {
      slot->NextReboot = RunStart + SecondsOffset(Settings.Faults.RebootSeconds);
    }
    TExporterTally& tally = FTallies[j];
    tally.Address = bind;
    tally.Id = Settings.Export.Format == efNetFlowV5 ? exportSettings.DomainId & 0xFFu
                                                     : exportSettings.DomainId;
    FSlots.push_back(std::move(slot));
  }
}

void tflowsender::SendHeldDatagrams() {
  FlushStaged();
  for (const auto& slot : FSlots) {
    if (!slot->Holding) continue;
    slot->Holding = false;
    slot->Client.Send(slot->Held);
  }
}

std::uint64_t tflowsender::WaitForBatch() {
  const double rate = Settings.RatePerSecond;
  // The datagram numbered k in the schedule leaves (k - FScheduleIndex) / RatePerSecond seconds
  // after FScheduleStart, computed from the start rather than from the previous datagram so that
  // the rate does not drift.
  const auto deadlineOf = [this, rate](std::uint64_t k) {
    return FScheduleStart + ScheduleOffset(static_cast<std::int64_t>(k) -
                                               static_cast<std::int64_t>(FScheduleIndex),
                                           rate);
  };
  auto deadline = deadlineOf(FDatagramsSent);
  auto now = Clock::now();
  if (now - deadline > MaxLag) {
    // Those due by now (and before the end), less those sent and the one about to leave now.
    std::uint64_t due = FScheduleIndex + ScheduledDatagrams(now - FScheduleStart, rate);
    if (FEnd != Clock::time_point::max()) {
      due = std::min(
          due, FScheduleIndex + ScheduledDatagrams(FEnd - FScheduleStart - Clock::duration(1), rate));
    }
    if (Settings.MaxPackets > 0) due = std::min(due, Settings.MaxPackets);
    const std::uint64_t leaving = now < FEnd ? FDatagramsSent + 1 : FDatagramsSent;
    if (due > leaving) PacketsMissed += static_cast<std::int64_t>(due - leaving);
    FScheduleStart = now;
    FScheduleIndex = FDatagramsSent;
    deadline = now;
  }
  if (deadline >= FEnd) return 0;
  // A fast schedule wakes about once a millisecond and sends what is due by then; a slower one
  // waits for each datagram (the wait returns at once when its time has passed).
  const auto perWake =
      static_cast<std::uint64_t>(std::clamp(std::floor(rate * 1e-3), 1.0, MaxPerWake));
  if (perWake == 1 || now < deadline) {
    auto wake = perWake > 1 ? deadlineOf(FDatagramsSent + perWake - 1) : deadline;
    if (wake >= FEnd) wake = deadline;
    WaitUntil(wake);
    now = Clock::now();
  }
  // The datagram waited for leaves even when the wait ended early (a stop request). After a wait
  // that a stall made far too long, it leaves alone, and the next batch starts a new schedule.
  if (now - deadline > MaxLag) return 1;
  std::uint64_t due = std::max<std::uint64_t>(DatagramsDue(now), 1);
  if (FEnd != Clock::time_point::max()) {
    const std::uint64_t beforeEnd =
        FScheduleIndex + ScheduledDatagrams(FEnd - FScheduleStart - Clock::duration(1), rate);
    due = std::min(due, beforeEnd > FDatagramsSent ? beforeEnd - FDatagramsSent : 1);
  }
  return std::min<std::uint64_t>(due, TUdpClient::MaxBatch);
}

std::uint64_t tflowsender::DatagramsDue(Clock::time_point Now) const {
  const std::uint64_t due =
      FScheduleIndex + ScheduledDatagrams(Now - FScheduleStart, Settings.RatePerSecond);
  return due > FDatagramsSent ? due - FDatagramsSent : 0;
}

bool tflowsender::PastEnd() const { return Clock::now() >= FEnd; }

void tflowsender::Pace(std::int64_t Pass) {
  const std::int32_t interval = Settings.Interval;
  switch (Settings.SpeedMode) {
    case 0:
      // A negative wait is taken as 0, which yields.
      if (interval > 0) {
        SleepMs(static_cast<std::uint32_t>(interval));
      } else {
        YieldSlice();
      }
      break;
    case 1:
      if (interval == 0) {
        throw Exception(
            "Pacing \"1 ms sleep every x Packets\" needs a number of packets other than 0.");
      }
      if (Pass % static_cast<std::int64_t>(interval) == 0) {
        SleepMs(1);
      } else {
        YieldSlice();
      }
      break;
    case 2: {
      const std::int64_t batches = std::abs(static_cast<std::int64_t>(interval)) + 1;
      // A stop ends the busy loop early; the pass still sends its packet.
      for (std::int64_t b = 0; b < batches && !FTerminated && !PastEnd(); ++b) {
        for (int i = 0; i < 10; ++i) YieldSlice();
      }
      break;
    }
    default:
      break;
  }
}

void tflowsender::WaitUntil(Clock::time_point Deadline) {
  if (Clock::now() >= Deadline) return;
  // A long wait sleeps on the condition variable, which a stop request signals. The last slice
  // before the deadline (the whole wait at rates above a few hundred datagrams a second) is one
  // absolute sleep on the clock the deadline is on (steady_clock is CLOCK_MONOTONIC): it cannot
  // drift, and it costs less than a timed condition wait with its lock.
  if (Deadline - Clock::now() > SleepSlice) {
    std::unique_lock lock(FWaitLock);
    if (FWakeup.wait_until(lock, Deadline - SleepSlice, [this] { return FTerminated.load(); })) {
      return;
    }
  }
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline.time_since_epoch());
  timespec until{};
  until.tv_sec = static_cast<time_t>(sinceEpoch.count() / 1000000000);
  until.tv_nsec = static_cast<long>(sinceEpoch.count() % 1000000000);
  while (!FTerminated &&
         ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void tflowsender::SleepMs(std::uint32_t milliseconds) {
  // Never past the run's end.
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock lock(FWaitLock);
  FWakeup.wait_until(lock, std::min(until, FEnd), [this] { return FTerminated.load(); });
}

void tflowsender::YieldSlice() { std::this_thread::yield(); }

void tflowsender::BeginPass(TExporterSlot& Slot, TExporterTally& Tally, TBatchCounts& Counts,
                            const TTickReading* Reading) {
  TFlowExporter& Exporter = Slot.Exporter;
  if (Settings.Faults.RebootSeconds > 0 && Clock::now() >= Slot.NextReboot) {
    Exporter.Restart(ReadTickCount().Ticks);
    ++Tally.Reboots;
    // Every S seconds from the run's start; reboots missed by a slow exporter are not made up.
    const Clock::time_point now = Clock::now();
    const auto period = SecondsOffset(Settings.Faults.RebootSeconds);
    while (Slot.NextReboot <= now) Slot.NextReboot += period;
  }
  // A v5 packet is counted before it is built, so that one that fails still shows.
  if (Settings.Export.Format == efNetFlowV5 || FlowList == nullptr) ++Counts.Packets;
  if (FlowList == nullptr) throw Exception("The sender has no flow list.");
  const std::size_t allowed = Settings.MaxPackets > 0
                                  ? static_cast<std::size_t>(Settings.MaxPackets - FDatagramsSent)
                                  : std::numeric_limits<std::size_t>::max();
  if (Reading != nullptr) {
    Exporter.BuildPass(*FlowList, *Reading, allowed);
  } else {
    Exporter.BuildPass(*FlowList, ReadTickCount, allowed);
  }
  Tally.TemplatesLate = Exporter.TemplatesWithheld();
}

void tflowsender::SendOne(TExporterSlot& Slot, TExporterTally& Tally, std::size_t Index,
                          TBatchCounts& Counts) {
  const bool v5 = Settings.Export.Format == efNetFlowV5;
  if (!v5) ++Counts.Packets;
  const std::uint32_t records = Slot.Exporter.DatagramRecords(Index);
  Counts.Flows += records;
  if (v5 && records > MaxNetFlowV5Records) {
    throw ESocketError("Too many enabled flows for one packet: " + std::to_string(records) +
                       " records make a datagram of " +
                       std::to_string(Slot.Exporter.Datagram(Index).size()) +
                       " bytes, and one UDP datagram holds at most " +
                       std::to_string(MaxNetFlowV5Records) + " records (" +
                       std::to_string(MaxUdpPayload) + " bytes).");
  }
  SendDatagram(Slot, Tally, Index);
  ++FDatagramsSent;
}

void tflowsender::SendPass(TExporterSlot& Slot, TExporterTally& Tally) {
  TBatchCounts counts(*this);
  BeginPass(Slot, Tally, counts);
  for (std::size_t i = 0; i < Slot.Exporter.DatagramCount(); ++i) {
    // A pass of several datagrams is stopped datagram by datagram.
    if (i > 0 && (FTerminated || PastEnd())) return;
    SendOne(Slot, Tally, i, counts);
  }
}

void tflowsender::Stage(TExporterSlot& Slot, std::span<const std::uint8_t> Datagram) {
  if (Slot.StagedCount == 0) FStagedSlots.push_back(&Slot);
  if (Slot.StagedCount == Slot.Staged.size()) Slot.Staged.emplace_back();
  Slot.Staged[Slot.StagedCount++].assign(Datagram.begin(), Datagram.end());
}

void tflowsender::FlushStaged() {
  for (TExporterSlot* slot : FStagedSlots) {
    slot->StagedSpans.clear();
    for (std::size_t i = 0; i < slot->StagedCount; ++i) slot->StagedSpans.emplace_back(slot->Staged[i]);
    slot->StagedCount = 0;
    slot->Client.SendBatch(slot->StagedSpans);
  }
  FStagedSlots.clear();
}

void tflowsender::Out(TExporterSlot& Slot, std::span<const std::uint8_t> Datagram) {
  // The first datagram of a socket goes out alone, so that a socket that cannot open fails the run
  // at that datagram.
  if (FBatching && Slot.Client.IsOpen()) {
    Stage(Slot, Datagram);
  } else {
    Slot.Client.Send(Datagram);
  }
}

void tflowsender::SendDatagram(TExporterSlot& Slot, TExporterTally& Tally, std::size_t Index) {
  const TFlowExporter& exporter = Slot.Exporter;
  const std::span<const std::uint8_t> datagram = exporter.Datagram(Index);
  const std::uint32_t records = exporter.DatagramRecords(Index);

  // The faults: three draws for every datagram whenever any chance is set, so that each fault
  // falls on the same datagrams whatever the others do.
  bool drop = false;
  bool duplicate = false;
  bool reorder = false;
  const TSenderFaults& faults = Settings.Faults;
  if (faults.Any()) {
    drop = FFaultRandom.Real() < faults.Drop;
    duplicate = FFaultRandom.Real() < faults.Duplicate;
    reorder = FFaultRandom.Real() < faults.Reorder;
  }
  if (drop) {
    ++Tally.Dropped;
    Tally.DroppedRecords += records;
    Slot.GapOpen = true;
  } else if (reorder && !Slot.Holding) {
    Slot.Held.assign(datagram.begin(), datagram.end());
    Slot.Holding = true;
    ++Tally.Reordered;
  } else {
    // A failing send ends the run here, the datagram not counted.
    Out(Slot, datagram);
    if (Tally.SourcePort == 0) Tally.SourcePort = Slot.Client.LocalPort();
    if (Slot.GapOpen) {
      ++Tally.Gaps;
      Slot.GapOpen = false;
    }
    if (duplicate) {
      Out(Slot, datagram);
      ++Tally.Duplicated;
    }
    if (Slot.Holding) {
      Slot.Holding = false;
      Out(Slot, Slot.Held);
    }
  }

  const std::uint32_t sequence = exporter.DatagramSequence(Index);
  if (Tally.Datagrams == 0) Tally.FirstSequence = sequence;
  Tally.LastSequence = sequence;
  ++Tally.Datagrams;
  Tally.Records += records;
  if (Settings.CountRecords) {
    FRecordCounts.clear();
    exporter.DatagramRecordCounts(Index, FRecordCounts);
    for (const TRecordCounts& record : FRecordCounts) {
      Tally.Packets += record.Packets;
      Tally.Bytes += record.Bytes;
      const auto flow = static_cast<std::size_t>(record.Flow);
      if (flow >= FFlowTallies.size()) FFlowTallies.resize(flow + 1);
      ++FFlowTallies[flow].Records;
      FFlowTallies[flow].Bytes += record.Bytes;
    }
  }
}

}  // namespace vandrel
