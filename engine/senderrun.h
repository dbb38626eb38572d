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
#include <span>
#include <string>
#include <vector>

#include "engine/flowexport.h"
#include "flows/simfile.h"
#include "flows/simflow.h"

namespace vandrel {

class tflowsender;

// Faults put into a run on purpose, as a lossy path or a rebooting router would. The three chances
// are drawn per datagram from a generator of their own, seeded with Seed, so that the records
// are the same with and without faults.
struct TSenderFaults {
  double Drop = 0;           // 0..1: a datagram is built and counted, but not sent
  double Duplicate = 0;      // 0..1: a datagram is sent twice
  double Reorder = 0;        // 0..1: a datagram is held back and sent after its exporter's next one
  double RebootSeconds = 0;  // above 0: every exporter restarts this often (TFlowExporter::Restart)
  bool TemplatesLate = false;  // v9, IPFIX: the first data go out before the first templates
  std::uint64_t Seed = 0;

  bool Any() const { return Drop > 0 || Duplicate > 0 || Reorder > 0; }
};

struct TSenderSettings {
  std::string Host;              // collector: host name or dotted IPv4 address
  std::int32_t Port = 0;         // collector UDP port; its low 16 bits are used
  std::int32_t Interval = 10;    // the pacing number
  std::int32_t SpeedMode = 0;    // the pacing mode
  std::string BindAddress;     // local IPv4 address to send from; empty for any
  // Exporters: each with its own socket, sequence numbers, uptime and ID (Export.DomainId + k),
  // taking turns pass by pass; exporter 0 is the single exporter of a run. Exporter k sends from
  // BindAddresses[k] when the list is not empty, else from BindAddress.
  std::int32_t Exporters = 1;
  std::vector<std::string> BindAddresses;
  // The exporters of this sender thread, when the run is split between several
  // (SplitBetweenThreads): the run's exporters FirstExporter, FirstExporter + ExporterStep, ...
  // below Exporters.
  std::int32_t FirstExporter = 0;
  std::int32_t ExporterStep = 1;
  TSenderFaults Faults;
  // Tally the packets and bytes of the records per exporter and per flow (the run report).
  bool CountRecords = false;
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
  std::optional<std::string> BindAddress;  // one address, a range or a prefix (ExpandBindAddresses)
  std::optional<std::int32_t> Exporters;
  TSenderFaults Faults;
  std::optional<double> RatePerSecond;
  std::optional<std::uint64_t> MaxPackets;
  std::optional<TExportFormat> Format;        // the file's version key
  std::optional<std::int32_t> PatternPeriod;  // the file's patternperiod key, seconds above 0
  std::optional<std::uint32_t> DomainId;
  std::optional<std::size_t> MaxDatagram;
  std::optional<std::uint32_t> TemplatePackets;
  std::optional<std::uint32_t> TemplateSeconds;
};

// What one exporter of a run did, gathered by the sender thread. Datagrams and records count every
// datagram built and taken to the send step, the dropped ones included (they take their place in
// the sequence); Packets and Bytes add up the records' counts (with CountRecords). A gap is a run
// of dropped datagrams followed by one that went out: the break in the sequence a collector sees.
struct TExporterTally {
  std::string Address;           // the local address it sends from; empty: the system's choice
  std::uint16_t SourcePort = 0;  // 0 until its first datagram went out
  std::uint32_t Id = 0;          // v5 engine ID, v9 source ID, IPFIX observation domain
  std::uint64_t Datagrams = 0;
  std::uint64_t Records = 0;
  std::uint64_t Packets = 0;
  std::uint64_t Bytes = 0;
  std::uint32_t FirstSequence = 0;  // of its first and last datagram, when Datagrams > 0
  std::uint32_t LastSequence = 0;
  std::uint64_t Dropped = 0;  // datagrams
  std::uint64_t DroppedRecords = 0;
  std::uint64_t Gaps = 0;
  std::uint64_t Duplicated = 0;
  std::uint64_t Reordered = 0;
  std::uint64_t Reboots = 0;
  std::uint64_t TemplatesLate = 0;  // datagrams whose data went out before their templates
};

// The records of one flow of the list, over all exporters (with CountRecords).
struct TFlowTally {
  std::uint64_t Records = 0;
  std::uint64_t Bytes = 0;
};

// The local addresses --bind names for Count exporters: one address (any text the resolver takes,
// used as it is), an IPv4 range "A-B" (A, A+1, ..., B) or an IPv4 prefix "A/L" (its addresses
// from the first, without the network and broadcast addresses below /31; A must be the prefix's
// first address). Exporter k takes the k-th; the list holds the first Count. Problem, when set,
// says why the text names no addresses or fewer than Count.
struct TBindAddresses {
  std::vector<std::string> Addresses;
  std::string Problem;
};
TBindAddresses ExpandBindAddresses(const std::string& Text, std::size_t Count);

// The export format a simulation file's version key stands for.
TExportFormat FormatOfVersion(std::int32_t Version);

// Settings with the overrides of the file's own keys applied.
TSimSettings WithOverrides(TSimSettings Settings, const TSenderOverrides& Overrides);

// The run that Settings and Overrides describe. A bind text that ExpandBindAddresses refuses
// fails with Exception; a front end checks it first.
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

// One reading of a sender's counters: the packets since the run began, the packets and flow
// records since the previous reading, and the packets a rate's schedule skipped since the run
// began (tflowsender::PacketsMissed).
struct TSenderCounters {
  std::int64_t PacketsSent = 0;
  std::int64_t Packets = 0;
  std::int64_t Flows = 0;
  std::int64_t PacketsMissed = 0;
};

// Reads the counters, taking and resetting the two per-interval ones.
TSenderCounters TakeCounters(tflowsender& Sender);
// The same over the sender threads of one run, added up.
TSenderCounters TakeCounters(std::span<const std::unique_ptr<tflowsender>> Senders);

// The settings of each sender thread of a run split between Threads of them (1 to
// Settings.Exporters): thread t has the run's exporters t, t + Threads, t + 2 Threads, ... (each
// exporter's datagrams stay in one thread, in order) and their share of RatePerSecond and
// MaxPackets (each exporter 1/Exporters of the rate; the packets dealt out to the exporters in
// turn), so that the threads' shares add up to the run's. A run of fewer MaxPackets than Threads
// has one thread per packet. One thread has Settings themselves.
std::vector<TSenderSettings> SplitBetweenThreads(const TSenderSettings& Settings, int Threads);

// The statistics lines: "<P> packets/second", "<F> flows/second", "<S> packets send", and
// "<M> packets missed" (empty while none were missed).
struct TStatisticsTexts {
  std::string Packets;
  std::string Flows;
  std::string PacketsSent;
  std::string PacketsMissed;
};
TStatisticsTexts StatisticsTexts(const TSenderCounters& Counters);

}  // namespace vandrel
