// One flow record as every export format carries it, the draw that makes it from a flow template,
// and field lists that say how a format lays a record out on the wire.
//
// TFlowRecord is a plain value, filled by DrawFlowRecord and written into a datagram by
// StoreRecord through a field list: a constexpr array of TFieldSpec, one entry per wire field in
// wire order, which names the record item a field carries and its length. NetFlow v5's fixed record
// and the templates of NetFlow v9 and IPFIX are all such lists; StoreRecord walks one at compile
// time, so that a record is written as a run of stores into the datagram with no loop over the list.
//
// Everything here is inline and keeps no state: safe on any thread, as long as the random state
// handed to DrawFlowRecord is that thread's (the flow list's Lock is the caller's business).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <utility>

#include "engine/byteorder.h"
#include "engine/tickcount.h"
#include "flows/simflow.h"
#include "values/randomsource.h"

namespace vandrel {

// An address as a record carries it, first octet first: an IPv4 address in the first 4 octets with
// the rest 0, an IPv6 address in all 16.
using TFlowAddress = std::array<std::uint8_t, 16>;

// What one flow record says. Items a flow template does not give (ToS, interfaces, next hop, AS
// numbers, prefix lengths) stay 0 unless its more fields give them (flows/flowfields.h); the
// other more fields are read from the flow by the encoders that carry them.
struct TFlowRecord {
  TFlowAddress SourceAddress{};
  TFlowAddress DestAddress{};
  TFlowAddress NextHop{};
  std::uint64_t Packets = 0;
  std::uint64_t Bytes = 0;
  std::uint64_t StartMillis = 0;  // wall clock of the first packet: ms since 1970, modulo 2^64
  std::uint64_t EndMillis = 0;    // and of the last packet
  std::uint32_t FirstUptime = 0;  // the same two times as the host's uptime in ms, modulo 2^32
  std::uint32_t LastUptime = 0;
  std::uint32_t InputInterface = 0;
  std::uint32_t OutputInterface = 0;
  std::uint32_t SourceAs = 0;
  std::uint32_t DestAs = 0;
  std::uint16_t SourcePort = 0;
  std::uint16_t DestPort = 0;
  std::uint8_t Protocol = 0;
  std::uint8_t TcpFlags = 0;
  std::uint8_t Tos = 0;
  std::uint8_t SourcePrefix = 0;  // prefix lengths (masks) of the two addresses
  std::uint8_t DestPrefix = 0;
};

// The wall clock of a reading in milliseconds since 1970.
constexpr std::uint64_t UnixMillisOf(const TTickReading& Clock) {
  return std::uint64_t{Clock.UnixSecs} * 1000u + Clock.UnixNsecs / 1000000u;
}

// The largest packet a record's byte count is cut into: an Ethernet MTU.
inline constexpr std::uint64_t MaxPacketBytes = 1500;

// The packets of a flow without a Packets value: the fewest packets of at most MaxPacketBytes
// that carry Bytes (1 for 1 to 1,500 bytes, 0 for none).
constexpr std::uint64_t PacketsForBytes(std::uint64_t Bytes) {
  return Bytes / MaxPacketBytes + (Bytes % MaxPacketBytes != 0 ? 1 : 0);
}

// The TCP flags of a TCP record (protocol 6): a whole connection, SYN, ACK, PSH and FIN.
inline constexpr std::uint8_t TcpProtocol = 6;
inline constexpr std::uint8_t ConnectionTcpFlags = 0x02 | 0x10 | 0x08 | 0x01;

// The period of the size patterns when none is chosen, in seconds.
inline constexpr double DefaultPatternPeriod = 300;

// What the size patterns take from the run: its start on the steady clock, from which t, the
// seconds of a pass, is measured on the pass's clock reading (TTickReading::Steady), and the
// period P in seconds.
struct TPatternRun {
  std::chrono::steady_clock::time_point Start{};
  double Period = DefaultPatternPeriod;
};

// The sinus pattern's byte count at t seconds: Low + (High - Low) * (1 - cos(2 pi t / P)) / 2,
// rounded to the nearest integer: Low at t = 0, High at P / 2, Low again at P. A period that is
// not a positive number (0, NaN) gives Low. SinusShare is the factor of High - Low, which every
// sinus record of one clock reading shares; SinusBytesOf applies it to one flow's bounds.
inline double SinusShare(double Seconds, double Period) {
  // The remainder keeps the phase exact in a long run, where t / P alone would lose digits.
  const double phase = std::fmod(Seconds, Period) / Period;
  return (1.0 - std::cos(2.0 * std::numbers::pi * phase)) / 2.0;
}

inline std::uint32_t SinusBytesOf(std::uint32_t Low, std::uint32_t High, double Share) {
  if (!(Share > 0.0)) return Low;
  // Share is at most 1: the rounded product never passes High - Low.
  return Low + static_cast<std::uint32_t>(std::llround(Share * static_cast<double>(High - Low)));
}

inline std::uint32_t SinusBytes(std::uint32_t Low, std::uint32_t High, double Seconds,
                                double Period) {
  return SinusBytesOf(Low, High, SinusShare(Seconds, Period));
}

// The sinus share of one clock reading, computed by the first sinus record drawn with it and
// kept for the others (a pass's records share one reading): the same number, without a cosine
// per record.
struct TSinusMemo {
  std::chrono::steady_clock::time_point At{};
  double Period = 0;
  double Share = 0;
  bool Known = false;
};

// The protocols whose records carry ICMP type and code: ICMP, and ICMPv6 in IPv6 records.
inline constexpr std::uint8_t IcmpProtocol = 1;
inline constexpr std::uint8_t Icmp6Protocol = 58;

// Whether Flow makes IPv6 records: both its source and its destination hold an IPv6 form
// (TQelNetValueIp::IsIpv6). Every other flow, one with a single IPv6 address among them, makes
// IPv4 records (a sender refuses such a flow before it starts: engine/senderrun.h).
inline bool IsIpv6Flow(const TSimFlow& Flow) {
  return Flow.SourceIp.IsIpv6() && Flow.DestIp.IsIpv6();
}

// The uptime Seconds from Ticks (the exporter's uptime in ms), never before the exporter started:
// a time that would fall before it (a flow older than the exporter's uptime, as right after a
// reboot) is 0, the exporter's start, instead of wrapping to 2^32 - x, which a collector reads as
// 49.7 days ahead. Later times keep the 32-bit arithmetic that wraps.
constexpr std::uint32_t UptimeAt(std::uint32_t Ticks, std::int32_t Seconds) {
  const std::int64_t millis = std::int64_t{Ticks} + std::int64_t{Seconds} * 1000;
  return millis < 0 ? 0u : static_cast<std::uint32_t>(millis);
}

// The exporter's own address (its nexthop fact, flows/exporterfacts.h), the next hop of the
// records of flows of its family that give none of their own (no nexthop= field). Not Set: no
// fact, and the records carry what they always did. A plain value.
struct TExporterNextHop {
  bool Set = false;
  bool Ipv6 = false;  // IPv6 in all 16 octets of Address, else IPv4 in the first 4
  TFlowAddress Address{};

  // The fact of Text, an IPv4 or IPv6 address as ExporterOptionsOf checked it; nothing Set for
  // an empty text or one that is no address.
  static TExporterNextHop Of(std::string_view Text) {
    TExporterNextHop hop;
    TQelNetValueIp address;
    address.SetText(Text);
    if (address.Kind == nvkIp) {
      std::copy(address.Address.begin(), address.Address.end(), hop.Address.begin());
      hop.Set = true;
    } else if (address.Kind == nvkIp6) {
      hop.Address = address.Address6;
      hop.Ipv6 = true;
      hop.Set = true;
    }
    return hop;
  }
};

// The next hops of the records of IPv4 flows and of IPv6 flows that give none of their own.
using TExporterNextHops = std::array<TFlowAddress, 2>;
inline constexpr TExporterNextHops NoExporterNextHops{};

inline TExporterNextHops NextHopsOf(const TExporterNextHop& NextHop) {
  TExporterNextHops hops{};
  if (NextHop.Set) hops[NextHop.Ipv6 ? 1 : 0] = NextHop.Address;
  return hops;
}

// Puts the more fields that every record has an item for (interfaces, ToS, masks, next hop, AS
// numbers) into Record. Kept out of line of the draw: most flows have none.
[[gnu::noinline]] inline void ApplyBaseFields(TFlowRecord& Record, const TFlowFields& Fields) {
  if (Fields.Has(ffInput)) Record.InputInterface = Fields.Number(ffInput);
  if (Fields.Has(ffOutput)) Record.OutputInterface = Fields.Number(ffOutput);
  if (Fields.Has(ffTos)) Record.Tos = static_cast<std::uint8_t>(Fields.Number(ffTos));
  if (Fields.Has(ffSourceMask)) {
    Record.SourcePrefix = static_cast<std::uint8_t>(Fields.Number(ffSourceMask));
  }
  if (Fields.Has(ffDestMask)) {
    Record.DestPrefix = static_cast<std::uint8_t>(Fields.Number(ffDestMask));
  }
  if (Fields.Has(ffNextHop)) Record.NextHop = Fields.NextHop;
  if (Fields.Has(ffSourceAs)) Record.SourceAs = Fields.Number(ffSourceAs);
  if (Fields.Has(ffDestAs)) Record.DestAs = Fields.Number(ffDestAs);
}

// What the draw of a flow's record (DrawFlowRecord) takes from the flow's fields, worked out once:
// its family, and the ranges of its IPv4 addresses, ports, protocol, size and packets in the form
// the draws take them (values/QelNetworkTypes.h), so that drawing many records of one flow
// decides nothing twice. True to the flow as it was when Of made it; the draw reads the rest
// (IPv6 addresses, an address without a draw, times, pattern, more fields) from the flow itself.
// A plain value.
struct TFlowDraw {
  bool Ipv6 = false;  // IsIpv6Flow
  TQelIpDraw SourceIp;  // IPv4 records
  TQelIpDraw DestIp;
  TQelRangeDraw SourcePort;
  TQelRangeDraw DestPort;
  TQelRangeDraw Protocol;
  TQelRangeDraw Size;
  std::uint32_t SizeHigh = 0;  // Size's larger bound
  bool DrawPackets = false;    // the flow has a Packets range (HasPackets and nvkRange)
  TQelRangeDraw Packets;

  static TFlowDraw Of(const TSimFlow& Flow) {
    TFlowDraw plan;
    plan.Ipv6 = IsIpv6Flow(Flow);
    plan.SourceIp = Flow.SourceIp.Draw();
    plan.DestIp = Flow.DestIp.Draw();
    plan.SourcePort = Flow.SourcePort.Draw();
    plan.DestPort = Flow.DestPort.Draw();
    plan.Protocol = Flow.Protocol.Draw();
    plan.Size = Flow.Size.Draw();
    plan.SizeHigh = std::max(Flow.Size.MinValue, Flow.Size.MaxValue);
    plan.DrawPackets = Flow.HasPackets && Flow.Packets.Kind == nvkRange;
    plan.Packets = Flow.Packets.Draw();
    return plan;
  }
};

// Draws the record of one enabled flow, reading the clock of its datagram.
//
// The draws, in this order: SourceIp, DestIp (RandomAddress6 for an IPv6 flow, filling all 16
// octets of the addresses; RandomAddress otherwise, filling the first 4), SourcePort, DestPort,
// Protocol, then the byte count by the flow's Pattern, then Packets when the flow has a Packets
// range. Ports keep the low 16 bits of their draw, the protocol the low 8. The byte count lies
// between the bounds of Size (Low the smaller, High the larger, whichever way round they were
// written):
//   spRandom      drawn from Size (one draw); it becomes CarriedBytes;
//   spSinus       SinusBytes at t = the seconds from Patterns.Start to Clock.Steady (no draw);
//   spSpikesFew   High with probability 1/100, else Low (one draw);
//   spSpikesMany  High with probability 1/10, else Low (one draw);
//   any other     CarriedBytes, with no draw: the size of the nearest earlier spRandom record of
//                 the same pass (the caller starts it at 0 for a pass and keeps it across the
//                 records and datagrams of the pass).
// Packets is drawn from the flow's Packets when it has one that is a range (HasPackets and
// nvkRange), else it is PacketsForBytes of the byte count. TCP records (protocol 6 after the cut
// to 8 bits) carry ConnectionTcpFlags, all others 0. The times are FlowFrom and FlowTo seconds
// from the clock reading: uptime ms by UptimeAt (never before the exporter's start), wall clock ms
// in 64-bit arithmetic that wraps. The next hop is NextHops' of the flow's family (IPv4 first,
// then IPv6: the exporter's, TExporterNextHop; zeros without one). A flow with more fields gets
// them by ApplyBaseFields (its own next hop among them), with no draw. Sinus, when given, keeps
// the sinus share of Clock for the pass's later records.
// Plan is TFlowDraw::Of(Flow), or a copy of it made while Flow was as it is now. Inlined wherever
// it is called, so that an encoder never computes the fields it does not carry.
[[gnu::always_inline]] inline TFlowRecord DrawFlowRecord(
    const TSimFlow& Flow, const TFlowDraw& Plan, const TTickReading& Clock,
    const TPatternRun& Patterns, TRandomState& Random, std::uint32_t& CarriedBytes,
    const TExporterNextHops& NextHops = NoExporterNextHops, TSinusMemo* Sinus = nullptr) {
  TFlowRecord record;
  record.NextHop = NextHops[Plan.Ipv6 ? 1 : 0];
  if (Plan.Ipv6) [[unlikely]] {
    record.SourceAddress = Flow.SourceIp.RandomAddress6(Random);
    record.DestAddress = Flow.DestIp.RandomAddress6(Random);
  } else {
    const TQelIpBytes source = Plan.SourceIp.Random(Random, Flow.SourceIp.Address);
    const TQelIpBytes dest = Plan.DestIp.Random(Random, Flow.DestIp.Address);
    std::copy(source.begin(), source.end(), record.SourceAddress.begin());
    std::copy(dest.begin(), dest.end(), record.DestAddress.begin());
  }
  record.SourcePort = static_cast<std::uint16_t>(Plan.SourcePort.Random(Random));
  record.DestPort = static_cast<std::uint16_t>(Plan.DestPort.Random(Random));
  record.Protocol = static_cast<std::uint8_t>(Plan.Protocol.Random(Random));
  const std::uint32_t low = Plan.Size.Low;
  const std::uint32_t high = Plan.SizeHigh;
  switch (Flow.Pattern) {
    case spRandom:
      CarriedBytes = Plan.Size.Random(Random);
      record.Bytes = CarriedBytes;
      break;
    case spSinus: {
      if (Sinus != nullptr && Sinus->Known && Sinus->At == Clock.Steady &&
          Sinus->Period == Patterns.Period) {
        record.Bytes = SinusBytesOf(low, high, Sinus->Share);
        break;
      }
      const double seconds = std::chrono::duration<double>(Clock.Steady - Patterns.Start).count();
      const double share = SinusShare(seconds, Patterns.Period);
      if (Sinus != nullptr) *Sinus = {Clock.Steady, Patterns.Period, share, true};
      record.Bytes = SinusBytesOf(low, high, share);
      break;
    }
    case spSpikesFew:
      record.Bytes = Random.Below(100) == 0 ? high : low;
      break;
    case spSpikesMany:
      record.Bytes = Random.Below(10) == 0 ? high : low;
      break;
    default:
      record.Bytes = CarriedBytes;
      break;
  }
  record.Packets = Plan.DrawPackets ? Plan.Packets.Random(Random) : PacketsForBytes(record.Bytes);
  record.TcpFlags = record.Protocol == TcpProtocol ? ConnectionTcpFlags : 0;
  record.FirstUptime = UptimeAt(Clock.Ticks, Flow.FlowFrom);
  record.LastUptime = UptimeAt(Clock.Ticks, Flow.FlowTo);
  const std::uint64_t now = UnixMillisOf(Clock);
  record.StartMillis = now + static_cast<std::uint64_t>(std::int64_t{Flow.FlowFrom} * 1000);
  record.EndMillis = now + static_cast<std::uint64_t>(std::int64_t{Flow.FlowTo} * 1000);
  if (Flow.More) [[unlikely]] ApplyBaseFields(record, *Flow.More);
  return record;
}

// The same, the plan made for this draw alone.
[[gnu::always_inline]] inline TFlowRecord DrawFlowRecord(
    const TSimFlow& Flow, const TTickReading& Clock, const TPatternRun& Patterns,
    TRandomState& Random, std::uint32_t& CarriedBytes,
    const TExporterNextHops& NextHops = NoExporterNextHops, TSinusMemo* Sinus = nullptr) {
  return DrawFlowRecord(Flow, TFlowDraw::Of(Flow), Clock, Patterns, Random, CarriedBytes,
                        NextHops, Sinus);
}

// The items of a record a wire field can carry; Zero is a field that always holds 0 (padding).
enum class TRecordItem : std::uint8_t {
  Zero,
  SourceAddress,
  DestAddress,
  NextHop,
  SourcePort,
  DestPort,
  IcmpTypeCode,   // an ICMP record's type and code (the destination port, as v5 carries them)
  Icmp6TypeCode,  // the same for an ICMPv6 record (protocol 58)
  Protocol,
  TcpFlags,
  Tos,
  InputInterface,
  OutputInterface,
  Packets,
  Bytes,
  FirstUptime,
  LastUptime,
  StartMillis,
  EndMillis,
  SourceAs,
  DestAs,
  SourcePrefix,
  DestPrefix,
};

// One wire field: the information element (field type) number a template announces for it (0 in
// a fixed layout, which announces nothing), its length in octets and the item it carries. A number
// goes big-endian into 1, 2, 4 or 8 octets and keeps its low-order octets when it is wider; an
// address takes 4 or 16 octets of its TFlowAddress, from the first.
struct TFieldSpec {
  std::uint16_t ElementId = 0;
  std::uint16_t Length = 0;
  TRecordItem Item = TRecordItem::Zero;
};

// The octets a record of the list takes.
template <std::size_t N>
constexpr std::size_t RecordSizeOf(const std::array<TFieldSpec, N>& Fields) {
  std::size_t size = 0;
  for (const TFieldSpec& field : Fields) size += field.Length;
  return size;
}

namespace recorddetail {

template <std::size_t N>
constexpr std::size_t FieldOffset(const std::array<TFieldSpec, N>& Fields, std::size_t Index) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < Index; ++i) offset += Fields[i].Length;
  return offset;
}

constexpr bool IsAddress(TRecordItem Item) {
  return Item == TRecordItem::SourceAddress || Item == TRecordItem::DestAddress ||
         Item == TRecordItem::NextHop;
}

template <TRecordItem Item>
constexpr const TFlowAddress& AddressOf(const TFlowRecord& Record) {
  if constexpr (Item == TRecordItem::SourceAddress) return Record.SourceAddress;
  if constexpr (Item == TRecordItem::DestAddress) return Record.DestAddress;
  if constexpr (Item == TRecordItem::NextHop) return Record.NextHop;
}

template <TRecordItem Item>
constexpr std::uint64_t NumberOf(const TFlowRecord& Record) {
  switch (Item) {
    case TRecordItem::SourcePort: return Record.SourcePort;
    case TRecordItem::DestPort: return Record.DestPort;
    case TRecordItem::IcmpTypeCode: return Record.Protocol == IcmpProtocol ? Record.DestPort : 0;
    case TRecordItem::Icmp6TypeCode:
      return Record.Protocol == Icmp6Protocol ? Record.DestPort : 0;
    case TRecordItem::Protocol: return Record.Protocol;
    case TRecordItem::TcpFlags: return Record.TcpFlags;
    case TRecordItem::Tos: return Record.Tos;
    case TRecordItem::InputInterface: return Record.InputInterface;
    case TRecordItem::OutputInterface: return Record.OutputInterface;
    case TRecordItem::Packets: return Record.Packets;
    case TRecordItem::Bytes: return Record.Bytes;
    case TRecordItem::FirstUptime: return Record.FirstUptime;
    case TRecordItem::LastUptime: return Record.LastUptime;
    case TRecordItem::StartMillis: return Record.StartMillis;
    case TRecordItem::EndMillis: return Record.EndMillis;
    case TRecordItem::SourceAs: return Record.SourceAs;
    case TRecordItem::DestAs: return Record.DestAs;
    case TRecordItem::SourcePrefix: return Record.SourcePrefix;
    case TRecordItem::DestPrefix: return Record.DestPrefix;
    default: return 0;
  }
}

template <TFieldSpec Field>
inline void StoreField(std::uint8_t* Out, const TFlowRecord& Record) {
  if constexpr (IsAddress(Field.Item)) {
    static_assert(Field.Length == 4 || Field.Length == 16, "an address takes 4 or 16 octets");
    std::memcpy(Out, AddressOf<Field.Item>(Record).data(), Field.Length);
  } else {
    const std::uint64_t value = NumberOf<Field.Item>(Record);
    if constexpr (Field.Length == 1) {
      Out[0] = static_cast<std::uint8_t>(value);
    } else if constexpr (Field.Length == 2) {
      StoreBe16(Out, static_cast<std::uint16_t>(value));
    } else if constexpr (Field.Length == 4) {
      StoreBe32(Out, static_cast<std::uint32_t>(value));
    } else {
      static_assert(Field.Length == 8, "a number takes 1, 2, 4 or 8 octets");
      StoreBe64(Out, value);
    }
  }
}

template <const auto& Fields, std::size_t... I>
inline void StoreFields(std::uint8_t* Out, const TFlowRecord& Record, std::index_sequence<I...>) {
  (StoreField<Fields[I]>(Out + FieldOffset(Fields, I), Record), ...);
}

}  // namespace recorddetail

// Writes Record at Out as Fields lay it out: RecordSizeOf(Fields) octets, every one of them.
template <const auto& Fields>
inline void StoreRecord(std::uint8_t* Out, const TFlowRecord& Record) {
  recorddetail::StoreFields<Fields>(Out, Record, std::make_index_sequence<Fields.size()>{});
}

}  // namespace vandrel
