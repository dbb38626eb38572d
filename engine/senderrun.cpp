#include "engine/senderrun.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/ipv4text.h"
#include "engine/tflowsender.h"
#include "flows/setupcheck.h"
#include "values/errors.h"

namespace vandrel {

namespace {

// The IPv4 addresses a range or a prefix names: Size of them from First on, or why the text names
// none (Problem).
struct TAddressBlock {
  // 64 bits, because a /0 prefix or the full range names 2^32 addresses, a count that would wrap
  // to 0 in 32 bits.
  std::uint64_t First = 0;
  std::uint64_t Size = 0;
  std::string Problem;
};

// The prefix Left/Length (Left: the text before the slash, when it is an address).
TAddressBlock PrefixBlock(std::optional<std::uint32_t> Left, std::string_view Length) {
  // 33 is no valid length, so a parse that stores nothing cannot pass for one; from_chars leaves
  // its target unchanged on failure.
  unsigned bits = 33;
  const auto [end, error] = std::from_chars(Length.data(), Length.data() + Length.size(), bits);
  // The end pointer must reach the end of the text, which refuses trailing characters as in "24x".
  if (!Left || error != std::errc() || end != Length.data() + Length.size() || bits > 32 ||
      Length.empty() || Length.front() == '+') {
    return {0, 0, "not an IPv4 prefix such as 127.0.1.0/24"};
  }
  // The shift is done in 64 bits: for /0 it is by 32, which a 32-bit value does not allow.
  const std::uint64_t size = std::uint64_t{1} << (32 - bits);
  if (*Left % size != 0) {
    return {0, 0,
            "not the first address of its prefix (" +
                DottedIpv4(*Left & ~static_cast<std::uint32_t>(size - 1)) + "/" +
                std::to_string(bits) + ")"};
  }
  // Below /31 the first and the last address of a prefix are its network and broadcast.
  if (bits < 31) return {std::uint64_t{*Left} + 1, size - 2, {}};
  // A /31 gives both of its addresses and a /32 its single one; a /24 took the branch above and
  // gives 254, starting at .1.
  return {*Left, size, {}};
}

// The range Left-Right.
TAddressBlock RangeBlock(std::uint32_t Left, std::string_view Right) {
  const std::optional<std::uint32_t> right = ParseDottedIpv4(Right);
  if (!right) return {0, 0, "not an IPv4 range such as 127.0.0.2-127.0.0.101"};
  if (*right < Left) return {0, 0, "the range ends before it starts"};
  return {Left, std::uint64_t{*right} - Left + 1, {}};
}

}  // namespace

TBindAddresses ExpandBindAddresses(const std::string& Text, std::size_t Count) {
  TBindAddresses result;
  // Each refusal goes through here before an address is added, so a result with a Problem has an
  // empty list.
  const auto problem = [&](const std::string& why) {
    result.Problem = "--bind " + Text + ": " + why;
    return result;
  };
  const auto dash = Text.find('-');
  const auto slash = Text.find('/');
  // When neither sign is found both positions are npos, the largest value, and substr then takes
  // the whole text.
  const std::optional<std::uint32_t> left =
      ParseDottedIpv4(std::string_view(Text).substr(0, std::min(dash, slash)));
  TAddressBlock block;
  if (slash != std::string::npos) {
    block = PrefixBlock(left, std::string_view(Text).substr(slash + 1));
  } else if (dash != std::string::npos && left) {
    // A dash makes a range only after a valid IPv4 address; a name such as my-host leaves left
    // empty and is kept as a host name below.
    block = RangeBlock(*left, std::string_view(Text).substr(dash + 1));
  } else {
    // One address, or a host name (which may hold a dash): the resolver has the last word.
    if (Text.empty()) return problem("no address");
    if (Count > 1) {
      return problem("one address for " + std::to_string(Count) +
                     " exporters; give a range or a prefix with an address for each");
    }
    result.Addresses.push_back(Text);
    return result;
  }
  if (!block.Problem.empty()) return problem(block.Problem);
  // Checked before the list is filled: the loop below relies on Size being at least Count to stay
  // inside the block and within 32 bits. Spare addresses are not an error.
  if (block.Size < Count) {
    return problem(std::to_string(block.Size) + (block.Size == 1 ? " address" : " addresses") +
                   " for " + std::to_string(Count) + " exporters");
  }
  for (std::size_t k = 0; k < Count; ++k) {
    result.Addresses.push_back(DottedIpv4(static_cast<std::uint32_t>(block.First + k)));
  }
  return result;
}

// Works on its own copy, so the caller's settings stay as the file gave them. The format is stored
// as the file's version number, which RunSettingsOf turns back with FormatOfVersion.
TSimSettings WithOverrides(TSimSettings Settings, const TSenderOverrides& Overrides) {
  if (Overrides.Collector) Settings.Collector = *Overrides.Collector;
  if (Overrides.Port) Settings.CollectorPort = *Overrides.Port;
  if (Overrides.Speed) Settings.Speed = *Overrides.Speed;
  if (Overrides.SpeedMode) Settings.SpeedMode = *Overrides.SpeedMode;
  if (Overrides.Format) Settings.Version = FormatInfo(*Overrides.Format).FileVersion;
  if (Overrides.PatternPeriod) Settings.PatternPeriod = *Overrides.PatternPeriod;
  if (Overrides.SamplingRate) Settings.SamplingRate = *Overrides.SamplingRate;
  // Interval is written as an empty sampler text, not as a word of its own.
  if (Overrides.Sampler) {
    Settings.Exporter.Sampler = *Overrides.Sampler == TSamplerFields::Interval
                                    ? std::string()
                                    : std::string(SamplerWord(*Overrides.Sampler));
  }
  return Settings;
}

TSenderSettings MakeSenderSettings(const TSimSettings& Settings,
                                   const TSenderOverrides& Overrides) {
  TBindAddresses bind;
  if (Overrides.BindAddress) {
    // The expansion needs the exporter count before the run's settings exist, so the default is
    // taken from a fresh TSenderSettings, the same one RunSettingsOf falls back to.
    const std::int32_t exporters = Overrides.Exporters.value_or(TSenderSettings{}.Exporters);
    bind = ExpandBindAddresses(*Overrides.BindAddress, static_cast<std::size_t>(exporters));
  }
  return RunSettingsOf(WithOverrides(Settings, Overrides), Overrides, bind);
}

TSenderSettings RunSettingsOf(const TSimSettings& Applied, const TSenderOverrides& Overrides,
                              const TBindAddresses& Bind) {
  TSenderSettings run;
  run.Host = Applied.Collector;
  run.Port = Applied.CollectorPort;
  run.Interval = Applied.Speed;
  run.SpeedMode = Applied.SpeedMode;
  if (Overrides.Exporters) run.Exporters = *Overrides.Exporters;
  if (Overrides.BindAddress) {
    if (!Bind.Problem.empty()) throw Exception(Bind.Problem);
    if (Bind.Addresses.empty())
      throw Exception("--bind " + *Overrides.BindAddress + ": no address");
    // One exporter from one address runs as it always did.
    if (run.Exporters == 1 && Bind.Addresses.front() == *Overrides.BindAddress) {
      run.BindAddress = *Overrides.BindAddress;
    } else {
      run.BindAddresses = Bind.Addresses;
    }
  }
  run.Faults = Overrides.Faults;
  run.MoreHosts = Overrides.MoreCollectors;
  if (Overrides.Spread) run.Spread = *Overrides.Spread;
  if (Overrides.TemplatesTo) run.TemplatesTo = *Overrides.TemplatesTo;
  run.OptionsApart = Overrides.OptionsApart;
  if (Overrides.Transport) run.Transport = *Overrides.Transport;
  if (Overrides.RatePerSecond) run.RatePerSecond = *Overrides.RatePerSecond;
  if (Overrides.Burst) run.Burst = *Overrides.Burst;
  if (Overrides.MaxPackets) run.MaxPackets = *Overrides.MaxPackets;
  run.Export.Format = FormatOfVersion(Applied.Version);
  run.Export.PatternPeriod = PatternPeriod(Applied.PatternPeriod);
  if (Overrides.DomainId) run.Export.DomainId = *Overrides.DomainId;
  if (Overrides.MaxDatagram) run.Export.MaxDatagram = *Overrides.MaxDatagram;
  if (Overrides.TemplatePackets) run.Export.TemplatePackets = *Overrides.TemplatePackets;
  if (Overrides.TemplateSeconds) run.Export.TemplateSeconds = *Overrides.TemplateSeconds;
  if (Overrides.RecordsPerSet) run.Export.RecordsPerSet = *Overrides.RecordsPerSet;
  if (Overrides.SetsPerMessage) run.Export.SetsPerMessage = *Overrides.SetsPerMessage;
  if (const auto problem = CheckSamplingRate(Applied.SamplingRate, "samplingrate")) {
    throw Exception(*problem);
  }
  run.Export.SamplingRate = static_cast<std::uint32_t>(Applied.SamplingRate);
  if (const auto problem = ExporterOptionsOf(Applied.Exporter, run.Export.Options)) {
    throw Exception(*problem);
  }
  if (Overrides.CounterSeconds) run.Export.CounterSeconds = *Overrides.CounterSeconds;
  if (Overrides.Agent) run.Agent = *Overrides.Agent;
  run.Export.SflowExpanded = Overrides.SflowExpanded;
  return run;
}

std::optional<std::string> CheckFlowsForFormat(const TSimFlowList& FlowList,
                                               TExportFormat Format) {
  for (int i = 0; i < FlowList.Count(); ++i) {
    const TSimFlow& flow = FlowList.Flows(i);
    if (!flow.Enabled) continue;
    const bool source6 = flow.SourceIp.IsIpv6();
    const bool dest6 = flow.DestIp.IsIpv6();
    if (source6 != dest6) {
      return "The flow \"" + flow.Name +
             "\" has an IPv4 and an IPv6 address: its source and destination must both be IPv4 "
             "or both be IPv6.";
    }
    if (source6 && Format == efNetFlowV5) {
      return "The flow \"" + flow.Name +
             "\" has IPv6 addresses, which NetFlow v5 cannot carry: choose NetFlow v9 or IPFIX.";
    }
    if (flow.More && Format == efNetFlowV9 && !flow.More->Enterprise.empty()) {
      const TEnterpriseField& element = flow.More->Enterprise.front();
      return "The flow \"" + flow.Name + "\" has the enterprise element e" +
             std::to_string(element.Pen) + "." + std::to_string(element.Id) +
             ", which NetFlow v9 cannot carry: its templates have no enterprise numbers; choose "
             "IPFIX.";
    }
    if (flow.More && Format == efNetFlowV5) {
      for (const TFlowField field : {ffInput, ffOutput, ffSourceAs, ffDestAs}) {
        if (flow.More->Has(field) && flow.More->Number(field) > 65535) {
          return "The flow \"" + flow.Name + "\" has " + std::string(FlowFieldKeys[field]) + "=" +
                 std::to_string(flow.More->Number(field)) +
                 ", which NetFlow v5 cannot carry: its records hold interface indexes and AS "
                 "numbers in 16 bits (0 to 65535); choose NetFlow v9 or IPFIX.";
        }
      }
    }
  }
  return std::nullopt;
}

// Works in three steps whose order matters: configure all senders, start all threads behind a
// closed gate, then open it. A thread that cannot be created is recorded in FStartFailure and not
// thrown, so the object exists and callers learn of it from Finished and FailureMessage.
TSenderRun::TSenderRun(const TSenderSettings& Settings, TSimFlowList& FlowList, int Threads,
                       TClock* Clock, const TTransportMaker& MakeTransport)
    : FExporters(std::max<std::size_t>(ExportersOfShare(Settings), 1)) {
  for (const TSenderSettings& thread : SplitBetweenThreads(Settings, Threads)) {
    auto sender = std::make_unique<tflowsender>(true);
    sender->Configure(thread, &FlowList);
    sender->Clock = Clock;
    sender->MakeTransport = MakeTransport;
    FSenders.push_back(std::move(sender));
  }
  // Every thread is created before any of them sends: one the system will not create (its limit
  // on threads, or memory) fails the run before anything went out, and the threads made before
  // it end without sending. Asking the system beforehand would not do: its limits count the
  // user's threads in every process, and do not hold for root.
  std::promise<void> gate;
  // Shared, because each sender waits on its own copy. The copies also keep the state alive after
  // the promise goes out of scope with the constructor.
  const std::shared_future<void> opened = gate.get_future().share();
  // Set before the Start loop, so that no running thread can see its gate missing or half written.
  for (const auto& sender : FSenders) sender->StartGate = opened;
  for (std::size_t t = 0; t < FSenders.size(); ++t) {
    try {
      FSenders[t]->Start();
    } catch (const std::system_error& e) {
      FStartFailure = "Cannot start sender thread " + std::to_string(t + 1) + " of " +
                      std::to_string(FSenders.size()) + ": " + e.code().message() +
                      " (the system's limit on threads, ulimit -u, or its memory)";
      // The stop request must be in place before the gate opens, so that threads already waiting
      // find it when they wake and send nothing.
      for (const auto& sender : FSenders) sender->Terminate();
      break;
    }
  }
  // Reached after a failed start too: without it the threads already waiting would stay blocked
  // and WaitFor would not return.
  gate.set_value();
}

// Stopping comes before joining, since a run without a packet limit would not end by itself and
// the join would block.
TSenderRun::~TSenderRun() {
  Terminate();
  WaitFor();
}

void TSenderRun::Terminate() {
  // All threads are asked before WaitFor joins the first, so they wind down side by side and not
  // one after another.
  for (const auto& sender : FSenders) sender->Terminate();
}

void TSenderRun::WaitFor() {
  for (const auto& sender : FSenders) sender->WaitFor();
}

// True after a failure does not mean that all threads have ended: others may still be sending.
// Call Terminate and WaitFor before reading the tallies.
bool TSenderRun::Finished() const {
  if (!FStartFailure.empty()) return true;
  bool all = true;
  for (const auto& sender : FSenders) {
    if (!sender->Finished()) {
      // The loop goes on past a running thread, because a later one may have failed, which ends
      // the run at once.
      all = false;
    } else if (!sender->FailureMessage().empty()) {
      return true;
    }
  }
  return all;
}

std::string TSenderRun::FailureMessage() const {
  if (!FStartFailure.empty()) return FStartFailure;
  for (const auto& sender : FSenders) {
    std::string failure = sender->FailureMessage();
    if (!failure.empty()) return failure;
  }
  return {};
}

// The threads are read one after another while they may still be sending, so the sum is not a
// snapshot of a single instant.
TSenderTotals TSenderRun::Totals() const {
  TSenderTotals total;
  for (const auto& sender : FSenders) total += sender->Totals();
  return total;
}

// Undoes the round-robin split. With 5 exporters on 2 threads, exporter 3 is slot 1 of thread 1.
std::vector<TExporterTally> TSenderRun::ExporterTallies() const {
  if (FSenders.size() == 1) return FSenders.front()->ExporterTallies();
  std::vector<TExporterTally> tallies(FExporters);
  for (std::size_t k = 0; k < FExporters; ++k) {
    // Uses the number of senders made, not the number asked for: SplitBetweenThreads may have made
    // fewer when the packet limit is small.
    const TExporterPlace place = PlaceOfExporter(k, FSenders.size());
    const std::vector<TExporterTally>& own = FSenders[place.Thread]->ExporterTallies();
    // A thread that ended early may hold fewer tallies than its share; the exporters it lacks keep
    // an empty tally.
    if (place.Slot < own.size()) tallies[k] = own[place.Slot];
  }
  return tallies;
}

std::vector<TExporterTally> TSenderRun::LiveTallies() const {
  std::vector<TExporterTally> tallies(FExporters);
  for (std::size_t k = 0; k < FExporters; ++k) {
    const TExporterPlace place = PlaceOfExporter(k, FSenders.size());
    tallies[k] = FSenders[place.Thread]->LiveTally(place.Slot);
  }
  return tallies;
}

std::vector<TFlowTally> TSenderRun::FlowTallies() const {
  std::vector<TFlowTally> total;
  for (const auto& sender : FSenders) {
    const std::vector<TFlowTally>& own = sender->FlowTallies();
    // The senders share one flow list, so index i is the same flow in each. The total grows to the
    // longest list, as a thread may report fewer flows.
    if (total.size() < own.size()) total.resize(own.size());
    for (std::size_t i = 0; i < own.size(); ++i) {
      total[i].Records += own[i].Records;
      total[i].Bytes += own[i].Bytes;
    }
  }
  return total;
}

// A thread that could not be started still gives a run object here; check Finished and
// FailureMessage, not for null.
std::unique_ptr<TSenderRun> StartRun(const TSenderSettings& Settings, TSimFlowList& FlowList,
                                     int Threads) {
  return std::make_unique<TSenderRun>(Settings, FlowList, Threads);
}

// Packets and Flows are plain differences, not divided by elapsed time: totals of 1000 and then
// 1500 give 500. They are per-second figures, as StatisticsTexts labels them, when readings are
// one second apart.
TSenderCounters TRateReader::Read(const TSenderTotals& Now) {
  TSenderCounters counters;
  counters.PacketsSent = Now.Packets;
  counters.Packets = Now.Packets - FLast.Packets;
  counters.Flows = Now.Flows - FLast.Flows;
  counters.PacketsMissed = Now.PacketsMissed;
  counters.PacketsNotSent = Now.PacketsNotSent;
  // Must follow the subtractions, which need the previous totals.
  FLast = Now;
  return counters;
}

// Exporter 7 on 3 threads is thread 1, slot 2. ExporterOfPlace is the inverse, 1 + 2 * 3 = 7, and
// a change to one needs the same change to the other. Zero threads count as one, which avoids a
// division by zero.
TExporterPlace PlaceOfExporter(std::size_t Exporter, std::size_t Threads) {
  Threads = std::max<std::size_t>(Threads, 1);
  return {Exporter % Threads, Exporter / Threads};
}

std::size_t ExporterOfPlace(const TExporterPlace& Place, std::size_t Threads) {
  return Place.Thread + Place.Slot * std::max<std::size_t>(Threads, 1);
}

// Counts the numbers Thread, Thread + Threads and so on below Exporters, by a division rounded up:
// 10 exporters on 4 threads give 3, 3, 2 and 2.
std::size_t ExportersOfThread(std::size_t Exporters, std::size_t Thread, std::size_t Threads) {
  Threads = std::max<std::size_t>(Threads, 1);
  // The comparison also guards the unsigned subtraction, which would wrap for a thread past the
  // last exporter.
  return Thread < Exporters ? (Exporters - Thread + Threads - 1) / Threads : 0;
}

// A share has the same shape as a thread's part, with FirstExporter as the thread and ExporterStep
// as the thread count; 0 and 1 give the whole run.
std::size_t ExportersOfShare(const TSenderSettings& Settings) {
  return ExportersOfThread(static_cast<std::size_t>(std::max(Settings.Exporters, 1)),
                           static_cast<std::size_t>(std::max(Settings.FirstExporter, 0)),
                           static_cast<std::size_t>(std::max(Settings.ExporterStep, 1)));
}

// Expects a run not yet split, since it overwrites FirstExporter and ExporterStep. Exporters stays
// the run's full count, as ExportersOfShare needs it as the upper bound.
TSenderSettings ShardOf(const TSenderSettings& Run, int Shard, int Shards) {
  TSenderSettings shard = Run;
  const auto shards = static_cast<std::uint64_t>(std::max(Shards, 1));
  const auto index = static_cast<std::uint64_t>(std::max(Shard, 0));
  shard.FirstExporter = static_cast<std::int32_t>(index);
  shard.ExporterStep = static_cast<std::int32_t>(shards);
  const auto exporters = static_cast<std::uint64_t>(std::max(Run.Exporters, 1));
  const std::uint64_t own = ExportersOfThread(exporters, index, shards);
  shard.RatePerSecond = Run.RatePerSecond * static_cast<double>(own) / static_cast<double>(exporters);
  // With 10 exporters, 23 packets and 3 shards, each exporter has 2 packets and the first 3 one
  // more. The shards own 4, 3 and 3 exporters and get 9, 7 and 7 packets, 23 in all. Without a
  // limit the 0 is kept.
  if (Run.MaxPackets > 0) {
    // The packets dealt out to the run's exporters in turn: the first `rest` have one more.
    shard.MaxPackets = own * (Run.MaxPackets / exporters) +
                       ExportersOfThread(Run.MaxPackets % exporters, index, shards);
  }
  return shard;
}

std::vector<TSenderSettings> SplitBetweenThreads(const TSenderSettings& Settings, int Threads) {
  auto threads = static_cast<std::uint64_t>(std::max(Threads, 1));
  // Keeps a thread from getting a share of 0 packets, which would mean no limit. This also relies
  // on Threads not exceeding the exporters of this share.
  if (Settings.MaxPackets > 0) threads = std::min(threads, Settings.MaxPackets);
  if (threads == 1) return {Settings};
  // Shares by exporter, so that every exporter sends about as much as with one thread: each has
  // its part of the rate, and the packets are dealt out to the exporters in turn.
  const std::uint64_t exporters = std::max<std::uint64_t>(ExportersOfShare(Settings), 1);
  const auto first = static_cast<std::uint64_t>(std::max(Settings.FirstExporter, 0));
  const auto step = static_cast<std::uint64_t>(std::max(Settings.ExporterStep, 1));
  const std::uint64_t perExporter = Settings.MaxPackets / exporters;
  const std::uint64_t rest = Settings.MaxPackets % exporters;
  std::vector<TSenderSettings> split;
  for (std::uint64_t t = 0; t < threads; ++t) {
    TSenderSettings thread = Settings;
    // The t-th of every `threads` exporters of this sender's own.
    thread.FirstExporter = static_cast<std::int32_t>(first + step * t);
    thread.ExporterStep = static_cast<std::int32_t>(step * threads);
    // With 5 exporters, 12 packets and 2 threads, each exporter has 2 packets and 2 are left over.
    // Thread 0 owns 3 exporters and gets 6 + 1, thread 1 owns 2 and gets 4 + 1. The rate is shared
    // 3 to 2.
    const std::uint64_t own = ExportersOfThread(exporters, t, threads);
    thread.RatePerSecond =
        Settings.RatePerSecond * static_cast<double>(own) / static_cast<double>(exporters);
    if (Settings.MaxPackets > 0) {
      // The first `rest` exporters have one packet more.
      thread.MaxPackets = own * perExporter + ExportersOfThread(rest, t, threads);
    }
    split.push_back(std::move(thread));
  }
  return split;
}

// The values follow the field order of TStatisticsTexts, because the braces fill it by position;
// reordering the struct would swap texts without a compile error.
TStatisticsTexts StatisticsTexts(const TSenderCounters& Counters) {
  return {std::to_string(Counters.Packets) + " packets/second",
          std::to_string(Counters.Flows) + " flows/second",
          std::to_string(Counters.PacketsSent) + " packets send",
          Counters.PacketsMissed != 0 ? std::to_string(Counters.PacketsMissed) + " packets missed"
                                      : std::string(),
          Counters.PacketsNotSent != 0
              ? std::to_string(Counters.PacketsNotSent) + " packets not sent"
              : std::string()};
}

}  // namespace vandrel
