// The sFlow v5 encoder: turns the records of a pass into sFlow version 5 datagrams (sflow.org's
// "sFlow Version 5": XDR, every field big-endian and a multiple of 4 octets).
//
// One TSflowEncoder belongs to one TFlowExporter (engine/flowexport.h) of format efSflow, which
// makes the pass's record source and reads its clock, and hands both to BuildPass. It keeps what
// an sFlow agent carries from one datagram to the next: the datagram sequence, and for every
// interface the flow samples have named (in the order they first named it) the sequence and
// sample pool of its flow samples, the sequence of its counter samples and its counters. One
// thread at a time; no lock of its own.
//
// A datagram: version 5, the agent's address type (1 IPv4, 2 IPv6) and address (the exporter's
// AgentAddress), sub-agent ID = DomainId, sequence number (1 for the first datagram of a run or
// after a Restart, then +1 a datagram), uptime = the clock's Ticks (the exporter's uptime in ms,
// UptimeOffset included), the number of samples, then the samples: first one flow sample per
// record, then the counter samples.
//
// Flow sample (enterprise 0, format 1), one per record drawn, in list order, as many as fit in
// MaxDatagram octets: sequence number and sample pool of its data source (source ID type 0, index
// = the record's input interface: the n-th sample of a source has sequence n and pool
// n * SamplingRate, wrapping at 2^32), sampling rate = SamplingRate, drops 0, input and output
// interface, and one flow record, the raw packet header (format 1): header protocol 1 (Ethernet),
// frame length (SampledFrameLength), stripped 4 (the frame check sequence), and the header octets
// of StoreSampledHeader, padded with zeros to a multiple of 4. A flow sample stands for one
// packet of its frame length seen by the agent, which collectors scale by the sampling rate: they
// count SamplingRate packets and SamplingRate * frame length octets for it.
//
// With SflowExpanded the samples take their expanded formats, 3 and 4, which state the source
// ID as type and index and each interface as format and value in a word each (12 octets more a
// flow sample, 4 more a counter sample); the values are the same.
//
// Counter samples (enterprise 0, format 2), with CounterSeconds above 0: one generic interface
// counters record (format 1) for an interface, in the datagram whose flow samples first name it,
// and for every interface named so far in the first datagram of a run (or after a Restart) and
// then in the first datagram built CounterSeconds seconds (of the clock's Ticks) or more after
// the latest that carried them. They follow the datagram's flow samples and count them: an
// interface's input octets and unicast packets grow by SamplingRate * frame length and
// SamplingRate for every flow sample that names it as input, its output counters for every one
// that names it as output; they never decrease, and start from 0 at a Restart. ifType 6
// (ethernetCsmacd), ifSpeed 10 Gb/s, full duplex, up; the other counters 0.
//
// A datagram takes a flow sample while the sample, the counter samples it needs and those the
// datagram already owes still end within MaxDatagram. The sample's size depends on the record
// (its protocol and address family), so a record is drawn before it is known to fit; one that
// does not opens the next datagram. A pass cut short by MaxDatagrams may therefore draw one record
// more than it sends. A pass without enabled flows builds one datagram with the counter samples
// that are due (possibly none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/flowexport.h"
#include "engine/flowrecord.h"
#include "engine/recordsource.h"
#include "engine/tickcount.h"

namespace vandrel {

// The sizes of the datagram's parts, in octets.
inline constexpr std::size_t SflowEthernetHeaderSize = 14;
inline constexpr std::size_t SflowStrippedOctets = 4;  // the frame check sequence
constexpr std::size_t SflowDatagramHeaderSize(bool AgentIpv6) { return AgentIpv6 ? 40 : 28; }
// A flow sample with a raw packet header of HeaderOctets octets (padded to 4); an expanded one
// states the source ID and the interfaces in two words each.
constexpr std::size_t SflowFlowSampleSize(std::size_t HeaderOctets, bool Expanded = false) {
  return 8 + (Expanded ? 44 : 32) + 8 + 16 + (HeaderOctets + 3) / 4 * 4;
}
// A counter sample with one generic interface counters record of 88 octets.
constexpr std::size_t SflowCounterSampleSize(bool Expanded = false) {
  return 8 + (Expanded ? 16 : 12) + 8 + 88;
}

// The octets of the transport header a sampled header holds for Protocol: TCP 20 (no options),
// UDP 8, ICMP and ICMPv6 8 (type, code, checksum and 4 more); none for other protocols.
constexpr std::size_t SflowTransportHeaderSize(std::uint8_t Protocol) {
  switch (Protocol) {
    case TcpProtocol: return 20;
    case 17: return 8;
    case IcmpProtocol:
    case Icmp6Protocol: return 8;
    default: return 0;
  }
}

// The header octets StoreSampledHeader writes: Ethernet, IPv4 (20) or IPv6 (40), and the
// transport header of Protocol. 74 at most, within the 128 an agent commonly samples.
constexpr std::size_t SampledHeaderSize(std::uint8_t Protocol, bool Ipv6) {
  return SflowEthernetHeaderSize + (Ipv6 ? 40 : 20) + SflowTransportHeaderSize(Protocol);
}

// The frame length of Record's sample: its bytes divided by its packets (by 1 when it has none),
// at least SampledHeaderSize plus the stripped frame check sequence, and at most what the IP
// length field can state (an IPv4 total length or an IPv6 payload length of 65,535).
std::uint32_t SampledFrameLength(const TFlowRecord& Record, bool Ipv6);

// Writes the sampled header of a packet of Record with the frame length Frame
// (SampledFrameLength) at Out and answers its length, SampledHeaderSize:
//   Ethernet   destination 02:56:44:00:00:02, source 02:56:44:00:00:01 (locally administered),
//              type 0x0800 or 0x86DD;
//   IPv4       version 4, header length 5, ToS, total length = Frame - 18 (Ethernet header and
//              frame check sequence), identification 0, don't fragment, TTL 64, the protocol,
//              the header checksum, the addresses;
//   IPv6       version 6, traffic class = ToS, flow label 0, payload length = Frame - 58, next
//              header = the protocol, hop limit 64, the addresses;
//   TCP        the ports, sequence and acknowledgement 0, data offset 5, the record's flags,
//              window 65,535, checksum and urgent pointer 0;
//   UDP        the ports, length = the IP payload's, checksum 0;
//   ICMP(v6)   type and code from the destination port as NetFlow records carry them
//              (type * 256 + code), checksum and the rest 0.
std::size_t StoreSampledHeader(std::uint8_t* Out, const TFlowRecord& Record, bool Ipv6,
                               std::uint32_t Frame);

// The smallest datagram: an IPv6 agent's header, the largest flow sample (a TCP record's) and the
// counter samples of the two interfaces it may be the first to name.
constexpr std::size_t SflowMinDatagram(bool Ipv6Records, bool Expanded) {
  return SflowDatagramHeaderSize(true) +
         SflowFlowSampleSize(SampledHeaderSize(TcpProtocol, Ipv6Records), Expanded) +
         2 * SflowCounterSampleSize(Expanded);
}

// An sFlow agent's address: an IPv4 address in the first 4 octets, or an IPv6 address.
struct TSflowAgent {
  TFlowAddress Address{};
  bool Ipv6 = false;
};

// The agent address Text writes: a dotted IPv4 address or an IPv6 address, nothing else (no host
// name, range or prefix); none for any other text.
std::optional<TSflowAgent> ParseAgentAddress(std::string_view Text);

class TSflowEncoder {
 public:
  // Throws Exception when Settings.SamplingRate is 0, or when Settings.SflowExpanded and
  // MaxDatagram is below SflowMinDatagram(false, true).
  explicit TSflowEncoder(const TExportSettings& Settings);
  TSflowEncoder(const TSflowEncoder&) = delete;
  TSflowEncoder& operator=(const TSflowEncoder&) = delete;

  // Builds the datagrams of one pass from Source's records with the pass's clock reading, at most
  // MaxDatagrams (above 0) of them, writing them one after the other into Bytes from its start
  // (grown as needed; octets past the last datagram mean nothing) and their facts into
  // Datagrams(), and appending (when given) every record's flow and counts to Counts; answers the
  // flow samples built. When anything fails, the encoder's state is as it was and the failure
  // passes on (the caller drops the datagrams).
  std::uint32_t BuildPass(TRecordSource& Source, const TTickReading& Clock,
                          std::size_t MaxDatagrams, std::vector<std::uint8_t>& Bytes,
                          std::vector<TRecordCounts>* Counts);
  // What each datagram of the latest pass holds, in order.
  const std::vector<TDatagramInfo>& Datagrams() const { return FDatagrams; }

  // The agent rebooted: sequences, sample pools and counters start afresh, and the next datagram
  // carries the counter samples of the interfaces its flow samples name.
  void Restart();

 private:
  struct TInterface {
    std::uint32_t Index = 0;
    std::uint32_t FlowSequence = 0;  // flow samples of this data source
    std::uint32_t SamplePool = 0;
    std::uint32_t CounterSequence = 0;
    std::uint64_t InOctets = 0;
    std::uint32_t InPackets = 0;
    std::uint64_t OutOctets = 0;
    std::uint32_t OutPackets = 0;
  };
  // What the agent carries from datagram to datagram; a pass works on a copy.
  struct TState {
    std::uint32_t DatagramSequence = 0;  // datagrams built since the start
    bool CountersSent = false;           // whether the interval's clock has started
    std::uint32_t CounterTicks = 0;      // the Ticks of the latest datagram the interval began
    std::vector<TInterface> Interfaces;  // in the order flow samples first named them
  };
  // A record drawn for a datagram it did not fit, which opens the next one.
  struct TDrawn {
    TFlowRecord Record;
    int Flow = 0;
    bool Ipv6 = false;
  };

  TDatagramInfo WriteDatagram(std::uint8_t* Start, TRecordSource& Source,
                              const TTickReading& Clock, TPassDraws& Draws, int& Next,
                              std::uint32_t& Remaining, std::optional<TDrawn>& Drawn,
                              TState& State, std::vector<TRecordCounts>* Counts);

  const TExportSettings FSettings;
  TState FState;
  std::vector<std::size_t> FReport;  // a datagram's interfaces to report; kept for its capacity
  std::vector<TDatagramInfo> FDatagrams;
};

}  // namespace vandrel
