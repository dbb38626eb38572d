// The flow exporter: turns passes over the flow list into NetFlow v5, NetFlow v9 (RFC 3954),
// IPFIX (RFC 7011) or sFlow v5 datagrams (the sFlow encoder: engine/sflowexport.h).
//
// One TFlowExporter serves one run of one exporter. It holds the run's settings, its start on the
// steady clock (from which the size patterns measure t, engine/flowrecord.h), the state a
// format carries from one datagram to the next (sequence numbers, when the templates went out
// last) and a buffer of datagrams that it reuses from pass to pass. BuildPass takes the flow
// list's Lock, counts the enabled flows, reads the clock once, draws every record and writes the
// datagrams, and releases the Lock before it returns; the caller sends the datagrams afterwards.
// They stay valid until the next BuildPass. One thread at a time: the exporter has no lock of its
// own, and it draws from the process-wide random source.
//
// Every format carries, for every enabled flow in list order, the record DrawFlowRecord draws
// (engine/flowrecord.h): the same values in the same order, so that a seeded run yields the same
// flows in each format.
//
//   NetFlow v5  One datagram per pass, byte for byte the packet of AssembleNetFlowV5Packet
//               (engine/netflow.h) with flow_sequence = records of the earlier passes.
//               MaxDatagram and the template settings do not apply.
//   NetFlow v9  20-byte header: version 9, count = records in the datagram (template records and
//               data records), sysUptime = the clock's Ticks, unix_secs, sequence = datagrams
//               built before in this run, source ID = DomainId. Then the template FlowSet (ID 0)
//               when templates are due, then the data FlowSets (of 256 and 257, see below).
//               Each FlowSet is padded with zeros to a multiple of 4 octets, the padding
//               counted in its length.
//   IPFIX       16-byte header: version 10, length = the message's octets, export time = the
//               clock's UnixSecs, sequence = data records built before in this run (mod 2^32),
//               observation domain ID = DomainId. Then the template set (ID 2) when templates are
//               due, then the data sets (of 256 and 257, see below). No padding: every length
//               is exact.
//
// Template 256 carries IPv4 records, in this order: source and destination address (v9 types and
// IPFIX elements 8, 12), next hop (15), input and output interface (10, 14), packets (2), bytes
// (1), the flow's start and end (v9: FIRST_SWITCHED 22 and LAST_SWITCHED 21, host uptime in ms as
// v5's first and last; IPFIX: flowStartMilliseconds 152 and flowEndMilliseconds 153, wall clock in
// ms since 1970), source and destination port (7, 11), ICMP type and code (32: an ICMP record's
// destination port, where v5 carries them, and which v9 collectors read from this field alone;
// 0 for other protocols), TCP flags (6), protocol (4), ToS (5), source and destination AS (16, 17)
// and prefix lengths (9, 13). Interfaces and AS numbers take 2 octets in v9 (its default lengths)
// and 4 in IPFIX, packets and bytes 4 in v9 and 8 in IPFIX, TCP flags 1 octet in both (in IPFIX
// the reduced-size encoding of the unsigned16 element, RFC 7011 section 6.2: the flags a record
// carries fit, and pmacct reads the element only in that size): a v9 record takes 47 octets, an
// IPFIX record 71.
//
// Template 257 carries the records of IPv6 flows (IsIpv6Flow, engine/flowrecord.h): the fields of
// 256 with sourceIPv6Address 27, destinationIPv6Address 28, ipNextHopIPv6Address 62 (16 octets
// each), the IPv6 prefix lengths 29 and 30, and the ICMP type and code of protocol 58 (0 for
// others): IPFIX in icmpTypeCodeIPv6 139, v9 in ICMP_TYPE 32, the one field nfcapd reads for
// ICMPv6 too. A v9 record takes 83 octets, an IPFIX record 107. A template set
// announces 256 alone, or 256 and then 257 in a pass that has IPv6 records: a run of IPv4 flows
// alone sends exactly what it sent before IPv6 existed. A pass with IPv6 records also sends the
// templates whenever 257 has not gone out in the run yet.
//
// Records keep list order. Each run of consecutive records of one kind becomes one data set of
// its template; a record of the other kind closes the set and opens the next one. A datagram
// takes records while the set that would hold the next one, padded, ends within MaxDatagram.
//
// The packing shape (v9, IPFIX): with RecordsPerSet N a data set also closes after N records,
// the next record of the same kind opening a new set of its template; with SetsPerMessage M a
// datagram closes after M data sets of flow records (the template set and the options' sets do
// not count), the next record going into the next datagram. 0, the default of both, is no limit:
// a datagram fills up as described above, and a run sends exactly what it sent before the shape
// existed. MaxDatagram still bounds every datagram; the v9 count and the sequence numbers count
// records and datagrams as always, whatever the shape (a firewall's "8 sets of 1 record":
// RecordsPerSet 1, SetsPerMessage 8).
//
// A v9 or IPFIX pass fills datagrams of at most MaxDatagram octets in turn with as many records
// as fit, each datagram a complete message with its own header; a pass without enabled flows
// builds one datagram with the templates alone, so that every datagram holds at least one set.
// The templates go into the first datagram of the run, then into every datagram that starts
// TemplatePackets datagrams after the last one that carried them, or TemplateSeconds seconds (of
// the clock's Ticks) or more after it, whichever comes first; 0 turns that criterion off. With
// TemplatesLate, the first datagram that holds data records after a start (the run's or a
// Restart's) goes out without the templates, which then come in the next datagram.
//
// Exporter facts (Settings.Options, flows/exporterfacts.h): with a sampling interval or an
// interface table, every datagram that carries the templates carries after the template set the
// options templates and then their data records, one data set each, so that they are refreshed on
// the templates' schedule. Without them a run sends exactly what it sent before they existed.
//   NetFlow v9  Options template FlowSet (ID 1). Template 258, scope System (1, 4 octets: the
//               source ID), announces the sampler as SAMPLING_INTERVAL (34, 4), as 34 and
//               SAMPLING_ALGORITHM (35, 1), or as FLOW_SAMPLER_ID (48, 2; always 1),
//               FLOW_SAMPLER_MODE (49, 1) and FLOW_SAMPLER_RANDOM_INTERVAL (50, 4), as
//               Options.Sampler says. Template 259, scope Interface (2, 4 octets: the ifIndex),
//               carries IF_NAME (82) and IF_DESC (83) as fixed-length fields as long as the
//               longest name and description of the table (at least 1 octet), each value
//               padded with zeros. The header's count counts options templates and their data
//               records as records.
//   IPFIX       Options template set (ID 3). Template 258, scoped by meteringProcessId (143, 4
//               octets: the observation domain ID), carries samplingPacketInterval (305) = 1 and
//               samplingPacketSpace (306) = interval - 1: systematic count-based sampling of one
//               packet in the interval (the algorithm is not announced). Template 259, scoped by
//               ingressInterface (10, 4), carries interfaceName (82) and interfaceDescription
//               (83) as variable-length strings (RFC 7011 section 7: 1 length octet below 255,
//               else 255 and 2 length octets). Options data records count in the sequence
//               number, as every data record does.
// The datagrams must leave room for one flow record besides: MinDatagramSize plus
// OptionsSize(Settings).
//
// Templates of their own (flows/flowfields.h): a flow whose more fields name one that 256 and
// 257 lack (BGP next hop, VLANs, MPLS label, direction, application ID, its NAT profile) or, in
// v9, an interface index or AS number above 65535, sends its records with a template of its own,
// one per distinct layout in the run (the set of such fields and the family), numbered from 260
// up in the order the layouts first appear in a pass. Such a template holds the fields of 256
// (or 257) in their order, interfaces and AS numbers in 4 octets in v9 too, and then, in this
// order, those of the flow's fields: BGP next hop (v9 BGP_IPV4_NEXT_HOP 18 / IPFIX
// bgpNextHopIPv4Address 18, 4 octets; IPv6 63, 16), VLAN (58, 2), post VLAN (59, 2), MPLS top
// label (70, 3: label, TC, bottom of stack), direction (61, 1), application ID (95, 4: the
// classification engine, then a 3-octet selector), natEvent (230, 1), postNATSourceIPv4Address
// (225, 4; IPv6 flows: postNATSourceIPv6Address 281, 16), postNATDestinationIPv4Address (226, 4;
// IPv6: 282, 16), postNAPTSourceTransportPort (227, 2), postNAPTDestinationTransportPort (228,
// 2), firewallEvent (233, 1), and in IPFIX the flow's enterprise elements in the line's order
// (each field specifier with the enterprise bit and the PEN; a variable-length string in the
// 1- or 3-octet length form of RFC 7011 section 7; the record as long as its values, a set
// taking a record while its longest form fits; v9 leaves them out, and front ends refuse such a
// flow for v9: CheckFlowsForFormat, engine/senderrun.h). The layouts differ by the PENs, IDs and
// lengths of the enterprise elements too. Every template set announces
// them after 256 (and 257), every one the run has met; a pass that meets a new layout sends the
// templates in its first datagram. Their records go into data sets of their ID, as 256's and
// 257's do. A flow whose more fields fit 256 and 257 (interfaces, ToS, masks, next hop, AS
// numbers; v9: up to 65535) fills them there, and a run without more fields sends exactly what
// it sent before they existed. NetFlow v5 carries those that fit its record and no others.
//
//   sFlow v5    One flow sample a record, in datagrams of at most MaxDatagram octets, with
//               counter samples of the interfaces the samples name: engine/sflowexport.h.
//
// One exporter of several: DomainId is the exporter's own (v5 carries its low 8 bits as the
// engine ID), and UptimeOffset moves its uptime (the clock's Ticks in every header and record)
// away from the host's, as if it had started that many milliseconds earlier. Restart makes the
// exporter a rebooted router: uptime and sequence numbers from zero, templates sent afresh.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/flowrecord.h"
#include "engine/formats.h"
#include "engine/netflow.h"
#include "engine/recordsource.h"
#include "engine/tickcount.h"
#include "flows/exporterfacts.h"
#include "flows/simflow.h"

namespace vandrel {

class TSflowEncoder;
struct TOwnTemplate;

struct TExportSettings {
  TExportFormat Format = efNetFlowV5;
  std::uint32_t DomainId = 0;          // v9 source ID, IPFIX observation domain ID, sFlow sub-agent
  std::size_t MaxDatagram = 1400;      // v9, IPFIX, sFlow: MinDatagramSize(Format) .. MaxMessage
  std::uint32_t TemplatePackets = 20;  // templates at least every this many datagrams; 0: no
  std::uint32_t TemplateSeconds = 30;  // and at least every this many seconds; 0: no
  double PatternPeriod = DefaultPatternPeriod;  // the size patterns' period P in seconds; > 0
  std::uint32_t UptimeOffset = 0;               // milliseconds added to the host's uptime, wrapping
  bool TemplatesLate = false;  // v9, IPFIX: the first data go out before the templates
  // v9, IPFIX: the packing shape: a data set closes after RecordsPerSet records, a datagram after
  // SetsPerMessage data sets; 0: no limit (the datagram fills up).
  std::uint32_t RecordsPerSet = 0;
  std::uint32_t SetsPerMessage = 0;
  bool NoteRecords = false;    // note every record's flow and counts (RecordCounts)
  // sFlow: the agent's address (an IPv4 address in the first 4 octets of AgentAddress, or IPv6 in
  // all 16), one packet sampled in SamplingRate (1 and more), and the interfaces' counters every
  // CounterSeconds seconds (0: never).
  TFlowAddress AgentAddress{127, 0, 0, 1};
  bool AgentIpv6 = false;
  std::uint32_t SamplingRate = 1000;
  std::uint32_t CounterSeconds = 20;
  bool SflowExpanded = false;  // sFlow: expanded flow and counter samples (formats 3 and 4)
  // v9, IPFIX: the sampler and the interface table announced in options templates; the other
  // formats do not look at them. Every format: the exporter's next hop (Options.NextHop), the
  // next hop of the records of the flows of its family (IPv4 or IPv6) that give none of their
  // own (no nexthop= field); without it they carry 0 there, as before the fact existed.
  TExporterOptions Options;
  // v9, IPFIX: templates 256 and 257 announce another layout of their fields, and the records
  // follow it (v9: interfaces and AS numbers in 4 octets; IPFIX: packets and bytes in 4): an
  // exporter whose templates clash with another's of the same ID. A run without it sends
  // exactly what it sent before it existed.
  bool OtherLayout = false;
  // When set, the exporter draws its records from a generator of its own seeded with it (a
  // Restart keeps drawing on); else from the process-wide source (values/randomsource.h).
  std::optional<std::uint64_t> RecordSeed;
};

// The octets the options templates and their data sets of Settings.Options add to a datagram
// that carries the templates, in Settings.Format (0 for v5, sFlow, or no options).
std::size_t OptionsSize(const TExportSettings& Settings);

// Why TFlowExporter would refuse Settings for their options (a datagram cannot hold the
// templates, the options and one record), or nothing. Front ends ask before a run.
std::optional<std::string> CheckExportOptions(const TExportSettings& Settings);

// Why a datagram of Settings cannot hold the templates of the enabled flows of Flows with their
// own templates (v9, IPFIX: more fields, enterprise elements), the options and one record of the
// largest of them, or nothing: TFlowExporter's pass would fail on them. Reads the
// flows without their Lock, as the setup checks do (flows/setupcheck.h). Front ends ask before a
// run.
std::optional<std::string> CheckExportFlows(const TExportSettings& Settings,
                                            const TSimFlowList& Flows);

// Reads the clocks once for a pass; called under the flow list's Lock.
using TExportClockReader = std::function<TTickReading()>;

// When a templated exporter's templates go out (v9, IPFIX), and what the run has announced: the
// first datagram of a run (or after a Restart) carries them, then every datagram that starts
// TemplatePackets datagrams after the last one that carried them, or TemplateSeconds seconds (of
// the clock's Ticks) or more after it; the first pass with IPv6 records announces 257 at once;
// a datagram without data records always carries them (a message needs one set). TemplatesLate
// withholds them once, from the first datagram with data records. A plain value.
struct TTemplateSchedule {
  bool Sent = false;           // whether any datagram since the start carried templates
  std::uint32_t Since = 0;     // datagrams since the last one with templates, it included
  std::uint32_t Ticks = 0;     // the clock's Ticks when the templates went out last
  bool Ipv6Announced = false;  // whether any template set since the start held 257
  bool LatePending = false;    // TemplatesLate: the first data datagram is still to come
  std::uint32_t Withheld = 0;  // datagrams built without the templates that were due

  // Whether the next datagram carries the templates, at clock Ticks, in a pass with IPv6 records
  // (Ipv6) and data records left to send (HasData); a withheld set is counted here.
  bool Take(const TExportSettings& Settings, std::uint32_t Ticks, bool Ipv6, bool HasData);
  // Notes a datagram built, with or without the templates.
  void Note(bool Templates, std::uint32_t Ticks, bool Ipv6);
};

// Inline: the schedule is asked once for every datagram.
inline bool TTemplateSchedule::Take(const TExportSettings& Settings, std::uint32_t Now, bool Ipv6,
                                    bool HasData) {
  // The tick count wraps: the difference does too, and stays right across the wrap.
  const std::uint32_t elapsed = Now - Ticks;
  bool due = !Sent || (Settings.TemplatePackets > 0 && Since >= Settings.TemplatePackets) ||
             (Settings.TemplateSeconds > 0 &&
              std::uint64_t{elapsed} >= std::uint64_t{Settings.TemplateSeconds} * 1000u);
  // A pass without enabled flows still sends its templates: a message needs one set. The first
  // pass with IPv6 records announces 257 at once.
  due = due || !HasData || (Ipv6 && !Ipv6Announced);
  // Late templates: the first datagram with data records goes without them; they are still due
  // for the next one, as none has gone out.
  if (due && HasData && LatePending) {
    LatePending = false;
    ++Withheld;
    return false;
  }
  return due;
}

inline void TTemplateSchedule::Note(bool Templates, std::uint32_t Now, bool Ipv6) {
  if (!Templates) {
    ++Since;
    return;
  }
  Sent = true;
  Since = 1;
  Ticks = Now;
  if (Ipv6) Ipv6Announced = true;
}

// What the encoder wrote into one datagram of a pass, noted as it wrote it.
struct TDatagramInfo {
  std::size_t Begin = 0;  // its octets in the pass's buffer
  std::size_t Size = 0;
  std::uint32_t Records = 0;    // data records (flow records)
  std::uint32_t Sequence = 0;   // the sequence number of its header
  std::size_t FirstRecord = 0;  // its first record among the pass's records
  // sFlow: its counter samples, and the frame lengths its flow samples carry, added up.
  std::uint32_t CounterSamples = 0;
  std::uint64_t FrameBytes = 0;
  // v9, IPFIX: when it carries the templates, the octet after them and after the options'
  // templates and data that follow them (0: no templates), where the options begin (the octet
  // after the template set), and what a v9 header counts of them (template records, options
  // templates and options data records). A transport that sends the templates apart from the
  // data (engine/clustertransport.h) cuts the datagram there.
  std::uint32_t TemplatesEnd = 0;
  std::uint32_t OptionsBegin = 0;
  std::uint16_t TemplateRecords = 0;
  std::uint16_t OptionRecords = 0;
};

class TFlowExporter {
 public:
  // Throws Exception when Settings.Format is none of the table's, when PatternPeriod is not a
  // positive finite number, (v9, IPFIX, sFlow) when MaxDatagram lies outside
  // MinDatagramSize(Format) .. MaxUdpPayload (IPFIX: MaxStreamMessage), (v9, IPFIX) when
  // CheckExportOptions refuses Settings, or (sFlow) when SamplingRate is 0. The run starts now on
  // the steady clock, or at
  // RunStart (a sender that started earlier, a test that fixes t through its clock readings).
  explicit TFlowExporter(const TExportSettings& Settings);
  TFlowExporter(const TExportSettings& Settings, std::chrono::steady_clock::time_point RunStart);
  ~TFlowExporter();
  TFlowExporter(const TFlowExporter&) = delete;
  TFlowExporter& operator=(const TFlowExporter&) = delete;

  const TExportSettings& Settings() const { return FSettings; }
  // The run's start and pattern period, as every record of the run is drawn with.
  const TPatternRun& Patterns() const { return FPatterns; }

  // Builds the datagrams of one pass over FlowList, at most MaxDatagrams of them, replacing those
  // of the previous pass; answers the number of data records they hold (flow records).
  //
  // Under FlowList.Lock (shared with other exporters' passes when the records come from the
  // exporter's own RecordSeed, whole otherwise: engine/recordsource.h): counts the enabled
  // flows, reads the clock once through ReadClock, then
  // draws and writes the records in list order. A pass cut short by MaxDatagrams leaves the flows
  // that did not fit undrawn; MaxDatagrams 0 builds nothing and reads no clock. The sequence
  // numbers and the template schedule advance by the datagrams built: a caller that means to send
  // fewer (a packet limit) asks for fewer, so that the next pass continues the sequences without a
  // gap. When anything fails, no datagram is left, the exporter's state is as it was and the
  // failure passes on; ReadClock must not change the list (the build fails with Exception when it
  // finds another number of enabled flows than it counted).
  std::uint32_t BuildPass(TSimFlowList& FlowList, const TExportClockReader& ReadClock,
                          std::size_t MaxDatagrams = std::numeric_limits<std::size_t>::max());
  // The same with a fixed clock reading: for tests and benchmarks.
  std::uint32_t BuildPass(TSimFlowList& FlowList, const TTickReading& Clock,
                          std::size_t MaxDatagrams = std::numeric_limits<std::size_t>::max());

  // The datagrams of the latest pass, in the order they are to be sent, and what each holds.
  std::size_t DatagramCount() const { return FDatagramCount; }
  std::span<const std::uint8_t> Datagram(std::size_t Index) const;
  // Throws std::out_of_range for an Index at or past DatagramCount().
  const TDatagramInfo& Info(std::size_t Index) const {
    if (Index >= FDatagramCount) throw std::out_of_range("no such datagram in the pass");
    return FDatagrams[Index];
  }
  // The data records (flow records) datagram Index of the latest pass holds.
  std::uint32_t DatagramRecords(std::size_t Index) const { return Info(Index).Records; }
  // The sequence number in the header of datagram Index of the latest pass.
  std::uint32_t DatagramSequence(std::size_t Index) const { return Info(Index).Sequence; }
  // For every data record of datagram Index of the latest pass in order: its flow and the packet
  // and byte counts the datagram holds (v5 and v9 carry their low 32 bits). Noted as the records
  // were written, with Settings.NoteRecords (empty without); valid until the next BuildPass.
  std::span<const TRecordCounts> RecordCounts(std::size_t Index) const;
  // The same appended to Out.
  void DatagramRecordCounts(std::size_t Index, std::vector<TRecordCounts>& Out) const;

  // Starts the exporter afresh as a rebooted router would, HostTicks being the host's uptime
  // (the clock's Ticks) now: from here on its uptime counts from that moment, the sequence
  // numbers from 0, and the next datagram carries the templates (or, with TemplatesLate, the
  // one after the first with data records). The size patterns keep the run's start.
  void Restart(std::uint32_t HostTicks);
  // Turns the other layout of 256 and 257 on or off (TExportSettings::OtherLayout); a change
  // sends the templates with the next datagram.
  void SetOtherLayout(bool On);
  // A new connection to the collector (a transport over a stream): the next datagram carries
  // the templates, 257 too when its pass has IPv6 records; sequences and uptime go on.
  void ResendTemplates();
  // The datagrams built without the templates that were due, by TemplatesLate.
  std::uint32_t TemplatesWithheld() const { return FSchedule.Withheld; }

 private:
  std::uint32_t BuildNetFlowV5(TSimFlowList& FlowList, const TExportClockReader& ReadClock);
  template <typename Format>
  std::uint32_t BuildTemplated(TSimFlowList& FlowList, const TExportClockReader& ReadClock,
                               std::size_t MaxDatagrams);
  std::uint32_t BuildSflow(TSimFlowList& FlowList, const TExportClockReader& ReadClock,
                           std::size_t MaxDatagrams);
  void Clear();
  // The entry of the pass's next datagram, to be filled in: a store, except in a pass that
  // builds more datagrams than any before.
  [[gnu::always_inline]] TDatagramInfo& NoteDatagram() {
    if (FDatagramCount == FDatagrams.size()) GrowDatagrams();
    return FDatagrams[FDatagramCount++];
  }
  void GrowDatagrams();

  TExportSettings FSettings;
  TPatternRun FPatterns;
  // The datagrams of the latest pass, one after the other in FBytes. v9 and IPFIX keep FBytes at
  // the largest size a pass needed, so that a pass writes over old bytes instead of zeroing new
  // ones; the octets past the last datagram mean nothing.
  std::vector<std::uint8_t> FBytes;
  // What each datagram of the latest pass holds: the first FDatagramCount entries. The vector
  // keeps its largest length, so that noting a datagram is a store, not a push.
  std::vector<TDatagramInfo> FDatagrams;
  std::size_t FDatagramCount = 0;
  std::vector<TRecordCounts> FRecordCounts;  // every data record of the latest pass, in order

  // The run's state, advanced by every datagram built.
  std::uint32_t FFlowSequence = 0;    // v5: records built before, wrapping
  std::uint32_t FPacketSequence = 0;  // v9: datagrams built before, wrapping
  std::uint32_t FRecordSequence = 0;  // IPFIX: data records built before, wrapping
  TTemplateSchedule FSchedule;
  std::uint32_t FUptimeOffset = 0;  // added to the host's Ticks: Settings' or a Restart's
  std::unique_ptr<TSflowEncoder> FSflow;  // sFlow's state; none for the other formats
  bool FOwnRandom = false;  // the records come from FRandom (Settings.RecordSeed)
  TRandomState FRandom;
  // v9, IPFIX: the options templates and their data sets, written once for the run (their
  // values do not change), and what they count in a header.
  std::vector<std::uint8_t> FOptionBytes;
  std::uint16_t FOptionRecords = 0;  // v9: options templates and options data records
  std::uint32_t FOptionData = 0;     // options data records
  // v9, IPFIX: the templates of their own the run has met, in the order of their IDs from 260.
  std::vector<TOwnTemplate> FOwnTemplates;
  // The next hop of the records of flows without one of their own: Settings.Options.NextHop.
  TExporterNextHop FNextHop;
  // With OtherLayout: 256's and 257's other layout, made at the first pass that needs them.
  std::vector<TOwnTemplate> FOtherLayout;
  // What the passes work out from the flow list before they draw, kept while it does not change.
  TFlowDrawCache FDrawCache;
};

}  // namespace vandrel
