// The flow line: LoadFromString of any bytes, SaveToString, and the printed line read again.
//
// The line read back holds the same flow: name, check mark, integers and the printed values
// (ranges and protocols print the same; address values keep kind, address bytes (IPv4 or IPv6),
// name and comment; Packets stays given or not, and prints the same), and it prints the same line
// again, except that a host name followed by a comment gains a blank before the ";" on every
// round trip. A packet built from the flow has one record of 48 bytes whose drawn fields lie
// inside the flow's values: the bytes as its size pattern shapes them, the packets given or
// derived from the bytes, the TCP flags by the protocol.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzcheck.h"
#include "engine/netflow.h"
#include "values/randomsource.h"
#include "flows/simflow.h"

namespace vandrel::fuzz {
namespace {

std::string DescribeIp(const TQelNetValueIp& v) {
  return "kind " + std::to_string(v.Kind) + ", address " + AddressToStr(v.Address) +
         ", upper/mask " + AddressToStr(v.UpperOrMask) + ", address6 " + Address6ToStr(v.Address6) +
         ", upper6 " + Address6ToStr(v.Upper6) + ", host " + Shown(v.HostName) + ", comment " +
         Shown(v.Comment);
}

// Whether b, read from the print of a, holds the same address value. Sets grows when the print
// of b is longer than that of a by the known blank.
bool SameIp(const TQelNetValueIp& a, const TQelNetValueIp& b, bool& grows) {
  if (a.Kind == nvkHostName && !a.Comment.empty()) grows = true;
  if (a.Kind == nvkAny || a.Kind == nvkNone) return b.Kind == a.Kind;
  if (b.Comment != a.Comment) return false;
  switch (a.Kind) {
    case nvkInvalid:
      return b.Kind == nvkInvalid;
    case nvkIp:
      return b.Kind == nvkIp && b.Address == a.Address;
    case nvkIpRange:
      if (a.Address == a.UpperOrMask) return b.Kind == nvkIp && b.Address == a.Address;
      return b.Kind == nvkIpRange && b.Address == a.Address && b.UpperOrMask == a.UpperOrMask;
    case nvkSubnet:
      return b.Kind == nvkSubnet && b.Address == a.Address && b.UpperOrMask == a.UpperOrMask;
    case nvkHostName:
      return b.Kind == nvkHostName && b.HostName == a.HostName + (a.Comment.empty() ? "" : " ");
    case nvkIp6:
      return b.Kind == nvkIp6 && b.Address6 == a.Address6;
    case nvkIp6Range:
      if (a.Address6 == a.Upper6) return b.Kind == nvkIp6 && b.Address6 == a.Address6;
      return b.Kind == nvkIp6Range && b.Address6 == a.Address6 && b.Upper6 == a.Upper6;
    case nvkIp6Prefix:
      return b.Kind == nvkIp6Prefix && b.Address6 == a.Address6 && b.Upper6 == a.Upper6;
    default:
      return false;
  }
}

bool InRange(TQelNetValueRange& range, std::uint32_t value, std::uint32_t keptBits) {
  if (keptBits == 32) return range.MinValue <= value && value <= range.MaxValue;
  // The record keeps the low bits of a draw; every value inside the bounds is a candidate.
  const std::uint32_t mask = (1u << keptBits) - 1u;
  if (range.MaxValue - range.MinValue >= mask) return true;
  for (std::uint32_t v = range.MinValue;; ++v) {
    if ((v & mask) == value) return true;
    if (v == range.MaxValue) return false;
  }
}

std::uint32_t Be(const std::vector<std::uint8_t>& d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | d[at + static_cast<std::size_t>(i)];
  return v;
}

void CheckPacket(TSimFlow& flow, const std::string& context) {
  TSimFlowList list;
  auto owned = std::make_unique<TSimFlow>();
  owned->LoadFromString(flow.SaveToString());
  owned->Enabled = true;
  TSimFlow& f = *owned;
  {
    TFlowListGuard lock(list.Lock);
    list.Add(std::move(owned));
  }
  std::vector<std::uint8_t> d;
  const TTickReading clock{123456789u, 1700000000u, 5u};
  const std::uint32_t n = AssembleNetFlowV5Packet(list, 0, clock, d);
  FUZZ_CHECK(n == 1 && d.size() == NetFlowV5PacketSize(1), context);
  FUZZ_CHECK(Be(d, 0, 2) == 5 && Be(d, 2, 2) == 1, context);
  const std::size_t r = NetFlowV5HeaderSize;
  FUZZ_CHECK(InRange(f.SourcePort, Be(d, r + 32, 2), 16), context + ": srcport");
  FUZZ_CHECK(InRange(f.DestPort, Be(d, r + 34, 2), 16), context + ": dstport");
  FUZZ_CHECK(InRange(f.Protocol, d[r + 38], 8), context + ": prot");
  const std::uint32_t octets = Be(d, r + 20, 4);
  const std::uint32_t low = std::min(f.Size.MinValue, f.Size.MaxValue);
  const std::uint32_t high = std::max(f.Size.MinValue, f.Size.MaxValue);
  switch (f.Pattern) {
    case spRandom:
      FUZZ_CHECK(InRange(f.Size, octets, 32), context + ": dOctets");
      break;
    case spSinus:
      FUZZ_CHECK(low <= octets && octets <= high, context + ": dOctets of the sinus");
      break;
    case spSpikesFew:
    case spSpikesMany:
      FUZZ_CHECK(octets == low || octets == high, context + ": dOctets of a spike pattern");
      break;
    default:
      FUZZ_CHECK(octets == 0, context + ": dOctets carried from no earlier record");
      break;
  }
  const std::uint32_t packets = Be(d, r + 16, 4);
  if (f.HasPackets && f.Packets.Kind == nvkRange) {
    FUZZ_CHECK(InRange(f.Packets, packets, 32), context + ": dPkts");
  } else {
    FUZZ_CHECK(packets == (std::uint64_t{octets} + 1499) / 1500, context + ": dPkts derived");
  }
  FUZZ_CHECK(d[r + 37] == (d[r + 38] == 6 ? 0x1B : 0), context + ": tcp_flags");
  // Uptime 123456789 ms plus the flow's seconds: never before the exporter's start (0), wrapping
  // in 32 bits above it.
  const auto uptimeAt = [](std::int32_t seconds) {
    const std::int64_t millis = 123456789 + std::int64_t{seconds} * 1000;
    return millis < 0 ? 0u : static_cast<std::uint32_t>(millis);
  };
  FUZZ_CHECK(Be(d, r + 24, 4) == uptimeAt(f.FlowFrom), context + ": first");
  FUZZ_CHECK(Be(d, r + 28, 4) == uptimeAt(f.FlowTo), context + ": last");
}

}  // namespace
}  // namespace vandrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vandrel;
  using fuzz::Shown;
  static const bool once = (fuzz::UseFakeLookup(), RandSeed(1), true);
  (void)once;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  TSimFlow a;
  a.LoadFromString(input);
  const std::string line = a.SaveToString();
  TSimFlow b;
  b.LoadFromString(line);
  const std::string again = b.SaveToString();
  const std::string context =
      "input " + Shown(input) + "\n  printed " + Shown(line) + "\n  printed again " + Shown(again);

  FUZZ_CHECK(b.Name == a.Name, context);
  FUZZ_CHECK(b.Enabled == a.Enabled, context);
  FUZZ_CHECK(b.FlowFrom == a.FlowFrom && b.FlowTo == a.FlowTo && b.Pattern == a.Pattern, context);
  FUZZ_CHECK(b.Protocol.GetText() == a.Protocol.GetText(), context);
  FUZZ_CHECK(b.SourcePort.GetText() == a.SourcePort.GetText(), context);
  FUZZ_CHECK(b.DestPort.GetText() == a.DestPort.GetText(), context);
  FUZZ_CHECK(b.Size.GetText() == a.Size.GetText(), context);
  FUZZ_CHECK(b.HasPackets == a.HasPackets && b.PacketsText() == a.PacketsText(), context);
  bool grows = false;
  FUZZ_CHECK(fuzz::SameIp(a.SourceIp, b.SourceIp, grows), context + "\n  source " +
                                                              fuzz::DescribeIp(a.SourceIp) + " / " +
                                                              fuzz::DescribeIp(b.SourceIp));
  FUZZ_CHECK(fuzz::SameIp(a.DestIp, b.DestIp, grows), context + "\n  destination " +
                                                          fuzz::DescribeIp(a.DestIp) + " / " +
                                                          fuzz::DescribeIp(b.DestIp));
  if (!grows) FUZZ_CHECK(again == line, context);

  fuzz::CheckPacket(a, context);
  return 0;
}
