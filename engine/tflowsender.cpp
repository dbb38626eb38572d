#include "engine/tflowsender.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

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

  std::int64_t pass = 0;
  for (;;) {
    ++pass;
    if (Settings.RatePerSecond > 0) {
      if (!WaitForSchedule()) break;
    } else {
      Pace(pass);
      if (PastEnd()) break;
    }
    const std::size_t k =
        static_cast<std::size_t>((pass - 1) % static_cast<std::int64_t>(FSlots.size()));
    SendPass(*FSlots[k], FTallies[k]);
    if (FTerminated) break;
    if (Settings.MaxPackets > 0 && FDatagramsSent >= Settings.MaxPackets) break;
  }
  SendHeldDatagrams();
}

void tflowsender::CreateExporters(Clock::time_point RunStart) {
  const std::size_t count = static_cast<std::size_t>(std::max(Settings.Exporters, 1));
  FSlots.clear();
  FTallies.assign(count, TExporterTally{});
  FFlowTallies.clear();
  FFaultRandom = TRandomState::Seeded(Settings.Faults.Seed ^ FaultSeedSalt);
  for (std::size_t k = 0; k < count; ++k) {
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
    TExporterTally& tally = FTallies[k];
    tally.Address = bind;
    tally.Id = Settings.Export.Format == efNetFlowV5 ? exportSettings.DomainId & 0xFFu
                                                     : exportSettings.DomainId;
    FSlots.push_back(std::move(slot));
  }
}

void tflowsender::SendHeldDatagrams() {
  for (const auto& slot : FSlots) {
    if (!slot->Holding) continue;
    slot->Holding = false;
    slot->Client.Send(slot->Held);
  }
}

bool tflowsender::WaitForSchedule() {
  // The datagram numbered k in the schedule leaves (k - FScheduleIndex) / RatePerSecond seconds
  // after FScheduleStart, computed from the start rather than from the previous datagram so that
  // the rate does not drift.
  auto deadline = FScheduleStart + ScheduleOffset(static_cast<std::int64_t>(FDatagramsSent) -
                                                      static_cast<std::int64_t>(FScheduleIndex),
                                                  Settings.RatePerSecond);
  const auto now = Clock::now();
  if (now - deadline > MaxLag) {
    // Those due by now (and before the end), less those sent and the one about to leave now.
    std::uint64_t due =
        FScheduleIndex + ScheduledDatagrams(now - FScheduleStart, Settings.RatePerSecond);
    if (FEnd != Clock::time_point::max()) {
      due = std::min(due,
                     FScheduleIndex + ScheduledDatagrams(FEnd - FScheduleStart - Clock::duration(1),
                                                         Settings.RatePerSecond));
    }
    if (Settings.MaxPackets > 0) due = std::min(due, Settings.MaxPackets);
    const std::uint64_t leaving = now < FEnd ? FDatagramsSent + 1 : FDatagramsSent;
    if (due > leaving) PacketsMissed += static_cast<std::int64_t>(due - leaving);
    FScheduleStart = now;
    FScheduleIndex = FDatagramsSent;
    deadline = now;
  }
  if (deadline >= FEnd) return false;
  WaitUntil(deadline);
  return true;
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

void tflowsender::SendPass(TExporterSlot& Slot, TExporterTally& Tally) {
  TFlowExporter& Exporter = Slot.Exporter;
  const bool v5 = Settings.Export.Format == efNetFlowV5;
  if (Settings.Faults.RebootSeconds > 0 && Clock::now() >= Slot.NextReboot) {
    Exporter.Restart(ReadTickCount().Ticks);
    ++Tally.Reboots;
    // Every S seconds from the run's start; reboots missed by a slow exporter are not made up.
    const Clock::time_point now = Clock::now();
    const auto period = SecondsOffset(Settings.Faults.RebootSeconds);
    while (Slot.NextReboot <= now) Slot.NextReboot += period;
  }
  // A v5 packet is counted before it is built, so that one that fails still shows.
  if (v5 || FlowList == nullptr) {
    ++PacketsSent;
    ++PacketsCounter;
  }
  if (FlowList == nullptr) throw Exception("The sender has no flow list.");
  const std::size_t allowed = Settings.MaxPackets > 0
                                  ? static_cast<std::size_t>(Settings.MaxPackets - FDatagramsSent)
                                  : std::numeric_limits<std::size_t>::max();
  Exporter.BuildPass(*FlowList, ReadTickCount, allowed);
  Tally.TemplatesLate = Exporter.TemplatesWithheld();
  for (std::size_t i = 0; i < Exporter.DatagramCount(); ++i) {
    // A pass of several datagrams is paced and stopped datagram by datagram.
    if (i > 0) {
      if (FTerminated) return;
      if (Settings.RatePerSecond > 0 ? !WaitForSchedule() : PastEnd()) return;
    }
    if (!v5) {
      ++PacketsSent;
      ++PacketsCounter;
    }
    const std::uint32_t records = Exporter.DatagramRecords(i);
    FlowsCounter += records;
    const std::span<const std::uint8_t> datagram = Exporter.Datagram(i);
    if (v5 && records > MaxNetFlowV5Records) {
      throw ESocketError("Too many enabled flows for one packet: " + std::to_string(records) +
                         " records make a datagram of " + std::to_string(datagram.size()) +
                         " bytes, and one UDP datagram holds at most " +
                         std::to_string(MaxNetFlowV5Records) + " records (" +
                         std::to_string(MaxUdpPayload) + " bytes).");
    }
    SendDatagram(Slot, Tally, i);
    ++FDatagramsSent;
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
    const auto draw = [this] { return static_cast<double>(FFaultRandom.Next() >> 11) * 0x1.0p-53; };
    drop = draw() < faults.Drop;
    duplicate = draw() < faults.Duplicate;
    reorder = draw() < faults.Reorder;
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
    Slot.Client.Send(datagram);
    if (Tally.SourcePort == 0) Tally.SourcePort = Slot.Client.LocalPort();
    if (Slot.GapOpen) {
      ++Tally.Gaps;
      Slot.GapOpen = false;
    }
    if (duplicate) {
      Slot.Client.Send(datagram);
      ++Tally.Duplicated;
    }
    if (Slot.Holding) {
      Slot.Holding = false;
      Slot.Client.Send(Slot.Held);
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
