#include "engine/netflow.h"

#include <array>
#include <cstddef>
#include <mutex>

#include "engine/byteorder.h"
#include "engine/flowrecord.h"
#include "engine/recordsource.h"
#include "values/errors.h"
#include "values/randomsource.h"

namespace vandrel {

// Value transforms only: the packet code writes its fields through byteorder.h.
std::uint32_t SwapWord(std::uint32_t Value) {
  return (Value & 0xFFFF0000u) | ((Value & 0x00FFu) << 8) | ((Value & 0xFF00u) >> 8);
}

std::uint32_t SwapLong(std::uint32_t Value) {
  return ((Value & 0x000000FFu) << 24) | ((Value & 0x0000FF00u) << 8) |
         ((Value & 0x00FF0000u) >> 8) | ((Value & 0xFF000000u) >> 24);
}

namespace {

using Item = TRecordItem;

// The record of a v5 packet as a field list, in wire order; the pads are Zero fields.
constexpr std::array<TFieldSpec, 20> NetFlowV5Fields{{
    {0, 4, Item::SourceAddress},  // srcaddr
    {0, 4, Item::DestAddress},    // dstaddr
    {0, 4, Item::NextHop},        // nexthop
    {0, 2, Item::InputInterface},
    {0, 2, Item::OutputInterface},
    {0, 4, Item::Packets},      // dPkts
    {0, 4, Item::Bytes},        // dOctets
    {0, 4, Item::FirstUptime},  // first
    {0, 4, Item::LastUptime},   // last
    {0, 2, Item::SourcePort},
    {0, 2, Item::DestPort},
    {0, 1, Item::Zero},  // pad1
    {0, 1, Item::TcpFlags},
    {0, 1, Item::Protocol},
    {0, 1, Item::Tos},
    {0, 2, Item::SourceAs},
    {0, 2, Item::DestAs},
    {0, 1, Item::SourcePrefix},  // src_mask
    {0, 1, Item::DestPrefix},    // dst_mask
    {0, 2, Item::Zero},          // pad2
}};

// The list and the struct describe the same record.
constexpr bool FieldAt(std::size_t Offset, std::uint16_t Length, Item What) {
  std::size_t at = 0;
  for (const TFieldSpec& field : NetFlowV5Fields) {
    if (field.Item == What) return at == Offset && field.Length == Length;
    at += field.Length;
  }
  return false;
}
static_assert(RecordSizeOf(NetFlowV5Fields) == NetFlowV5RecordSize);
static_assert(FieldAt(offsetof(TNetFlowV5Record, srcaddr), 4, Item::SourceAddress));
static_assert(FieldAt(offsetof(TNetFlowV5Record, dstaddr), 4, Item::DestAddress));
static_assert(FieldAt(offsetof(TNetFlowV5Record, nexthop), 4, Item::NextHop));
static_assert(FieldAt(offsetof(TNetFlowV5Record, input), 2, Item::InputInterface));
static_assert(FieldAt(offsetof(TNetFlowV5Record, output), 2, Item::OutputInterface));
static_assert(FieldAt(offsetof(TNetFlowV5Record, dPkts), 4, Item::Packets));
static_assert(FieldAt(offsetof(TNetFlowV5Record, dOctets), 4, Item::Bytes));
static_assert(FieldAt(offsetof(TNetFlowV5Record, first), 4, Item::FirstUptime));
static_assert(FieldAt(offsetof(TNetFlowV5Record, last), 4, Item::LastUptime));
static_assert(FieldAt(offsetof(TNetFlowV5Record, srcport), 2, Item::SourcePort));
static_assert(FieldAt(offsetof(TNetFlowV5Record, dstport), 2, Item::DestPort));
static_assert(FieldAt(offsetof(TNetFlowV5Record, tcp_flags), 1, Item::TcpFlags));
static_assert(FieldAt(offsetof(TNetFlowV5Record, prot), 1, Item::Protocol));
static_assert(FieldAt(offsetof(TNetFlowV5Record, tos), 1, Item::Tos));
static_assert(FieldAt(offsetof(TNetFlowV5Record, src_as), 2, Item::SourceAs));
static_assert(FieldAt(offsetof(TNetFlowV5Record, dst_as), 2, Item::DestAs));
static_assert(FieldAt(offsetof(TNetFlowV5Record, src_mask), 1, Item::SourcePrefix));
static_assert(FieldAt(offsetof(TNetFlowV5Record, dst_mask), 1, Item::DestPrefix));

}  // namespace

namespace {

void StoreNetFlowV5Header(std::uint8_t* Out, std::uint32_t Count, const TTickReading& Clock,
                          const TNetFlowV5Identity& Identity) {
  StoreBe16(Out + offsetof(TNetFlowV5Header, version), 5);
  StoreBe16(Out + offsetof(TNetFlowV5Header, count), static_cast<std::uint16_t>(Count));
  StoreBe32(Out + offsetof(TNetFlowV5Header, sys_uptime), Clock.Ticks);
  StoreBe32(Out + offsetof(TNetFlowV5Header, unix_secs), Clock.UnixSecs);
  StoreBe32(Out + offsetof(TNetFlowV5Header, unix_nsecs), Clock.UnixNsecs);
  StoreBe32(Out + offsetof(TNetFlowV5Header, flow_sequence), Identity.FlowSequence);
  Out[offsetof(TNetFlowV5Header, engine_type)] = 0;
  Out[offsetof(TNetFlowV5Header, engine_id)] = Identity.EngineId;
  StoreBe16(Out + offsetof(TNetFlowV5Header, sampling_interval), 0);
}

}  // namespace

namespace {

// The packet, with every record's flow and counts noted in Records when NoteRecords (the check
// is made once per packet, not once per record). Inlined into both entry points below.
template <bool NoteRecords>
[[gnu::always_inline]] inline std::uint32_t AssembleV5(TSimFlowList& FlowList,
                                                       const TNetFlowV5Identity& Identity,
                                                       const TNetFlowV5ClockReader& ReadClock,
                                                       const TNetFlowV5CountReport& Counted,
                                                       std::vector<std::uint8_t>& Datagram,
                                                       const TPatternRun& Patterns,
                                                       std::vector<TRecordCounts>* Records) {
  const std::size_t start = Datagram.size();
  const std::size_t firstRecord = NoteRecords ? Records->size() : 0;
  try {
    // v5 has no IPv6 records to plan for.
    TRecordSource source(FlowList, Patterns, false, Identity.Random, Identity.Draws);
    if (Identity.NextHop != nullptr) source.SetNextHop(*Identity.NextHop);
    const std::uint32_t n = source.Enabled();
    if (Counted) Counted(n);
    const TTickReading clock = source.ReadClock(ReadClock, Identity.UptimeOffset);
    // The packet's size is known: one resize, then every field is written in place.
    Datagram.resize(start + NetFlowV5PacketSize(n));
    std::uint8_t* out = Datagram.data() + start;
    StoreNetFlowV5Header(out, n, clock, Identity);
    out += NetFlowV5HeaderSize;
    TPassDraws draws(source.RandomSource());
    std::uint32_t written = 0;
    const int flows = source.Flows();
    for (int i = 0; i < flows; ++i) {
      const TSimFlow& flow = source.FlowAt(i);
      if (!flow.Enabled) continue;
      // Only a clock reader that broke its contract could have enabled a flow since the count.
      if (written == n) throw Exception(TRecordSource::ListChanged);
      // The record is a local value the compiler keeps in registers; StoreRecord writes each of
      // its fields from there straight into the buffer.
      const TFlowRecord record = source.Draw(flow, i, clock, draws);
      StoreRecord<NetFlowV5Fields>(out, record);
      if constexpr (NoteRecords) {
        Records->push_back({i, static_cast<std::uint32_t>(record.Packets),
                            static_cast<std::uint32_t>(record.Bytes)});
      }
      out += NetFlowV5RecordSize;
      ++written;
    }
    if (written != n) throw Exception(TRecordSource::ListChanged);
    return n;
  } catch (...) {
    Datagram.resize(start);
    if constexpr (NoteRecords) Records->resize(firstRecord);
    throw;
  }
}

}  // namespace

std::uint32_t AssembleNetFlowV5Packet(TSimFlowList& FlowList, const TNetFlowV5Identity& Identity,
                                      const TNetFlowV5ClockReader& ReadClock,
                                      const TNetFlowV5CountReport& Counted,
                                      std::vector<std::uint8_t>& Datagram,
                                      const TPatternRun& Patterns,
                                      std::vector<TRecordCounts>* Records) {
  if (Records != nullptr) {
    return AssembleV5<true>(FlowList, Identity, ReadClock, Counted, Datagram, Patterns, Records);
  }
  return AssembleV5<false>(FlowList, Identity, ReadClock, Counted, Datagram, Patterns, nullptr);
}

std::uint32_t AssembleNetFlowV5Packet(TSimFlowList& FlowList, std::uint32_t FlowSequence,
                                      const TNetFlowV5ClockReader& ReadClock,
                                      const TNetFlowV5CountReport& Counted,
                                      std::vector<std::uint8_t>& Datagram,
                                      const TPatternRun& Patterns) {
  return AssembleV5<false>(FlowList, TNetFlowV5Identity{FlowSequence, 0, 0}, ReadClock, Counted,
                           Datagram, Patterns, nullptr);
}

std::uint32_t AssembleNetFlowV5Packet(TSimFlowList& FlowList, std::uint32_t FlowSequence,
                                      const TTickReading& Clock,
                                      std::vector<std::uint8_t>& Datagram,
                                      const TPatternRun& Patterns) {
  return AssembleNetFlowV5Packet(
      FlowList, FlowSequence, [&Clock] { return Clock; }, nullptr, Datagram, Patterns);
}

}  // namespace vandrel
