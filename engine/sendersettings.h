// The settings of one sender thread and what it reports back: plain values.
//
// TSenderSettings is everything a sender needs to know about a run: where the datagrams go, how
// they are paced, and the extras of the command line. It is built once at Start (from a
// simulation file's settings plus the command line's overrides, engine/senderrun.h), copied into
// the sender, and not changed while the run lasts. TExporterTally and TFlowTally are what the
// sender thread gathers; TSenderCounters is one reading of its counters. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/flowexport.h"
#include "engine/transport.h"

namespace vandrel {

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
  // v9, IPFIX: the exporters share one domain ID (Export.DomainId: two routers configured alike,
  // from one address and other source ports), and the odd ones announce another layout of
  // templates 256 and 257 (TExportSettings::OtherLayout).
  bool TemplateClash = false;
  // v9, IPFIX, with RebootSeconds: every reboot switches the exporter's layout of 256 and 257
  // (the one it had, and the other): a template ID reused with another layout after a reboot.
  bool RebootNewLayout = false;

  bool Any() const { return Drop > 0 || Duplicate > 0 || Reorder > 0; }
};

// How the datagrams reach the collector: UDP (every format), or one TCP connection per exporter
// (IPFIX; engine/tcptransport.h).
enum class TTransportKind : std::uint8_t { Udp, Tcp };
// "udp", "tcp": the command line's words and the report's.
inline const char* TransportWord(TTransportKind Kind) {
  return Kind == TTransportKind::Tcp ? "tcp" : "udp";
}

struct TSenderSettings {
  std::string Host;              // collector: host name or dotted IPv4 address
  std::int32_t Port = 0;         // collector UDP (or TCP) port; its low 16 bits are used
  TTransportKind Transport = TTransportKind::Udp;  // without a MakeTransport of the sender's
  std::int32_t Interval = 10;    // the pacing number
  std::int32_t SpeedMode = 0;    // the pacing mode
  std::string BindAddress;     // local IPv4 address to send from; empty for any
  // Exporters: each with its own socket, sequence numbers, uptime and ID (Export.DomainId + k),
  // taking turns pass by pass; exporter 0 is the single exporter of a run. Exporter k sends from
  // BindAddresses[k] when the list is not empty, else from BindAddress.
  std::int32_t Exporters = 1;
  std::vector<std::string> BindAddresses;
  // Several collectors: Host and these, all at Port, over UDP, the datagrams spread over them and
  // the templates sent to all or the first alone (engine/clustertransport.h). With OptionsApart
  // (v9, IPFIX) every exporter sends its options templates and data from a second socket of its
  // own, from another local port than its flows'.
  std::vector<std::string> MoreHosts;
  TSpread Spread = TSpread::Datagram;
  TTemplatesTo TemplatesTo = TTemplatesTo::All;
  bool OptionsApart = false;
  // The exporters of this sender (or this process, a shard of a run split between processes:
  // ShardOf), when the run is split between several (SplitBetweenThreads): the run's exporters
  // FirstExporter, FirstExporter + ExporterStep, ... below Exporters.
  std::int32_t FirstExporter = 0;
  std::int32_t ExporterStep = 1;
  // When set, exporter k draws its records from a generator of its own seeded with
  // ExporterSeed(RecordSeed, k) (values/randomsource.h): the same records whichever thread or
  // process sends it and whichever other exporters run. Else all draw from the process-wide source.
  std::optional<std::uint64_t> RecordSeed;
  TSenderFaults Faults;
  // Tally the packets and bytes of the records per exporter and per flow (the run report).
  bool CountRecords = false;
  double RatePerSecond = 0;      // packets per second; 0 for the SpeedMode wait
  std::uint64_t MaxPackets = 0;  // above 0: the run ends by itself after this many packets
  // Above 0: the run ends by itself this many seconds after it starts; no packet whose time comes
  // at or after the end is sent.
  double MaxSeconds = 0;
  // With a rate: every datagram waits for its own time (TPacing::EachOnTime), as a file output on
  // a virtual clock needs for its stamps.
  bool EachOnTime = false;
  std::uint32_t Burst = 0;  // with a rate: datagrams a wake-up sends at least (TPacing::Burst)
  TExportSettings Export;        // the format and its settings
  // sFlow: every exporter's agent address (an IPv4 or IPv6 address); empty: each exporter's bind
  // address when that is one, else Export.AgentAddress (127.0.0.1).
  std::string Agent;
};

// What one exporter of a run did, gathered by the sender thread. Datagrams and records count every
// datagram built and taken to the send step, the dropped ones included (they take their place in
// the sequence); Packets and Bytes add up the records' counts (with CountRecords). A gap is a run
// of dropped datagrams followed by one that went out: the break in the sequence a collector sees.
struct TExporterTally {
  std::string Address;           // the local address it sends from; empty: the system's choice
  std::uint16_t SourcePort = 0;  // 0 until its first datagram went out
  std::uint32_t Id = 0;          // v5 engine ID, v9 source ID, IPFIX observation domain
  // The datagrams built and their data records, each counted once whatever the faults did to it
  // (dropped ones included), once its fate was settled.
  std::uint64_t Datagrams = 0;
  std::uint64_t Records = 0;
  // What the transport took, as a collector would count it: a duplicate twice, a dropped datagram
  // not at all, a held-back one when it went out, one whose send failed not at all.
  std::uint64_t DatagramsSent = 0;
  std::uint64_t RecordsSent = 0;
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
  // sFlow: the counter samples of its datagrams (counted as Datagrams are), and what collectors
  // make of its flow samples (Records): the sampling rate times the samples, and the sampling
  // rate times their frame lengths added up.
  std::uint64_t CounterSamples = 0;
  std::uint64_t SampledPackets = 0;
  std::uint64_t SampledBytes = 0;
  // Over a connection (TCP): connections opened, attempts that failed, connections lost, why the
  // latest attempt failed or connection ended, and the datagrams (with their records) given up
  // while there was no connection: counted in Datagrams and Records, not in the ..Sent ones.
  std::uint64_t Connects = 0;
  std::uint64_t ConnectFailures = 0;
  std::uint64_t ConnectionsLost = 0;
  std::string LastConnectFailure;
  std::uint64_t NotSent = 0;
  std::uint64_t NotSentRecords = 0;
  // Several collectors (MoreHosts): what each was sent, in their order (empty for one); with
  // OptionsApart, the local port the options left from (0 until they did).
  std::vector<TCollectorCount> ToCollectors;
  std::uint16_t OptionsPort = 0;
};

// The records of one flow of the list, over all exporters (with CountRecords).
struct TFlowTally {
  std::uint64_t Records = 0;
  std::uint64_t Bytes = 0;
};

// The rule of a run split between Threads sender threads: the run's exporter k runs on thread
// k mod Threads, as that thread's exporter number k / Threads (its slot); thread t has the
// exporters t, t + Threads, t + 2 Threads, ... below Exporters. Threads of 0 count as 1.
struct TExporterPlace {
  std::size_t Thread = 0;
  std::size_t Slot = 0;
};
TExporterPlace PlaceOfExporter(std::size_t Exporter, std::size_t Threads);
std::size_t ExporterOfPlace(const TExporterPlace& Place, std::size_t Threads);
std::size_t ExportersOfThread(std::size_t Exporters, std::size_t Thread, std::size_t Threads);

// The counters of a run at one moment, each grown from 0 at its start: datagrams that left
// (packets), the flow records they carried, the datagrams a rate's schedule skipped, and those of
// the packets that a transport over a connection gave up while it had none.
struct TSenderTotals {
  std::int64_t Packets = 0;
  std::int64_t Flows = 0;
  std::int64_t PacketsMissed = 0;
  std::int64_t PacketsNotSent = 0;

  TSenderTotals& operator+=(const TSenderTotals& Other) {
    Packets += Other.Packets;
    Flows += Other.Flows;
    PacketsMissed += Other.PacketsMissed;
    PacketsNotSent += Other.PacketsNotSent;
    return *this;
  }
};

}  // namespace vandrel
