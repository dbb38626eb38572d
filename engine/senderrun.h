// One run of the sender, as the window and vandrel-send start it.
//
// TSenderSettings is everything a sender needs to know about a run: where the datagrams go, how
// they are paced, and the extras of the command line. It is a plain value: built once at Start
// (from a simulation file's settings plus the command line's overrides), copied into the sender,
// and not changed while the run lasts. StartRun creates, configures and starts the sender that
// both front ends use; TakeCounters and StatisticsTexts read its counters the way both show
// them. All of this runs on the thread that owns the run (the window's, or vandrel-send's main
// thread); only the sender's counters are read across threads, with atomic operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/flowexport.h"
#include "flows/simfile.h"
#include "flows/simflow.h"

namespace vandrel {

class tflowsender;

struct TSenderSettings {
  std::string Host;              // collector: host name or dotted IPv4 address
  std::int32_t Port = 0;         // collector UDP port; its low 16 bits are used
  std::int32_t Interval = 10;    // the pacing number
  std::int32_t SpeedMode = 0;    // the pacing mode
  std::string BindAddress;       // local IPv4 address to send from; empty for any
  double RatePerSecond = 0;      // packets per second; 0 for the SpeedMode wait
  std::uint64_t MaxPackets = 0;  // above 0: the run ends by itself after this many packets
  // Above 0: the run ends by itself this many seconds after it starts; no packet whose time comes
  // at or after the end is sent.
  double MaxSeconds = 0;
  TExportSettings Export;        // the format and its settings
};

// What the command line may change. The first four replace the file's own settings (and so show
// in a printed setup); the others exist only for a run.
struct TSenderOverrides {
  std::optional<std::string> Collector;
  std::optional<std::int32_t> Port;
  std::optional<std::int32_t> Speed;
  std::optional<std::int32_t> SpeedMode;
  std::optional<std::string> BindAddress;
  std::optional<double> RatePerSecond;
  std::optional<std::uint64_t> MaxPackets;
  std::optional<TExportFormat> Format;        // the file's version key
  std::optional<std::int32_t> PatternPeriod;  // the file's patternperiod key, seconds above 0
  std::optional<std::uint32_t> DomainId;
  std::optional<std::size_t> MaxDatagram;
  std::optional<std::uint32_t> TemplatePackets;
  std::optional<std::uint32_t> TemplateSeconds;
};

// The export format a simulation file's version key stands for.
TExportFormat FormatOfVersion(std::int32_t Version);

// Settings with the overrides of the file's own keys applied.
TSimSettings WithOverrides(TSimSettings Settings, const TSenderOverrides& Overrides);

// The run that Settings and Overrides describe.
TSenderSettings MakeSenderSettings(const TSimSettings& Settings,
                                   const TSenderOverrides& Overrides = {});

// Why the enabled flows of FlowList cannot be sent in Format, or nothing when they can. A flow
// with an IPv6 source and an IPv4 destination (or the other way round) cannot be sent at all,
// and NetFlow v5 cannot carry IPv6 flows (IsIpv6Flow, engine/flowrecord.h); an address that is
// neither (invalid, a host name) counts as IPv4. The message names the first such flow in list
// order. Disabled flows are not looked at. Both front ends ask before they start a run.
std::optional<std::string> CheckFlowsForFormat(const TSimFlowList& FlowList, TExportFormat Format);

// Creates a sender for Settings that borrows FlowList (which must outlive it) and starts it.
std::unique_ptr<tflowsender> StartRun(const TSenderSettings& Settings, TSimFlowList& FlowList);

// One reading of a sender's counters: the packets since the run began, and the packets and flow
// records since the previous reading.
struct TSenderCounters {
  std::int64_t PacketsSent = 0;
  std::int64_t Packets = 0;
  std::int64_t Flows = 0;
};

// Reads the counters, taking and resetting the two per-interval ones.
TSenderCounters TakeCounters(tflowsender& Sender);

// The statistics lines: "<P> packets/second", "<F> flows/second", "<S> packets send".
struct TStatisticsTexts {
  std::string Packets;
  std::string Flows;
  std::string PacketsSent;
};
TStatisticsTexts StatisticsTexts(const TSenderCounters& Counters);

}  // namespace vandrel
