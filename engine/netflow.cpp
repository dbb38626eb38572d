#include "engine/netflow.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "engine/byteorder.h"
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

// T plus a signed number of seconds, in 32-bit arithmetic that wraps.
std::uint32_t TicksAt(std::uint32_t Ticks, std::int32_t Seconds) {
  return Ticks + static_cast<std::uint32_t>(Seconds) * 1000u;
}

// Writes the four octets of an address, first octet first.
void StoreAddress(std::uint8_t* Out, const TQelIpBytes& Address) {
  std::memcpy(Out, Address.data(), Address.size());
}

}  // namespace

std::uint32_t AssembleNetFlowV5Packet(TSimFlowList& FlowList, std::uint32_t FlowSequence,
                                      const TNetFlowV5ClockReader& ReadClock,
                                      const TNetFlowV5CountReport& Counted,
                                      std::vector<std::uint8_t>& Datagram) {
  const std::size_t start = Datagram.size();
  try {
    std::scoped_lock lock(FlowList.Lock);  // the flows, from counting to the last record
    std::uint32_t n = 0;
    for (int i = 0; i < FlowList.Count(); ++i) {
      if (FlowList.FlowAt(i).Enabled) ++n;
    }
    if (Counted) Counted(n);
    const TTickReading clock = ReadClock();

    // The packet's size is known: one resize, then every field is written in place. The new
    // bytes are zero, which every field not written below must hold.
    Datagram.resize(start + NetFlowV5PacketSize(n));
    std::uint8_t* out = Datagram.data() + start;
    StoreBe16(out + offsetof(TNetFlowV5Header, version), 5);
    StoreBe16(out + offsetof(TNetFlowV5Header, count), static_cast<std::uint16_t>(n));
    StoreBe32(out + offsetof(TNetFlowV5Header, sys_uptime), clock.Ticks);
    StoreBe32(out + offsetof(TNetFlowV5Header, unix_secs), clock.UnixSecs);
    StoreBe32(out + offsetof(TNetFlowV5Header, unix_nsecs), clock.UnixNsecs);
    StoreBe32(out + offsetof(TNetFlowV5Header, flow_sequence), FlowSequence);
    out += NetFlowV5HeaderSize;

    // The draws go through a local copy of the generator's state, which stays in registers
    // across the records instead of being stored after every number.
    TRandomStateLoan random;
    std::uint32_t written = 0;
    std::uint32_t carriedOctets = 0;  // dOctets of the latest Pattern-0 record
    for (int i = 0; i < FlowList.Count(); ++i) {
      const TSimFlow& flow = FlowList.FlowAt(i);
      if (!flow.Enabled) continue;
      // Only a callback that broke its contract could have enabled a flow since the count.
      if (written == n) throw Exception("The flow list changed while a packet was assembled.");
      // The fields go straight into the zeroed buffer: a record built on the stack from narrow
      // fields and copied out in wide words would stall on every copy.
      StoreAddress(out + offsetof(TNetFlowV5Record, srcaddr),
                   flow.SourceIp.RandomAddress(random.State));
      StoreAddress(out + offsetof(TNetFlowV5Record, dstaddr),
                   flow.DestIp.RandomAddress(random.State));
      StoreBe16(out + offsetof(TNetFlowV5Record, srcport),
                static_cast<std::uint16_t>(flow.SourcePort.RandomValue(random.State)));
      StoreBe16(out + offsetof(TNetFlowV5Record, dstport),
                static_cast<std::uint16_t>(flow.DestPort.RandomValue(random.State)));
      StoreBe32(out + offsetof(TNetFlowV5Record, first), TicksAt(clock.Ticks, flow.FlowFrom));
      StoreBe32(out + offsetof(TNetFlowV5Record, last), TicksAt(clock.Ticks, flow.FlowTo));
      out[offsetof(TNetFlowV5Record, prot)] =
          static_cast<std::uint8_t>(flow.Protocol.RandomValue(random.State));
      if (flow.Pattern == 0) carriedOctets = flow.Size.RandomValue(random.State);
      StoreBe32(out + offsetof(TNetFlowV5Record, dOctets), carriedOctets);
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
