#include "engine/flowexport.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "engine/byteorder.h"
#include "engine/flowrecord.h"
#include "engine/netflow.h"
#include "values/errors.h"
#include "values/randomsource.h"

namespace vandrel {

namespace {

using Item = TRecordItem;

// The record of template 256 (IPv4) in each format. Comments give the v9 field type names and
// the IPFIX information element names.
constexpr std::array<TFieldSpec, 19> NetFlowV9Ipv4Fields{{
    {8, 4, Item::SourceAddress},     // IPV4_SRC_ADDR
    {12, 4, Item::DestAddress},      // IPV4_DST_ADDR
    {15, 4, Item::NextHop},          // IPV4_NEXT_HOP
    {10, 2, Item::InputInterface},   // INPUT_SNMP
    {14, 2, Item::OutputInterface},  // OUTPUT_SNMP
    {2, 4, Item::Packets},           // IN_PKTS
    {1, 4, Item::Bytes},             // IN_BYTES
    {22, 4, Item::FirstUptime},      // FIRST_SWITCHED
    {21, 4, Item::LastUptime},       // LAST_SWITCHED
    {7, 2, Item::SourcePort},        // L4_SRC_PORT
    {11, 2, Item::DestPort},         // L4_DST_PORT
    {32, 2, Item::IcmpTypeCode},     // ICMP_TYPE
    {6, 1, Item::TcpFlags},          // TCP_FLAGS
    {4, 1, Item::Protocol},          // PROTOCOL
    {5, 1, Item::Tos},               // SRC_TOS
    {16, 2, Item::SourceAs},         // SRC_AS
    {17, 2, Item::DestAs},           // DST_AS
    {9, 1, Item::SourcePrefix},      // SRC_MASK
    {13, 1, Item::DestPrefix},       // DST_MASK
}};

constexpr std::array<TFieldSpec, 19> IpfixIpv4Fields{{
    {8, 4, Item::SourceAddress},     // sourceIPv4Address
    {12, 4, Item::DestAddress},      // destinationIPv4Address
    {15, 4, Item::NextHop},          // ipNextHopIPv4Address
    {10, 4, Item::InputInterface},   // ingressInterface
    {14, 4, Item::OutputInterface},  // egressInterface
    {2, 8, Item::Packets},           // packetDeltaCount
    {1, 8, Item::Bytes},             // octetDeltaCount
    {152, 8, Item::StartMillis},     // flowStartMilliseconds
    {153, 8, Item::EndMillis},       // flowEndMilliseconds
    {7, 2, Item::SourcePort},        // sourceTransportPort
    {11, 2, Item::DestPort},         // destinationTransportPort
    {32, 2, Item::IcmpTypeCode},     // icmpTypeCodeIPv4
    {6, 1, Item::TcpFlags},          // tcpControlBits, reduced to 1 octet
    {4, 1, Item::Protocol},          // protocolIdentifier
    {5, 1, Item::Tos},               // ipClassOfService
    {16, 4, Item::SourceAs},         // bgpSourceAsNumber
    {17, 4, Item::DestAs},           // bgpDestinationAsNumber
    {9, 1, Item::SourcePrefix},      // sourceIPv4PrefixLength
    {13, 1, Item::DestPrefix},       // destinationIPv4PrefixLength
}};

// The record of template 257 (IPv6): template 256 with the IPv6 elements of the addresses
// (IPV6_SRC_ADDR / sourceIPv6Address 27, destination 28, next hop 62, 16 octets each), of the
// prefix lengths (29, 30) and the ICMPv6 type and code in IcmpElement: v9 keeps ICMP_TYPE 32,
// which nfcapd reads for ICMPv6 too; IPFIX has icmpTypeCodeIPv6 139.
template <std::size_t N>
constexpr std::array<TFieldSpec, N> Ipv6FieldsOf(const std::array<TFieldSpec, N>& Ipv4,
                                                 std::uint16_t IcmpElement) {
  std::array<TFieldSpec, N> fields = Ipv4;
  for (TFieldSpec& field : fields) {
    switch (field.Item) {
      case Item::SourceAddress: field = {27, 16, field.Item}; break;
      case Item::DestAddress: field = {28, 16, field.Item}; break;
      case Item::NextHop: field = {62, 16, field.Item}; break;
      case Item::SourcePrefix: field.ElementId = 29; break;
      case Item::DestPrefix: field.ElementId = 30; break;
      case Item::IcmpTypeCode: field = {IcmpElement, field.Length, Item::Icmp6TypeCode}; break;
      default: break;
    }
  }
  return fields;
}

constexpr std::array<TFieldSpec, 19> NetFlowV9Ipv6Fields = Ipv6FieldsOf(NetFlowV9Ipv4Fields, 32);
constexpr std::array<TFieldSpec, 19> IpfixIpv6Fields = Ipv6FieldsOf(IpfixIpv4Fields, 139);

static_assert(RecordSizeOf(NetFlowV9Ipv4Fields) == 47);
static_assert(RecordSizeOf(IpfixIpv4Fields) == 71);
static_assert(RecordSizeOf(NetFlowV9Ipv6Fields) == 83);
static_assert(RecordSizeOf(IpfixIpv6Fields) == 107);

constexpr std::uint16_t Ipv4TemplateId = 256;
constexpr std::uint16_t Ipv6TemplateId = 257;

// A template as the template set announces it.
struct TTemplateSpec {
  std::uint16_t Id;
  std::span<const TFieldSpec> Fields;
};

// The set header (ID, length) and a template record's header (ID, field count) take 4 octets
// each, and so does every field specifier (type, length).
constexpr std::size_t SetHeaderSize = 4;

constexpr std::size_t AlignUp(std::size_t Size, std::size_t Alignment) {
  return (Size + Alignment - 1) / Alignment * Alignment;
}

// What tells the two template formats apart.
struct TNetFlowV9 {
  static constexpr std::uint16_t Version = 9;
  static constexpr std::size_t HeaderSize = 20;
  static constexpr std::uint16_t TemplateSetId = 0;
  static constexpr std::size_t SetAlignment = 4;  // FlowSets padded to 32 bits
  static constexpr const auto& Ipv4Fields = NetFlowV9Ipv4Fields;
  static constexpr const auto& Ipv6Fields = NetFlowV9Ipv6Fields;
  // 256 always, 257 as well in a pass with IPv6 records.
  static constexpr std::array<TTemplateSpec, 2> Templates{
      {{Ipv4TemplateId, NetFlowV9Ipv4Fields}, {Ipv6TemplateId, NetFlowV9Ipv6Fields}}};
};

struct TIpfix {
  static constexpr std::uint16_t Version = 10;
  static constexpr std::size_t HeaderSize = 16;
  static constexpr std::uint16_t TemplateSetId = 2;
  static constexpr std::size_t SetAlignment = 1;  // no padding
  static constexpr const auto& Ipv4Fields = IpfixIpv4Fields;
  static constexpr const auto& Ipv6Fields = IpfixIpv6Fields;
  static constexpr std::array<TTemplateSpec, 2> Templates{
      {{Ipv4TemplateId, IpfixIpv4Fields}, {Ipv6TemplateId, IpfixIpv6Fields}}};
};

// The templates a template set announces: 256 alone, or 256 and 257 when Ipv6 records go out.
constexpr std::size_t TemplateCount(bool Ipv6) { return Ipv6 ? 2 : 1; }

template <typename Format>
constexpr std::size_t TemplateSetSize(bool Ipv6) {
  std::size_t size = SetHeaderSize;
  for (std::size_t i = 0; i < TemplateCount(Ipv6); ++i) {
    size += 4 + 4 * Format::Templates[i].Fields.size();
  }
  return AlignUp(size, Format::SetAlignment);
}

template <typename Format>
constexpr std::size_t RecordSize(bool Ipv6) {
  return Ipv6 ? RecordSizeOf(Format::Ipv6Fields) : RecordSizeOf(Format::Ipv4Fields);
}

// Header, template set and a data set of one record: of the larger kind when Ipv6 records go out.
template <typename Format>
constexpr std::size_t MinDatagram(bool Ipv6) {
  return Format::HeaderSize + TemplateSetSize<Format>(Ipv6) +
         AlignUp(SetHeaderSize + RecordSize<Format>(Ipv6), Format::SetAlignment);
}

// Writes the template set at Out; answers the octet after it.
template <typename Format>
std::uint8_t* StoreTemplateSet(std::uint8_t* Out, bool Ipv6) {
  const std::size_t size = TemplateSetSize<Format>(Ipv6);
  std::uint8_t* const end = Out + size;
  StoreBe16(Out, Format::TemplateSetId);
  StoreBe16(Out + 2, static_cast<std::uint16_t>(size));
  Out += SetHeaderSize;
  for (std::size_t i = 0; i < TemplateCount(Ipv6); ++i) {
    const TTemplateSpec& announced = Format::Templates[i];
    StoreBe16(Out, announced.Id);
    StoreBe16(Out + 2, static_cast<std::uint16_t>(announced.Fields.size()));
    Out += 4;
    for (const TFieldSpec& field : announced.Fields) {
      StoreBe16(Out, field.ElementId);
      StoreBe16(Out + 2, field.Length);
      Out += 4;
    }
  }
  std::fill(Out, end, std::uint8_t{0});
  return end;
}

// The run's state, copied in for a pass and copied back when the pass succeeded.
struct TRunState {
  std::uint32_t PacketSequence;
  std::uint32_t RecordSequence;
  bool TemplatesSent;
  std::uint32_t SinceTemplates;
  std::uint32_t TemplateTicks;
  bool Ipv6Announced;
  bool TemplatesLatePending;
  std::uint32_t TemplatesWithheld;
};

bool TemplatesDue(const TRunState& Run, const TExportSettings& Settings, std::uint32_t Ticks) {
  if (!Run.TemplatesSent) return true;
  if (Settings.TemplatePackets > 0 && Run.SinceTemplates >= Settings.TemplatePackets) return true;
  // The tick count wraps: the difference does too, and stays right across the wrap.
  const std::uint32_t elapsed = Ticks - Run.TemplateTicks;
  return Settings.TemplateSeconds > 0 &&
         std::uint64_t{elapsed} >= std::uint64_t{Settings.TemplateSeconds} * 1000u;
}

const char* const ListChanged = "The flow list changed while a packet was assembled.";

// Where the packet and byte counts lie in a record of Fields, and how long they are.
struct TCountFields {
  std::size_t RecordSize;
  std::size_t PacketsAt;
  std::size_t PacketsLength;
  std::size_t BytesAt;
  std::size_t BytesLength;
};

template <std::size_t N>
constexpr TCountFields CountFieldsOf(const std::array<TFieldSpec, N>& Fields) {
  TCountFields counts{RecordSizeOf(Fields), 0, 0, 0, 0};
  std::size_t at = 0;
  for (const TFieldSpec& field : Fields) {
    if (field.Item == Item::Packets) counts.PacketsAt = at, counts.PacketsLength = field.Length;
    if (field.Item == Item::Bytes) counts.BytesAt = at, counts.BytesLength = field.Length;
    at += field.Length;
  }
  return counts;
}

constexpr TCountFields NetFlowV5Counts{NetFlowV5RecordSize, offsetof(TNetFlowV5Record, dPkts), 4,
                                       offsetof(TNetFlowV5Record, dOctets), 4};

std::uint64_t LoadCount(const std::uint8_t* In, std::size_t Length) {
  return Length == 8 ? LoadBe64(In) : LoadBe32(In);
}

}  // namespace

std::string ExportFormatName(TExportFormat Format) {
  switch (Format) {
    case efNetFlowV5: return "NetFlow v5";
    case efNetFlowV9: return "NetFlow v9";
    case efIpfix: return "IPFIX";
  }
  return "format " + std::to_string(static_cast<int>(Format));
}

std::size_t MinDatagramSize(TExportFormat Format) {
  switch (Format) {
    case efNetFlowV5: return NetFlowV5PacketSize(1);
    case efNetFlowV9: return MinDatagram<TNetFlowV9>(false);
    case efIpfix: return MinDatagram<TIpfix>(false);
  }
  return 0;
}

std::size_t MinDatagramSize(TExportFormat Format, bool Ipv6Records) {
  switch (Format) {
    case efNetFlowV9: return MinDatagram<TNetFlowV9>(Ipv6Records);
    case efIpfix: return MinDatagram<TIpfix>(Ipv6Records);
    default: return MinDatagramSize(Format);
  }
}

TFlowExporter::TFlowExporter(const TExportSettings& Settings)
    : TFlowExporter(Settings, std::chrono::steady_clock::now()) {}

TFlowExporter::TFlowExporter(const TExportSettings& Settings,
                             std::chrono::steady_clock::time_point RunStart)
    : FSettings(Settings),
      FPatterns{RunStart, Settings.PatternPeriod},
      FTemplatesLatePending(Settings.TemplatesLate),
      FUptimeOffset(Settings.UptimeOffset) {
  if (!(std::isfinite(FSettings.PatternPeriod) && FSettings.PatternPeriod > 0)) {
    throw Exception("The pattern period " + std::to_string(FSettings.PatternPeriod) +
                    " is not a positive number of seconds.");
  }
  const auto checkSize = [this] {
    const std::size_t min = MinDatagramSize(FSettings.Format);
    if (FSettings.MaxDatagram < min || FSettings.MaxDatagram > MaxUdpPayload) {
      throw Exception("The datagram size " + std::to_string(FSettings.MaxDatagram) +
                      " is outside the range of " + ExportFormatName(FSettings.Format) + ": " +
                      std::to_string(min) + " to " + std::to_string(MaxUdpPayload) + " bytes.");
    }
  };
  switch (FSettings.Format) {
    case efNetFlowV5:
      break;
    case efNetFlowV9:
    case efIpfix:
      checkSize();
      break;
    default:
      throw Exception("Unknown export format " +
                      std::to_string(static_cast<int>(FSettings.Format)) + ".");
  }
}

std::uint32_t TFlowExporter::DatagramSequence(std::size_t Index) const {
  const std::span<const std::uint8_t> datagram = Datagram(Index);
  switch (FSettings.Format) {
    case efNetFlowV9:
      return LoadBe32(datagram.data() + 12);
    case efIpfix:
      return LoadBe32(datagram.data() + 8);
    default:
      return LoadBe32(datagram.data() + offsetof(TNetFlowV5Header, flow_sequence));
  }
}

void TFlowExporter::DatagramRecordCounts(std::size_t Index, std::vector<TRecordCounts>& Out) const {
  const std::span<const std::uint8_t> datagram = Datagram(Index);
  std::size_t record = 0;  // the pass's first record in this datagram
  for (std::size_t i = 0; i < Index; ++i) record += FRecords[i];
  const auto take = [&](const std::uint8_t* At, const TCountFields& Counts) {
    Out.push_back({FRecordFlows.at(record++),
                   LoadCount(At + Counts.PacketsAt, Counts.PacketsLength),
                   LoadCount(At + Counts.BytesAt, Counts.BytesLength)});
  };
  if (FSettings.Format == efNetFlowV5) {
    for (std::uint32_t k = 0; k < FRecords[Index]; ++k) {
      take(datagram.data() + NetFlowV5HeaderSize + k * NetFlowV5RecordSize, NetFlowV5Counts);
    }
    return;
  }
  const bool v9 = FSettings.Format == efNetFlowV9;
  const std::size_t header = v9 ? TNetFlowV9::HeaderSize : TIpfix::HeaderSize;
  static constexpr TCountFields v9Counts[] = {CountFieldsOf(NetFlowV9Ipv4Fields),
                                              CountFieldsOf(NetFlowV9Ipv6Fields)};
  static constexpr TCountFields ipfixCounts[] = {CountFieldsOf(IpfixIpv4Fields),
                                                 CountFieldsOf(IpfixIpv6Fields)};
  // The sets were written here: each length is right, and a data set holds whole records and
  // less padding than one record.
  for (std::size_t at = header; at + SetHeaderSize <= datagram.size();) {
    const std::uint16_t id = LoadBe16(datagram.data() + at);
    const std::size_t length = LoadBe16(datagram.data() + at + 2);
    if (id == Ipv4TemplateId || id == Ipv6TemplateId) {
      const TCountFields& counts = (v9 ? v9Counts : ipfixCounts)[id == Ipv6TemplateId ? 1 : 0];
      for (std::size_t r = at + SetHeaderSize; r + counts.RecordSize <= at + length;
           r += counts.RecordSize) {
        take(datagram.data() + r, counts);
      }
    }
    at += length;
  }
}

void TFlowExporter::Restart(std::uint32_t HostTicks) {
  FUptimeOffset = 0u - HostTicks;
  FFlowSequence = 0;
  FPacketSequence = 0;
  FRecordSequence = 0;
  FTemplatesSent = false;
  FSinceTemplates = 0;
  FTemplateTicks = 0;
  FIpv6Announced = false;
  FTemplatesLatePending = FSettings.TemplatesLate;
}

std::span<const std::uint8_t> TFlowExporter::Datagram(std::size_t Index) const {
  const std::size_t begin = Index == 0 ? 0 : FEnds.at(Index - 1);
  return std::span<const std::uint8_t>(FBytes).subspan(begin, FEnds.at(Index) - begin);
}

std::uint32_t TFlowExporter::BuildPass(TSimFlowList& FlowList, const TTickReading& Clock,
                                       std::size_t MaxDatagrams) {
  return BuildPass(FlowList, [&Clock] { return Clock; }, MaxDatagrams);
}

std::uint32_t TFlowExporter::BuildPass(TSimFlowList& FlowList, const TExportClockReader& ReadClock,
                                       std::size_t MaxDatagrams) {
  FEnds.clear();
  FRecords.clear();
  FRecordFlows.clear();
  if (MaxDatagrams == 0) return 0;
  switch (FSettings.Format) {
    case efNetFlowV9:
      return BuildTemplated<TNetFlowV9>(FlowList, ReadClock, MaxDatagrams);
    case efIpfix:
      return BuildTemplated<TIpfix>(FlowList, ReadClock, MaxDatagrams);
    default: {
      FBytes.clear();
      // The flows of the records, noted under the list's Lock right after the count (a read
      // through the const list, which the lock analysis cannot follow into the callback).
      const TSimFlowList& flows = FlowList;
      const auto noteFlows = [this, &flows](std::uint32_t) {
        for (int i = 0; i < flows.Count(); ++i) {
          if (flows.Flows(i).Enabled) FRecordFlows.push_back(i);
        }
      };
      const auto shifted = [this, &ReadClock] {
        TTickReading clock = ReadClock();
        clock.Ticks += FUptimeOffset;
        return clock;
      };
      std::uint32_t n = 0;
      try {
        n = FUptimeOffset == 0 ? AssembleNetFlowV5Packet(FlowList, FFlowSequence, ReadClock,
                                                         noteFlows, FBytes, FPatterns)
                               : AssembleNetFlowV5Packet(FlowList, FFlowSequence, shifted,
                                                         noteFlows, FBytes, FPatterns);
      } catch (...) {
        FRecordFlows.clear();
        throw;
      }
      FBytes[offsetof(TNetFlowV5Header, engine_id)] =
          static_cast<std::uint8_t>(FSettings.DomainId & 0xFFu);
      FEnds.push_back(FBytes.size());
      FRecords.push_back(n);
      FFlowSequence += n;
      return n;
    }
  }
}

template <typename Format>
std::uint32_t TFlowExporter::BuildTemplated(TSimFlowList& FlowList,
                                            const TExportClockReader& ReadClock,
                                            std::size_t MaxDatagrams) {
  constexpr std::size_t ipv4RecordSize = RecordSize<Format>(false);
  constexpr std::size_t ipv6RecordSize = RecordSize<Format>(true);
  const std::size_t maxDatagram = FSettings.MaxDatagram;
  TRunState run{FPacketSequence, FRecordSequence, FTemplatesSent,        FSinceTemplates,
                FTemplateTicks,  FIpv6Announced,  FTemplatesLatePending, FTemplatesWithheld};
  std::uint32_t records = 0;
  try {
    TFlowListGuard lock(FlowList.Lock);  // the flows, from counting to the last record
    std::uint32_t remaining = 0;
    bool ipv6 = false;  // whether the pass has IPv6 records
    for (int i = 0; i < FlowList.Count(); ++i) {
      const TSimFlow& flow = FlowList.FlowAt(i);
      if (!flow.Enabled) continue;
      ++remaining;
      if (IsIpv6Flow(flow)) ipv6 = true;
    }
    if (ipv6 && maxDatagram < MinDatagram<Format>(true)) {
      throw Exception("The datagram size " + std::to_string(maxDatagram) +
                      " is too small for IPv6 flows in " + ExportFormatName(FSettings.Format) +
                      ": at least " + std::to_string(MinDatagram<Format>(true)) + " bytes.");
    }
    TTickReading clock = ReadClock();
    clock.Ticks += FUptimeOffset;
    // Read once: the stores into the datagrams could alias the list's size for the compiler.
    const int flows = FlowList.Count();
    int next = 0;  // the flow to look at for the next record

    // The draws go through a local copy of the generator's state, kept in registers.
    TRandomStateLoan random;
    std::uint32_t carriedBytes = 0;
    std::size_t used = 0;  // octets of FBytes that hold this pass's datagrams
    do {
      // A pass without enabled flows still sends its templates: a message needs one set. The
      // first pass with IPv6 records announces 257 at once.
      bool templates = remaining == 0 || TemplatesDue(run, FSettings, clock.Ticks) ||
                       (ipv6 && !run.Ipv6Announced);
      // Late templates: the first datagram with data records goes without them; they are still
      // due for the next one, as none has gone out.
      if (templates && remaining > 0 && run.TemplatesLatePending) {
        templates = false;
        run.TemplatesLatePending = false;
        ++run.TemplatesWithheld;
      }
      // Grown once to what a pass needs; later passes write over the old bytes.
      if (FBytes.size() < used + maxDatagram) FBytes.resize(used + maxDatagram);
      std::uint8_t* const start = FBytes.data() + used;
      std::uint8_t* const limit = start + maxDatagram;
      std::uint8_t* out = start + Format::HeaderSize;
      if (templates) out = StoreTemplateSet<Format>(out, ipv6);

      // Data sets: a run of records of one kind in list order makes one set, of template 256 or
      // 257; the next record of the other kind starts a new set. A record goes in when the set
      // that holds it, padded, still ends within the datagram.
      std::uint32_t k = 0;
      std::uint8_t* set = nullptr;  // the open set's header, nullptr before the first
      bool setIpv6 = false;
      const auto closeSet = [&] {
        if (set == nullptr) return;
        std::uint8_t* const setEnd =
            set + AlignUp(static_cast<std::size_t>(out - set), Format::SetAlignment);
        std::fill(out, setEnd, std::uint8_t{0});  // the padding
        StoreBe16(set, setIpv6 ? Ipv6TemplateId : Ipv4TemplateId);
        StoreBe16(set + 2, static_cast<std::uint16_t>(setEnd - set));
        out = setEnd;
        set = nullptr;
      };
      while (k < remaining) {
        while (next < flows && !FlowList.FlowAt(next).Enabled) ++next;
        if (next == flows) throw Exception(ListChanged);
        const TSimFlow& flow = FlowList.FlowAt(next);
        const bool recordIpv6 = IsIpv6Flow(flow);
        const std::size_t recordSize = recordIpv6 ? ipv6RecordSize : ipv4RecordSize;
        const bool newSet = set == nullptr || recordIpv6 != setIpv6;
        // Where the set holding the record starts, and its padded size with the record.
        std::uint8_t* setStart = set;
        std::size_t setSize = 0;
        if (newSet) {
          setStart = set == nullptr
                         ? out
                         : set + AlignUp(static_cast<std::size_t>(out - set), Format::SetAlignment);
          setSize = AlignUp(SetHeaderSize + recordSize, Format::SetAlignment);
        } else {
          setSize = AlignUp(static_cast<std::size_t>(out - set) + recordSize, Format::SetAlignment);
        }
        if (setStart + setSize > limit) break;
        if (newSet) {
          closeSet();
          set = out;
          setIpv6 = recordIpv6;
          out += SetHeaderSize;
        }
        if (recordIpv6) {
          FRecordFlows.push_back(next);
          StoreRecord<Format::Ipv6Fields>(
              out, DrawFlowRecord(flow, clock, FPatterns, random.State, carriedBytes));
        } else {
          FRecordFlows.push_back(next);
          StoreRecord<Format::Ipv4Fields>(
              out, DrawFlowRecord(flow, clock, FPatterns, random.State, carriedBytes));
        }
        out += recordSize;
        ++next;
        ++k;
      }
      closeSet();
      const std::size_t size = static_cast<std::size_t>(out - start);

      StoreBe16(start, Format::Version);
      if constexpr (Format::Version == 9) {
        const std::size_t templateRecords = templates ? TemplateCount(ipv6) : 0;
        StoreBe16(start + 2, static_cast<std::uint16_t>(k + templateRecords));
        StoreBe32(start + 4, clock.Ticks);
        StoreBe32(start + 8, clock.UnixSecs);
        StoreBe32(start + 12, run.PacketSequence);
        StoreBe32(start + 16, FSettings.DomainId);
      } else {
        StoreBe16(start + 2, static_cast<std::uint16_t>(size));
        StoreBe32(start + 4, clock.UnixSecs);
        StoreBe32(start + 8, run.RecordSequence);
        StoreBe32(start + 12, FSettings.DomainId);
      }

      ++run.PacketSequence;
      run.RecordSequence += k;
      if (templates) {
        run.TemplatesSent = true;
        run.SinceTemplates = 1;
        run.TemplateTicks = clock.Ticks;
        if (ipv6) run.Ipv6Announced = true;
      } else {
        ++run.SinceTemplates;
      }
      used += size;
      FEnds.push_back(used);
      FRecords.push_back(k);
      records += k;
      remaining -= k;
    } while (remaining > 0 && FEnds.size() < MaxDatagrams);
    if (remaining == 0) {
      // Only a clock reader that broke its contract could have enabled a flow since the count.
      for (; next < FlowList.Count(); ++next) {
        if (FlowList.FlowAt(next).Enabled) throw Exception(ListChanged);
      }
    }
  } catch (...) {
    FEnds.clear();
    FRecords.clear();
    FRecordFlows.clear();
    throw;
  }
  FPacketSequence = run.PacketSequence;
  FRecordSequence = run.RecordSequence;
  FTemplatesSent = run.TemplatesSent;
  FSinceTemplates = run.SinceTemplates;
  FTemplateTicks = run.TemplateTicks;
  FIpv6Announced = run.Ipv6Announced;
  FTemplatesLatePending = run.TemplatesLatePending;
  FTemplatesWithheld = run.TemplatesWithheld;
  return records;
}

}  // namespace vandrel
