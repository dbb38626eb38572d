#include "netflow.h"

#include <bit>
#include <cstring>
#include <mutex>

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

// T plus a signed number of seconds, in 32-bit arithmetic that wraps.
std::uint32_t TicksAt(std::uint32_t Ticks, std::int32_t Seconds) {
  return Ticks + static_cast<std::uint32_t>(Seconds) * 1000u;
}

void AppendBytes(std::vector<std::uint8_t>& Datagram, const void* Data, std::size_t Size) {
  const std::size_t at = Datagram.size();
  Datagram.resize(at + Size);
  std::memcpy(Datagram.data() + at, Data, Size);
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
    std::scoped_lock lock(FlowList.Lock);  // the flows, from counting to the last record
    std::uint32_t n = 0;
    for (int i = 0; i < FlowList.Count(); ++i) {
      if (FlowList.Flows(i).Enabled) ++n;
    }
    header.count = NetWord(n);
    if (Counted) Counted(n);
    const TTickReading clock = ReadClock();
    header.sys_uptime = SwapLong(clock.Ticks);
    header.unix_secs = SwapLong(clock.UnixSecs);
    header.unix_nsecs = SwapLong(clock.UnixNsecs);
    Datagram.reserve(start + NetFlowV5PacketSize(n));
    AppendBytes(Datagram, &header, sizeof header);

    std::uint32_t carriedOctets = 0;  // dOctets of the latest Pattern-0 record, network order
    for (int i = 0; i < FlowList.Count(); ++i) {
      TSimFlow& flow = FlowList.Flows(i);
      if (!flow.Enabled) continue;
      TNetFlowV5Record record;
      record.srcaddr = flow.SourceIp.RandomAddress();
      record.dstaddr = flow.DestIp.RandomAddress();
      record.srcport = NetWord(flow.SourcePort.RandomValue());
      record.dstport = NetWord(flow.DestPort.RandomValue());
      record.first = SwapLong(TicksAt(clock.Ticks, flow.FlowFrom));
      record.last = SwapLong(TicksAt(clock.Ticks, flow.FlowTo));
      record.prot = static_cast<std::uint8_t>(flow.Protocol.RandomValue());
      if (flow.Pattern == 0) carriedOctets = SwapLong(flow.Size.RandomValue());
      record.dOctets = carriedOctets;
      AppendBytes(Datagram, &record, sizeof record);
    }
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
