// NetFlow version 5 export packets: the wire layouts, the byte-order helpers and the assembly of
// one packet from the flow list.
//
// A packet is a 24-byte TNetFlowV5Header followed by one 48-byte TNetFlowV5Record for every
// enabled flow, in list order, with nothing before, between or after them. The two structs give
// the layouts (sizes and offsets); every multi-byte field goes onto the wire in network byte order
// (big-endian), written through engine/byteorder.h on any host.
//
// The assembly is independent of sockets and clocks: the caller hands it the clock to read and
// the buffer to append to, so that a test can fix the time and a sender can reuse one buffer for
// every packet. It runs on one thread at a time (it draws from the process-wide random source).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/flowrecord.h"
#include "engine/tickcount.h"
#include "engine/udplimits.h"
#include "flows/simflow.h"
#include "values/randomsource.h"

namespace vandrel {

inline constexpr std::size_t NetFlowV5HeaderSize = 24;
inline constexpr std::size_t NetFlowV5RecordSize = 48;
// The most records that fit into one datagram: 24 + 48 * 1364 = 65,496 bytes.
inline constexpr std::size_t MaxNetFlowV5Records =
    (MaxUdpPayload - NetFlowV5HeaderSize) / NetFlowV5RecordSize;

// The size of a packet with the given number of records.
constexpr std::size_t NetFlowV5PacketSize(std::size_t records) {
  return NetFlowV5HeaderSize + NetFlowV5RecordSize * records;
}

// The packet header. All fields in network byte order.
struct TNetFlowV5Header {
  std::uint16_t version = 0;        // 5
  std::uint16_t count = 0;          // records that follow, low 16 bits
  std::uint32_t sys_uptime = 0;     // T: milliseconds since the host started, wrapping
  std::uint32_t unix_secs = 0;      // wall clock read together with T: seconds since 1970
  std::uint32_t unix_nsecs = 0;     // and the nanoseconds of that second
  std::uint32_t flow_sequence = 0;  // records the exporter sent in its earlier packets
  std::uint8_t engine_type = 0;
  std::uint8_t engine_id = 0;
  std::uint16_t sampling_interval = 0;
};

// One flow record. All fields in network byte order; the addresses are the four octets as
// drawn, first octet first.
struct TNetFlowV5Record {
  std::array<std::uint8_t, 4> srcaddr{};
  std::array<std::uint8_t, 4> dstaddr{};
  std::array<std::uint8_t, 4> nexthop{};
  std::uint16_t input = 0;
  std::uint16_t output = 0;
  std::uint32_t dPkts = 0;
  std::uint32_t dOctets = 0;
  std::uint32_t first = 0;  // T + 1000 * FlowFrom, modulo 2^32
  std::uint32_t last = 0;   // T + 1000 * FlowTo, modulo 2^32
  std::uint16_t srcport = 0;
  std::uint16_t dstport = 0;
  std::uint8_t pad1 = 0;
  std::uint8_t tcp_flags = 0;
  std::uint8_t prot = 0;
  std::uint8_t tos = 0;
  std::uint16_t src_as = 0;
  std::uint16_t dst_as = 0;
  std::uint8_t src_mask = 0;
  std::uint8_t dst_mask = 0;
  std::uint16_t pad2 = 0;
};

static_assert(sizeof(TNetFlowV5Header) == NetFlowV5HeaderSize);
static_assert(sizeof(TNetFlowV5Record) == NetFlowV5RecordSize);

// Exchanges the two low-order bytes; the two high-order bytes pass unchanged.
std::uint32_t SwapWord(std::uint32_t Value);
// Reverses the order of the four bytes.
std::uint32_t SwapLong(std::uint32_t Value);

// Reads the clocks once for a packet; called under the flow list's Lock.
using TNetFlowV5ClockReader = std::function<TTickReading()>;
// Told n, the number of enabled flows, right after they were counted and while Lock is held.
using TNetFlowV5CountReport = std::function<void(std::uint32_t)>;

class TFlowDrawCache;

// What an exporter puts into its packets besides the records: the header's flow_sequence and
// engine_id, and the milliseconds added to the clock's Ticks (the header's sys_uptime and the
// records' first and last), wrapping, for an exporter that has been up longer than the host.
// Random, when set, is the exporter's own generator the records are drawn from (borrowed); else
// they come from the process-wide source.
struct TNetFlowV5Identity {
  std::uint32_t FlowSequence = 0;
  std::uint8_t EngineId = 0;
  std::uint32_t UptimeOffset = 0;
  TRandomState* Random = nullptr;
  // The exporter's next hop for flows without one of their own (borrowed); none: nullptr.
  const TExporterNextHop* NextHop = nullptr;
  // The exporter's plans of the draws, kept from packet to packet (borrowed,
  // engine/recordsource.h); none: nullptr, and each packet works them out for itself.
  TFlowDrawCache* Draws = nullptr;
};

// The counts one data record carries, as its datagram holds them, and the flow it comes from.
struct TRecordCounts {
  int Flow = 0;  // the flow's index in the list
  std::uint64_t Packets = 0;
  std::uint64_t Bytes = 0;
};

// Assembles one packet from FlowList and appends its 24 + 48 * n bytes to Datagram; answers n.
//
// Under FlowList.Lock, held from before the counting to after the last record: counts the enabled
// flows (n), reports n to Counted (when given), reads the clock once through ReadClock (T and the
// wall clock of the header, and the steady clock the size patterns measure t on), then writes the
// header and, in list order, one record per enabled flow: the record DrawFlowRecord draws
// (engine/flowrecord.h), with Patterns for the size patterns. Identity goes into the header as it
// is (engine_type and sampling_interval are 0). Records, when given, gets each record's flow and
// counts appended as the packet holds them. The flows are not changed; the size of the datagram
// is not limited here. When anything fails, Datagram and Records are left as they were and the
// failure passes on. ReadClock and Counted must not change the list; should the record pass find
// another number of enabled flows than the count, the assembly fails with Exception.
//
// Datagram only grows by the packet: a caller that clears it and keeps its capacity builds
// packets without allocating.
std::uint32_t AssembleNetFlowV5Packet(TSimFlowList& FlowList, const TNetFlowV5Identity& Identity,
                                      const TNetFlowV5ClockReader& ReadClock,
                                      const TNetFlowV5CountReport& Counted,
                                      std::vector<std::uint8_t>& Datagram,
                                      const TPatternRun& Patterns = {},
                                      std::vector<TRecordCounts>* Records = nullptr);

// The same for an exporter of engine ID 0 on the host's uptime, FlowSequence in the header.
std::uint32_t AssembleNetFlowV5Packet(TSimFlowList& FlowList, std::uint32_t FlowSequence,
                                      const TNetFlowV5ClockReader& ReadClock,
                                      const TNetFlowV5CountReport& Counted,
                                      std::vector<std::uint8_t>& Datagram,
                                      const TPatternRun& Patterns = {});

// The same with a fixed clock reading and no report: for tests and benchmarks.
std::uint32_t AssembleNetFlowV5Packet(TSimFlowList& FlowList, std::uint32_t FlowSequence,
                                      const TTickReading& Clock,
                                      std::vector<std::uint8_t>& Datagram,
                                      const TPatternRun& Patterns = {});

}  // namespace vandrel
