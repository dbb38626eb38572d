#include "engine/netflow.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "values/errors.h"
#include "values/randomsource.h"

namespace vandrel {

// The swaps are unconditional, so they give network byte order only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "SwapWord and SwapLong assume a little-endian host");

std::uint32_t SwapWord(std::uint32_t Value) {
  return (Value & 0xFFFF0000u) | ((Value & 0x00FFu) << 8) | ((Value & 0xFF00u) >> 8);
}

std::uint32_t SwapLong(std::uint32_t Value) {
  return ((Value & 0x000000FFu) << 24) | ((Value & 0x0000FF00u) << 8) |
         ((Value & 0x00FF0000u) >> 8) | ((Value & 0xFF000000u) >> 24);
}

namespace {

std::uint16_t NetWord(std::uint32_t Value) { return static_cast<std::uint16_t>(SwapWord(Value)); }

// Writes Value's bytes at Record + Offset.
template <typename T>
void Put(std::uint8_t* Record, std::size_t Offset, const T& Value) {
  std::memcpy(Record + Offset, &Value, sizeof Value);
}

// T plus a signed number of seconds, in 32-bit arithmetic that wraps.
std::uint32_t TicksAt(std::uint32_t Ticks, std::int32_t Seconds) {
  return Ticks + static_cast<std::uint32_t>(Seconds) * 1000u;
}

}  // namespace

std::uint32_t AssembleNetFlowV5Packet(TSimFlowList& FlowList, std::uint32_t FlowSequence,
                                      const TNetFlowV5ClockReader& ReadClock,
                                      const TNetFlowV5CountReport& Counted,
                                      std::vector<std::uint8_t>& Datagram) {
  const std::size_t start = Datagram.size();
  TNetFlowV5Header header;
  header.version = NetWord(5);
  header.flow_sequence = SwapLong(FlowSequence);
  try {
    TFlowListGuard lock(FlowList.Lock);  // the flows, from counting to the last record
    std::uint32_t n = 0;
    for (int i = 0; i < FlowList.Count(); ++i) {
      if (FlowList.FlowAt(i).Enabled) ++n;
    }
    header.count = NetWord(n);
    if (Counted) Counted(n);
    const TTickReading clock = ReadClock();
    header.sys_uptime = SwapLong(clock.Ticks);
    header.unix_secs = SwapLong(clock.UnixSecs);
    header.unix_nsecs = SwapLong(clock.UnixNsecs);

    // The packet's size is known: one resize, then every record is written in place. The new
    // bytes are zero, which every field not written below must hold.
    Datagram.resize(start + NetFlowV5PacketSize(n));
    std::uint8_t* out = Datagram.data() + start;
    std::memcpy(out, &header, sizeof header);
    out += sizeof header;

    // The draws go through a local copy of the generator's state, which stays in registers
    // across the records instead of being stored after every number.
    TRandomStateLoan random;
    std::uint32_t written = 0;
    std::uint32_t carriedOctets = 0;  // dOctets of the latest Pattern-0 record, network order
    for (int i = 0; i < FlowList.Count(); ++i) {
      const TSimFlow& flow = FlowList.FlowAt(i);
      if (!flow.Enabled) continue;
      // Only a callback that broke its contract could have enabled a flow since the count.
      if (written == n) throw Exception("The flow list changed while a packet was assembled.");
      // The fields go straight into the zeroed buffer: a record built on the stack from narrow
      // fields and copied out in wide words would stall on every copy.
      Put(out, offsetof(TNetFlowV5Record, srcaddr), flow.SourceIp.RandomAddress(random.State));
      Put(out, offsetof(TNetFlowV5Record, dstaddr), flow.DestIp.RandomAddress(random.State));
      Put(out, offsetof(TNetFlowV5Record, srcport),
          NetWord(flow.SourcePort.RandomValue(random.State)));
      Put(out, offsetof(TNetFlowV5Record, dstport),
          NetWord(flow.DestPort.RandomValue(random.State)));
      Put(out, offsetof(TNetFlowV5Record, first), SwapLong(TicksAt(clock.Ticks, flow.FlowFrom)));
      Put(out, offsetof(TNetFlowV5Record, last), SwapLong(TicksAt(clock.Ticks, flow.FlowTo)));
      Put(out, offsetof(TNetFlowV5Record, prot),
          static_cast<std::uint8_t>(flow.Protocol.RandomValue(random.State)));
      if (flow.Pattern == 0) carriedOctets = SwapLong(flow.Size.RandomValue(random.State));
      Put(out, offsetof(TNetFlowV5Record, dOctets), carriedOctets);
      out += NetFlowV5RecordSize;
      ++written;
    }
    if (written != n) throw Exception("The flow list changed while a packet was assembled.");
    return n;
  } catch (...) {
    Datagram.resize(start);
    throw;
  }
}

std::uint32_t AssembleNetFlowV5Packet(TSimFlowList& FlowList, std::uint32_t FlowSequence,
                                      const TTickReading& Clock,
                                      std::vector<std::uint8_t>& Datagram) {
  return AssembleNetFlowV5Packet(
      FlowList, FlowSequence, [&Clock] { return Clock; }, nullptr, Datagram);
}

}  // namespace vandrel
