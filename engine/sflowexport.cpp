#include "engine/sflowexport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "engine/byteorder.h"
#include "engine/formats.h"
#include "engine/ipv4text.h"
#include "engine/packetheaders.h"
#include "values/QelNetworkTypes.h"
#include "values/errors.h"

namespace vandrel {

namespace {

constexpr std::uint32_t SflowVersion = 5;
constexpr std::uint32_t FlowSampleFormat = 1;     // enterprise 0
constexpr std::uint32_t CounterSampleFormat = 2;  // enterprise 0
constexpr std::uint32_t ExpandedFlowSampleFormat = 3;
constexpr std::uint32_t ExpandedCounterSampleFormat = 4;
constexpr std::uint32_t RawHeaderFormat = 1;
constexpr std::uint32_t GenericInterfaceFormat = 1;
constexpr std::uint32_t EthernetHeaderProtocol = 1;  // ISO 8802-3
constexpr std::uint32_t GenericInterfaceSize = 88;
constexpr std::uint8_t UdpProtocol = 17;
constexpr std::uint32_t IfTypeEthernet = 6;
constexpr std::uint64_t IfSpeed = 10'000'000'000;  // 10 Gb/s
constexpr std::uint32_t IfFullDuplex = 1;
constexpr std::uint32_t IfUp = 3;  // admin and operational status up
constexpr std::uint8_t Ttl = 64;
constexpr std::uint32_t LargestIpLength = 65535;

constexpr TMacAddress DestinationMac{0x02, 0x56, 0x44, 0x00, 0x00, 0x02};
constexpr TMacAddress SourceMac{0x02, 0x56, 0x44, 0x00, 0x00, 0x01};

// The formats' table states the smallest datagram: an IPv6 agent's header, the largest flow
// sample and the counter samples of the two interfaces it may be the first to name.
static_assert(SflowMinDatagram(false, false) == FormatInfo(efSflow).MinDatagram);
static_assert(SflowMinDatagram(true, false) == FormatInfo(efSflow).MinDatagramIpv6);
static_assert(SflowVersion == FormatInfo(efSflow).HeaderVersion);
static_assert(SampledHeaderSize(TcpProtocol, true) <= 128);
static_assert(SflowCounterSampleSize() == 116);
static_assert(SflowCounterSampleSize(true) == 120);

// The index a source ID carries (24 bits below the type 0) and an interface field (30 bits
// below the format 0).
constexpr std::uint32_t SourceId(std::uint32_t Interface) { return Interface & 0x00FF'FFFFu; }
constexpr std::uint32_t InterfaceField(std::uint32_t Interface) { return Interface & 0x3FFF'FFFFu; }

// Writes the opening of a flow or counter sample at P (its format, the length after these 8
// octets, its sequence number and its source: the type and the index, in one word or, expanded,
// two); answers the octet after it.
std::uint8_t* StoreSampleHead(std::uint8_t* P, std::uint32_t Format, std::size_t Size,
                              std::uint32_t Sequence, std::uint32_t Index, bool Expanded) {
  StoreBe32(P, Format);
  StoreBe32(P + 4, static_cast<std::uint32_t>(Size - 8));
  StoreBe32(P + 8, Sequence);
  if (Expanded) {
    StoreBe32(P + 12, 0);  // source ID type
    StoreBe32(P + 16, Index);
    return P + 20;
  }
  StoreBe32(P + 12, SourceId(Index));
  return P + 16;
}

}  // namespace

std::uint32_t SampledFrameLength(const TFlowRecord& Record, bool Ipv6) {
  const std::uint64_t least = SampledHeaderSize(Record.Protocol, Ipv6) + SflowStrippedOctets;
  const std::uint64_t most =
      SflowEthernetHeaderSize + (Ipv6 ? Ipv6HeaderSize : 0) + LargestIpLength + SflowStrippedOctets;
  const std::uint64_t packets = std::max<std::uint64_t>(Record.Packets, 1);
  // A 32-bit division where both fit, as they nearly always do: it takes a fraction of the
  // time of a 64-bit one, and every sample makes one.
  const std::uint64_t average = (Record.Bytes | packets) >> 32 == 0
                                    ? std::uint64_t{static_cast<std::uint32_t>(Record.Bytes) /
                                                    static_cast<std::uint32_t>(packets)}
                                    : Record.Bytes / packets;
  return static_cast<std::uint32_t>(std::clamp(average, least, most));
}

std::size_t StoreSampledHeader(std::uint8_t* Out, const TFlowRecord& Record, bool Ipv6,
                               std::uint32_t Frame) {
  StoreEthernetHeader(Out, DestinationMac, SourceMac, Ipv6);
  std::uint8_t* const ip = Out + SflowEthernetHeaderSize;
  const auto ipLength =
      static_cast<std::uint32_t>(Frame - SflowEthernetHeaderSize - SflowStrippedOctets);
  std::size_t ipHeader = Ipv4HeaderSize;
  if (Ipv6) {
    ipHeader = Ipv6HeaderSize;
    StoreIpv6Header(ip, Record.Tos, static_cast<std::uint16_t>(ipLength - Ipv6HeaderSize),
                    Record.Protocol, Ttl, Record.SourceAddress.data(), Record.DestAddress.data());
  } else {
    StoreIpv4Header(ip, {.Tos = Record.Tos,
                         .Length = static_cast<std::uint16_t>(ipLength),
                         .Ident = 0,
                         .Ttl = Ttl,
                         .Protocol = Record.Protocol,
                         .Source = Record.SourceAddress.data(),
                         .Dest = Record.DestAddress.data()});
  }
  std::uint8_t* const transport = ip + ipHeader;
  const std::size_t transportSize = SflowTransportHeaderSize(Record.Protocol);
  // Each header written whole, its zero fields stored as such (no clearing first).
  switch (Record.Protocol) {
    case TcpProtocol:
      StoreBe16(transport, Record.SourcePort);
      StoreBe16(transport + 2, Record.DestPort);
      StoreBe32(transport + 4, 0);  // sequence number
      StoreBe32(transport + 8, 0);  // acknowledgment number
      transport[12] = 5 << 4;       // data offset: 5 words, no options
      transport[13] = Record.TcpFlags;
      StoreBe16(transport + 14, 65535);
      StoreBe32(transport + 16, 0);  // checksum and urgent pointer
      break;
    case UdpProtocol:
      StoreBe16(transport, Record.SourcePort);
      StoreBe16(transport + 2, Record.DestPort);
      StoreBe16(transport + 4, static_cast<std::uint16_t>(ipLength - ipHeader));
      StoreBe16(transport + 6, 0);  // checksum
      break;
    case IcmpProtocol:
    case Icmp6Protocol:
      transport[0] = static_cast<std::uint8_t>(Record.DestPort >> 8);
      transport[1] = static_cast<std::uint8_t>(Record.DestPort);
      StoreBe16(transport + 2, 0);  // checksum
      StoreBe32(transport + 4, 0);  // rest of the header
      break;
    default:
      break;
  }
  return SflowEthernetHeaderSize + ipHeader + transportSize;
}

std::optional<TSflowAgent> ParseAgentAddress(std::string_view Text) {
  TSflowAgent agent;
  if (Text.find(':') == std::string_view::npos) {
    const std::optional<std::uint32_t> address = ParseDottedIpv4(Text);
    if (!address) return std::nullopt;
    StoreBe32(agent.Address.data(), *address);
    return agent;
  }
  TQelNetValueIp value;
  value.SetText(Text);
  if (value.Kind != nvkIp6) return std::nullopt;
  std::copy(value.Address6.begin(), value.Address6.end(), agent.Address.begin());
  agent.Ipv6 = true;
  return agent;
}

TSflowEncoder::TSflowEncoder(const TExportSettings& Settings) : FSettings(Settings) {
  if (FSettings.SamplingRate == 0) {
    throw Exception("The sampling rate 0 is no rate: sFlow samples one packet in 1 or more.");
  }
  const std::size_t min = SflowMinDatagram(false, FSettings.SflowExpanded);
  if (FSettings.MaxDatagram < min) {
    throw Exception("The datagram size " + std::to_string(FSettings.MaxDatagram) +
                    " is too small for expanded sFlow samples: at least " + std::to_string(min) +
                    " bytes.");
  }
}

void TSflowEncoder::Restart() { FState = TState{}; }

std::uint32_t TSflowEncoder::BuildPass(TRecordSource& Source, const TTickReading& Clock,
                                       std::size_t MaxDatagrams, std::vector<std::uint8_t>& Bytes,
                                       std::vector<TRecordCounts>* Counts) {
  FDatagrams.clear();
  TState state = FState;
  TPassDraws draws(Source.RandomSource());
  std::optional<TDrawn> drawn;
  int next = 0;
  std::uint32_t remaining = Source.Enabled();
  std::uint32_t samples = 0;
  std::size_t used = 0;
  std::size_t built = 0;
  do {
    if (Bytes.size() < used + FSettings.MaxDatagram) Bytes.resize(used + FSettings.MaxDatagram);
    TDatagramInfo info = WriteDatagram(Bytes.data() + used, Source, Clock, draws, next, remaining,
                                       drawn, state, Counts);
    info.Begin = used;
    info.FirstRecord = samples;
    FDatagrams.push_back(info);
    used += info.Size;
    samples += info.Records;
    ++built;
  } while (remaining > 0 && built < MaxDatagrams);
  if (remaining == 0) Source.CheckNoneLeft(next);
  FState = std::move(state);
  return samples;
}

TDatagramInfo TSflowEncoder::WriteDatagram(std::uint8_t* Start, TRecordSource& Source,
                                           const TTickReading& Clock, TPassDraws& Draws, int& Next,
                                           std::uint32_t& Remaining, std::optional<TDrawn>& Drawn,
                                           TState& State, std::vector<TRecordCounts>* Counts) {
  const std::uint32_t rate = FSettings.SamplingRate;
  const bool counters = FSettings.CounterSeconds > 0;
  const bool expanded = FSettings.SflowExpanded;
  const std::size_t counterSize = SflowCounterSampleSize(expanded);
  const std::uint8_t* const limit = Start + FSettings.MaxDatagram;
  std::uint8_t* out = Start + SflowDatagramHeaderSize(FSettings.AgentIpv6);

  FReport.clear();
  if (counters && (!State.CountersSent || std::uint64_t{Clock.Ticks - State.CounterTicks} >=
                                              std::uint64_t{FSettings.CounterSeconds} * 1000u)) {
    State.CountersSent = true;
    State.CounterTicks = Clock.Ticks;
    for (std::size_t i = 0; i < State.Interfaces.size(); ++i) FReport.push_back(i);
  }
  // The interfaces known so far, kept in locals: the stores into the datagram could alias the
  // vectors' own fields for the compiler, which would read them again after every store.
  TInterface* interfaces = State.Interfaces.data();
  std::size_t known = State.Interfaces.size();
  std::size_t reported = FReport.size();
  const auto find = [&interfaces, &known](std::uint32_t Index) {
    for (std::size_t i = 0; i < known; ++i) {
      if (interfaces[i].Index == Index) return i;
    }
    return known;
  };
  const auto add = [&](std::uint32_t Index) {
    const std::size_t at = known;
    State.Interfaces.push_back({Index});
    interfaces = State.Interfaces.data();
    known = State.Interfaces.size();
    if (counters) {
      FReport.push_back(at);
      reported = FReport.size();
    }
    return at;
  };

  std::uint32_t k = 0;
  std::uint64_t frameBytes = 0;
  for (; Remaining > 0; --Remaining, ++k) {
    // The record left over from the datagram before, or the next one drawn in place (a
    // TFlowRecord is copied only when it does not fit, once a datagram).
    const bool carried = Drawn.has_value();
    if (!carried) Next = Source.NextEnabled(Next);
    const TSimFlow& flow = Source.FlowAt(carried ? Drawn->Flow : Next);
    const TFlowRecord record = carried ? Drawn->Record : Source.Draw(flow, Next, Clock, Draws);
    const bool ipv6 = carried ? Drawn->Ipv6 : IsIpv6Flow(flow);
    const int flowIndex = carried ? Drawn->Flow : Next;
    if (!carried) ++Next;
    Drawn.reset();
    const std::size_t headerSize = SampledHeaderSize(record.Protocol, ipv6);
    const std::size_t sampleSize = SflowFlowSampleSize(headerSize, expanded);
    // The interfaces the sample names first each need a counter sample in this datagram.
    std::size_t named = 0;
    const bool sameInterface = record.OutputInterface == record.InputInterface;
    std::size_t inputAt = find(record.InputInterface);
    std::size_t outputAt = sameInterface ? inputAt : find(record.OutputInterface);
    const bool newInput = inputAt == known;
    const bool newOutput = !sameInterface && outputAt == known;
    if (counters) named = (newInput ? 1 : 0) + (newOutput ? 1 : 0);
    const std::size_t owed = (reported + named) * counterSize;
    if (out + sampleSize + owed > limit) {
      if (k == 0) {
        throw Exception("The datagram size " + std::to_string(FSettings.MaxDatagram) +
                        " is too small for an sFlow sample.");
      }
      Drawn = TDrawn{record, flowIndex, ipv6};
      break;
    }
    if (newInput) inputAt = add(record.InputInterface);
    if (newOutput) outputAt = add(record.OutputInterface);
    if (sameInterface) outputAt = inputAt;
    TInterface& input = interfaces[inputAt];
    const std::uint32_t frame = SampledFrameLength(record, ipv6);
    ++input.FlowSequence;
    input.SamplePool += rate;
    input.InOctets += std::uint64_t{rate} * frame;
    input.InPackets += rate;
    TInterface& output = interfaces[outputAt];
    output.OutOctets += std::uint64_t{rate} * frame;
    output.OutPackets += rate;

    std::uint8_t* p =
        StoreSampleHead(out, expanded ? ExpandedFlowSampleFormat : FlowSampleFormat, sampleSize,
                        input.FlowSequence, record.InputInterface, expanded);
    StoreBe32(p, rate);
    StoreBe32(p + 4, input.SamplePool);
    StoreBe32(p + 8, 0);  // drops
    if (expanded) {
      StoreBe32(p + 12, 0);  // interface format: an ifIndex
      StoreBe32(p + 16, record.InputInterface);
      StoreBe32(p + 20, 0);
      StoreBe32(p + 24, record.OutputInterface);
      p += 28;
    } else {
      StoreBe32(p + 12, InterfaceField(record.InputInterface));
      StoreBe32(p + 16, InterfaceField(record.OutputInterface));
      p += 20;
    }
    StoreBe32(p, 1);  // flow records
    const std::size_t headerSpace = (headerSize + 3) / 4 * 4;
    StoreBe32(p + 4, RawHeaderFormat);
    StoreBe32(p + 8, static_cast<std::uint32_t>(16 + headerSpace));
    StoreBe32(p + 12, EthernetHeaderProtocol);
    StoreBe32(p + 16, frame);
    StoreBe32(p + 20, SflowStrippedOctets);
    StoreBe32(p + 24, static_cast<std::uint32_t>(headerSize));
    std::uint8_t* const header = p + 28;
    // The padding (up to 3 octets): the last word zeroed before the header overwrites its start.
    StoreBe32(header + headerSpace - 4, 0);
    StoreSampledHeader(header, record, ipv6, frame);
    out += sampleSize;
    frameBytes += frame;
    if (Counts != nullptr) Counts->push_back({flowIndex, record.Packets, record.Bytes});
  }

  for (const std::size_t i : FReport) {
    TInterface& interface = State.Interfaces[i];
    ++interface.CounterSequence;
    std::uint8_t* p =
        StoreSampleHead(out, expanded ? ExpandedCounterSampleFormat : CounterSampleFormat,
                        counterSize, interface.CounterSequence, interface.Index, expanded);
    StoreBe32(p, 1);  // counter records
    StoreBe32(p + 4, GenericInterfaceFormat);
    StoreBe32(p + 8, GenericInterfaceSize);
    std::uint8_t* const c = p + 12;
    std::memset(c, 0, GenericInterfaceSize);
    StoreBe32(c, interface.Index);
    StoreBe32(c + 4, IfTypeEthernet);
    StoreBe64(c + 8, IfSpeed);
    StoreBe32(c + 16, IfFullDuplex);
    StoreBe32(c + 20, IfUp);
    StoreBe64(c + 24, interface.InOctets);
    StoreBe32(c + 32, interface.InPackets);
    // multicast, broadcast, discards, errors, unknown protocols: 0
    StoreBe64(c + 56, interface.OutOctets);
    StoreBe32(c + 64, interface.OutPackets);
    // multicast, broadcast, discards, errors, promiscuous mode: 0
    out += counterSize;
  }

  ++State.DatagramSequence;
  const std::uint32_t sequence = State.DatagramSequence;
  std::uint8_t* h = Start;
  StoreBe32(h, SflowVersion);
  StoreBe32(h + 4, FSettings.AgentIpv6 ? 2 : 1);
  std::memcpy(h + 8, FSettings.AgentAddress.data(), FSettings.AgentIpv6 ? 16 : 4);
  h += FSettings.AgentIpv6 ? 24 : 12;
  StoreBe32(h, FSettings.DomainId);
  StoreBe32(h + 4, sequence);
  StoreBe32(h + 8, Clock.Ticks);
  StoreBe32(h + 12, k + static_cast<std::uint32_t>(FReport.size()));
  TDatagramInfo info;
  info.Size = static_cast<std::size_t>(out - Start);
  info.Records = k;
  info.Sequence = sequence;
  info.CounterSamples = static_cast<std::uint32_t>(FReport.size());
  info.FrameBytes = frameBytes;
  return info;
}

}  // namespace vandrel
