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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "engine/byteorder.h"
#include "engine/tickcount.h"
#include "flows/simflow.h"
#include "values/randomsource.h"

namespace vandrel {

// An address as a record carries it, first octet first: an IPv4 address in the first 4 octets with
// the rest 0, an IPv6 address in all 16.
using TFlowAddress = std::array<std::uint8_t, 16>;

// What one flow record says. Items a flow template does not give yet (packets, TCP flags, ToS,
// interfaces, next hop, AS numbers, prefix lengths) stay 0.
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

// Draws the record of one enabled flow, reading the clock of its datagram.
//
// The draws, in this order: SourceIp, DestIp, SourcePort, DestPort, Protocol and, when the flow's
// Pattern is 0, Size. A flow with another Pattern draws no size and carries CarriedBytes: the size
// of the nearest earlier Pattern-0 record of the same pass (the caller starts it at 0 for a pass
// and keeps it across the records and datagrams of the pass). Ports keep the low 16 bits of their
// draw, the protocol the low 8. The times are FlowFrom and FlowTo seconds from the clock reading:
// uptime ms in 32-bit arithmetic that wraps, wall clock ms in 64-bit arithmetic that wraps.
inline TFlowRecord DrawFlowRecord(const TSimFlow& Flow, const TTickReading& Clock,
                                  TRandomState& Random, std::uint32_t& CarriedBytes) {
  TFlowRecord record;
  const TQelIpBytes source = Flow.SourceIp.RandomAddress(Random);
  const TQelIpBytes dest = Flow.DestIp.RandomAddress(Random);
  std::copy(source.begin(), source.end(), record.SourceAddress.begin());
  std::copy(dest.begin(), dest.end(), record.DestAddress.begin());
  record.SourcePort = static_cast<std::uint16_t>(Flow.SourcePort.RandomValue(Random));
  record.DestPort = static_cast<std::uint16_t>(Flow.DestPort.RandomValue(Random));
  record.Protocol = static_cast<std::uint8_t>(Flow.Protocol.RandomValue(Random));
  if (Flow.Pattern == 0) CarriedBytes = Flow.Size.RandomValue(Random);
  record.Bytes = CarriedBytes;
  record.FirstUptime = Clock.Ticks + static_cast<std::uint32_t>(Flow.FlowFrom) * 1000u;
  record.LastUptime = Clock.Ticks + static_cast<std::uint32_t>(Flow.FlowTo) * 1000u;
  const std::uint64_t now = UnixMillisOf(Clock);
  record.StartMillis = now + static_cast<std::uint64_t>(std::int64_t{Flow.FlowFrom} * 1000);
  record.EndMillis = now + static_cast<std::uint64_t>(std::int64_t{Flow.FlowTo} * 1000);
  return record;
}

// The items of a record a wire field can carry; Zero is a field that always holds 0 (padding).
enum class TRecordItem : std::uint8_t {
  Zero,
  SourceAddress,
  DestAddress,
  NextHop,
  SourcePort,
  DestPort,
  IcmpTypeCode,  // an ICMP record's type and code (the destination port, as v5 carries them)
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
    case TRecordItem::IcmpTypeCode: return Record.Protocol == 1 ? Record.DestPort : 0;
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
