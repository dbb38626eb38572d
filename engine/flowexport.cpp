#include "engine/flowexport.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "engine/byteorder.h"
#include "engine/flowrecord.h"
#include "engine/formats.h"
#include "engine/netflow.h"
#include "engine/recordsource.h"
#include "engine/sflowexport.h"
#include "engine/udplimits.h"
#include "values/errors.h"
#include "values/randomsource.h"

namespace vandrel {

// A field of a template of its own: a record item (FromMore false), one of the flow's more
// fields, or (Enterprise at 0 and more) the flow's enterprise element of that index.
struct TOwnField {
  std::uint16_t ElementId = 0;
  std::uint16_t Length = 0;
  TRecordItem Item = TRecordItem::Zero;
  TFlowField More = ffCount;
  bool FromMore = false;
  int Enterprise = -1;
  std::uint32_t Pen = 0;
};

// An enterprise element as a template announces it.
struct TElementKey {
  std::uint32_t Pen;
  std::uint16_t Id;
  std::uint16_t Length;
  bool operator==(const TElementKey&) const = default;
};

// A template of its own (engine/flowexport.h): the layout of the records of the flows whose more
// fields and family make Key, and whose enterprise elements (IPFIX) are Elements.
struct TOwnTemplate {
  std::uint32_t Key = 0;  // the fields 256 and 257 lack (TFlowFields::ExtraFields) << 1 | IPv6
  std::vector<TElementKey> Elements;
  std::uint16_t Id = 0;
  std::vector<TOwnField> Fields;
  // The octets of a record at most (variable-length strings at their longest), and of the
  // template record.
  std::size_t RecordSize = 0;
  std::size_t TemplateSize = 0;
};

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

// The template set's octets with the templates of their own Own after 256 (and 257).
template <typename Format>
std::size_t TemplateSetSize(bool Ipv6, std::span<const TOwnTemplate> Own) {
  if (Own.empty()) return TemplateSetSize<Format>(Ipv6);
  std::size_t size = SetHeaderSize;
  for (std::size_t i = 0; i < TemplateCount(Ipv6); ++i) {
    size += 4 + 4 * Format::Templates[i].Fields.size();
  }
  for (const TOwnTemplate& own : Own) size += own.TemplateSize;
  return AlignUp(size, Format::SetAlignment);
}

// Writes the template set at Out, with the templates of their own Own after 256 (and 257);
// answers the octet after it.
template <typename Format>
std::uint8_t* StoreTemplateSet(std::uint8_t* Out, bool Ipv6, std::span<const TOwnTemplate> Own,
                               const TOwnTemplate* Other) {
  const std::size_t size = TemplateSetSize<Format>(Ipv6, Own);
  std::uint8_t* const end = Out + size;
  StoreBe16(Out, Format::TemplateSetId);
  StoreBe16(Out + 2, static_cast<std::uint16_t>(size));
  Out += SetHeaderSize;
  // A template record: its ID, its field count, and each field's element ID and length.
  const auto storeTemplate = [&Out](std::uint16_t Id, const auto& Fields) {
    StoreBe16(Out, Id);
    StoreBe16(Out + 2, static_cast<std::uint16_t>(Fields.size()));
    Out += 4;
    for (const auto& field : Fields) {
      StoreBe16(Out, field.ElementId);
      StoreBe16(Out + 2, field.Length);
      Out += 4;
    }
  };
  for (std::size_t i = 0; i < TemplateCount(Ipv6); ++i) {
    if (Other != nullptr) {
      storeTemplate(Other[i].Id, Other[i].Fields);
    } else {
      storeTemplate(Format::Templates[i].Id, Format::Templates[i].Fields);
    }
  }
  // An enterprise element's field specifier sets the enterprise bit and adds its PEN.
  for (const TOwnTemplate& own : Own) {
    StoreBe16(Out, own.Id);
    StoreBe16(Out + 2, static_cast<std::uint16_t>(own.Fields.size()));
    Out += 4;
    for (const TOwnField& field : own.Fields) {
      if (field.Enterprise >= 0) {
        StoreBe16(Out, static_cast<std::uint16_t>(field.ElementId | 0x8000u));
        StoreBe16(Out + 2, field.Length);
        StoreBe32(Out + 4, field.Pen);
        Out += 8;
      } else {
        StoreBe16(Out, field.ElementId);
        StoreBe16(Out + 2, field.Length);
        Out += 4;
      }
    }
  }
  std::fill(Out, end, std::uint8_t{0});
  return end;
}

// The formats' table states these sizes; the layouts here are what they come from.
static_assert(MinDatagram<TNetFlowV9>(false) == FormatInfo(efNetFlowV9).MinDatagram);
static_assert(MinDatagram<TNetFlowV9>(true) == FormatInfo(efNetFlowV9).MinDatagramIpv6);
static_assert(MinDatagram<TIpfix>(false) == FormatInfo(efIpfix).MinDatagram);
static_assert(MinDatagram<TIpfix>(true) == FormatInfo(efIpfix).MinDatagramIpv6);
static_assert(NetFlowV5PacketSize(1) == FormatInfo(efNetFlowV5).MinDatagram);
static_assert(TNetFlowV9::Version == FormatInfo(efNetFlowV9).HeaderVersion);
static_assert(TIpfix::Version == FormatInfo(efIpfix).HeaderVersion);

// ---- Templates of their own ------------------------------------------------------------------

constexpr std::uint16_t FirstOwnTemplateId = 260;

// The wire field of each more field 256 and 257 lack, in TFlowField order; BGP next hop's and
// the post-NAT addresses' are those of an IPv4 flow (IPv6: 63, 281, 282, 16 octets each).
struct TMoreElement {
  TFlowField Field;
  std::uint16_t ElementId;
  std::uint16_t Length;
};
constexpr TMoreElement MoreElements[] = {
    {ffBgpNextHop, 18, 4},      // BGP_IPV4_NEXT_HOP / bgpNextHopIPv4Address (IPv6: 63, 16)
    {ffVlan, 58, 2},            // SRC_VLAN / vlanId
    {ffPostVlan, 59, 2},        // DST_VLAN / postVlanId
    {ffMpls, 70, 3},            // MPLS_LABEL_1 / mplsTopLabelStackSection
    {ffDirection, 61, 1},       // DIRECTION / flowDirection
    {ffApplication, 95, 4},     // APPLICATION_ID / applicationId
    {ffNatEvent, 230, 1},       // natEvent
    {ffPostNatSource, 225, 4},  // postNATSourceIPv4Address
    {ffPostNatDest, 226, 4},    // postNATDestinationIPv4Address
    {ffPostNatSourcePort, 227, 2},  // postNAPTSourceTransportPort
    {ffPostNatDestPort, 228, 2},    // postNAPTDestinationTransportPort
    {ffFirewallEvent, 233, 1},      // firewallEvent
};

inline std::uint32_t OwnKey(const TFlowFields& Fields, bool Ipv6) {
  return Fields.ExtraFields() << 1 | (Ipv6 ? 1u : 0u);
}

// Whether Own is the layout of Fields' enterprise elements: IPFIX's; v9 carries none.
bool SameElements(const TOwnTemplate& Own, const TFlowFields& Fields, bool NetFlowV9) {
  if (NetFlowV9) return Own.Elements.empty();
  if (Own.Elements.size() != Fields.Enterprise.size()) return false;
  for (std::size_t i = 0; i < Own.Elements.size(); ++i) {
    const TEnterpriseField& element = Fields.Enterprise[i];
    if (!(Own.Elements[i] == TElementKey{element.Pen, element.Id, element.Length})) return false;
  }
  return true;
}

// The layout of Key and Fields' enterprise elements (IPFIX) in Format, numbered Id.
template <typename Format>
TOwnTemplate MakeOwnTemplate(std::uint32_t Key, const TFlowFields& Fields, std::uint16_t Id) {
  TOwnTemplate own;
  own.Key = Key;
  own.Id = Id;
  const bool ipv6 = (Key & 1u) != 0;
  const std::span<const TFieldSpec> base =
      ipv6 ? std::span<const TFieldSpec>(Format::Ipv6Fields) : Format::Ipv4Fields;
  for (const TFieldSpec& field : base) {
    TOwnField out{field.ElementId, field.Length, field.Item};
    switch (field.Item) {
      case Item::InputInterface:
      case Item::OutputInterface:
      case Item::SourceAs:
      case Item::DestAs:
        out.Length = 4;
        break;
      default:
        break;
    }
    own.Fields.push_back(out);
  }
  const std::uint32_t extra = Key >> 1;
  for (const TMoreElement& element : MoreElements) {
    if ((extra & FlowFieldBit(element.Field)) == 0) continue;
    TOwnField out{element.ElementId, element.Length, Item::Zero, element.Field, true};
    if (ipv6) {
      switch (element.Field) {
        case ffBgpNextHop: out = {63, 16, Item::Zero, element.Field, true}; break;  // bgpNextHopIPv6Address
        case ffPostNatSource: out = {281, 16, Item::Zero, element.Field, true}; break;  // postNATSourceIPv6Address
        case ffPostNatDest: out = {282, 16, Item::Zero, element.Field, true}; break;  // postNATDestinationIPv6Address
        default: break;
      }
    }
    own.Fields.push_back(out);
  }
  if constexpr (Format::Version != 9) {
    for (std::size_t i = 0; i < Fields.Enterprise.size(); ++i) {
      const TEnterpriseField& element = Fields.Enterprise[i];
      own.Elements.push_back({element.Pen, element.Id, element.Length});
      TOwnField out{element.Id, element.Length, Item::Zero, ffCount, true};
      out.Enterprise = static_cast<int>(i);
      out.Pen = element.Pen;
      own.Fields.push_back(out);
    }
  }
  own.TemplateSize = 4;
  for (const TOwnField& field : own.Fields) {
    own.RecordSize += field.Enterprise >= 0
                          ? Fields.Enterprise[static_cast<std::size_t>(field.Enterprise)].MaxSize()
                          : field.Length;
    own.TemplateSize += field.Enterprise >= 0 ? 8 : 4;
  }
  return own;
}

// The other layout of template 256 (Ipv6: 257) in Format, for an exporter whose templates clash
// with another's of the same ID: the same fields in the same order, v9 with interfaces and AS
// numbers in 4 octets (as its templates of their own have them), IPFIX with packets and bytes in
// 4 (the reduced-size encoding of the unsigned64 elements).
template <typename Format>
TOwnTemplate MakeOtherLayout(bool Ipv6) {
  static const TFlowFields none;
  TOwnTemplate other =
      MakeOwnTemplate<Format>(Ipv6 ? 1u : 0u, none, Ipv6 ? Ipv6TemplateId : Ipv4TemplateId);
  if constexpr (Format::Version == 10) {
    other.RecordSize = 0;
    for (TOwnField& field : other.Fields) {
      if (field.Item == Item::Packets || field.Item == Item::Bytes) field.Length = 4;
      other.RecordSize += field.Length;
    }
  }
  return other;
}

// The number a record item holds, as StoreField takes it.
std::uint64_t ItemNumber(TRecordItem What, const TFlowRecord& Record) {
  switch (What) {
    case Item::SourcePort: return Record.SourcePort;
    case Item::DestPort: return Record.DestPort;
    case Item::IcmpTypeCode: return Record.Protocol == IcmpProtocol ? Record.DestPort : 0;
    case Item::Icmp6TypeCode: return Record.Protocol == Icmp6Protocol ? Record.DestPort : 0;
    case Item::Protocol: return Record.Protocol;
    case Item::TcpFlags: return Record.TcpFlags;
    case Item::Tos: return Record.Tos;
    case Item::InputInterface: return Record.InputInterface;
    case Item::OutputInterface: return Record.OutputInterface;
    case Item::Packets: return Record.Packets;
    case Item::Bytes: return Record.Bytes;
    case Item::FirstUptime: return Record.FirstUptime;
    case Item::LastUptime: return Record.LastUptime;
    case Item::StartMillis: return Record.StartMillis;
    case Item::EndMillis: return Record.EndMillis;
    case Item::SourceAs: return Record.SourceAs;
    case Item::DestAs: return Record.DestAs;
    case Item::SourcePrefix: return Record.SourcePrefix;
    case Item::DestPrefix: return Record.DestPrefix;
    default: return 0;
  }
}

// Writes Value big-endian into Length octets (1 to 8), its low-order octets.
void StoreNumber(std::uint8_t* Out, std::uint64_t Value, std::size_t Length) {
  for (std::size_t i = Length; i-- > 0;) {
    Out[i] = static_cast<std::uint8_t>(Value);
    Value >>= 8;
  }
}

// Writes the value of Element drawn from Random at Out (a number in LO-HI, one of the strings);
// answers its octets.
std::size_t StoreEnterprise(std::uint8_t* Out, const TEnterpriseField& Element,
                            TRandomState& Random) {
  if (!Element.Text) {
    const std::uint64_t span = Element.Max - Element.Min;
    const std::uint64_t value =
        span == 0 ? Element.Min
                  : Element.Min + (span == ~std::uint64_t{0} ? Random.Next() : Random.Below(span + 1));
    StoreNumber(Out, value, Element.Length);
    return Element.Length;
  }
  const std::string& text =
      Element.Strings.size() == 1 ? Element.Strings.front() : Element.Strings[Random.Below(Element.Strings.size())];
  if (Element.Length != VariableFieldLength) {
    std::memcpy(Out, text.data(), text.size());
    std::memset(Out + text.size(), 0, Element.Length - text.size());
    return Element.Length;
  }
  std::size_t prefix = 1;
  if (text.size() < 255) {
    Out[0] = static_cast<std::uint8_t>(text.size());
  } else {
    Out[0] = 255;
    StoreBe16(Out + 1, static_cast<std::uint16_t>(text.size()));
    prefix = 3;
  }
  std::memcpy(Out + prefix, text.data(), text.size());
  return prefix + text.size();
}

// Writes a record of Own at Out, its enterprise elements' values drawn from Random; answers its
// octets (Own.RecordSize at most).
std::size_t StoreOwnRecord(std::uint8_t* Out, const TOwnTemplate& Own, const TFlowRecord& Record,
                           const TFlowFields& Fields, TRandomState& Random) {
  std::uint8_t* const start = Out;
  for (const TOwnField& field : Own.Fields) {
    if (field.Enterprise >= 0) {
      Out += StoreEnterprise(Out, Fields.Enterprise[static_cast<std::size_t>(field.Enterprise)],
                             Random);
      continue;
    }
    if (!field.FromMore) {
      switch (field.Item) {
        case Item::SourceAddress: std::memcpy(Out, Record.SourceAddress.data(), field.Length); break;
        case Item::DestAddress: std::memcpy(Out, Record.DestAddress.data(), field.Length); break;
        case Item::NextHop: std::memcpy(Out, Record.NextHop.data(), field.Length); break;
        default: StoreNumber(Out, ItemNumber(field.Item, Record), field.Length); break;
      }
    } else {
      switch (field.More) {
        case ffBgpNextHop: std::memcpy(Out, Fields.BgpNextHop.data(), field.Length); break;
        case ffPostNatSource: std::memcpy(Out, Fields.PostNatSource.data(), field.Length); break;
        case ffPostNatDest: std::memcpy(Out, Fields.PostNatDest.data(), field.Length); break;
        default: StoreNumber(Out, Fields.Number(field.More), field.Length); break;
      }
    }
    Out += field.Length;
  }
  return static_cast<std::size_t>(Out - start);
}

// ---- Options templates and their data -------------------------------------------------------

constexpr std::uint16_t SamplerTemplateId = 258;
constexpr std::uint16_t InterfaceTemplateId = 259;
constexpr std::uint16_t NetFlowV9OptionsSetId = 1;
constexpr std::uint16_t IpfixOptionsSetId = 3;
constexpr std::uint16_t IpfixVariableLength = 65535;

// The options of a run as they go into a datagram, and what they count in its header.
struct TOptionBlock {
  std::vector<std::uint8_t> Bytes;
  std::uint16_t Records = 0;  // v9: options templates and options data records
  std::uint32_t Data = 0;     // options data records
};

// The same as a datagram's writer reads it.
struct TOptionView {
  std::span<const std::uint8_t> Bytes;
  std::uint16_t Records = 0;
  std::uint32_t Data = 0;
};

// Appends big-endian numbers and sets with their length filled in at the end.
class TOptionWriter {
 public:
  explicit TOptionWriter(std::vector<std::uint8_t>& Out) : FOut(Out) {}
  void U8(std::uint8_t Value) { FOut.push_back(Value); }
  void U16(std::uint16_t Value) {
    U8(static_cast<std::uint8_t>(Value >> 8));
    U8(static_cast<std::uint8_t>(Value));
  }
  void U32(std::uint32_t Value) {
    U16(static_cast<std::uint16_t>(Value >> 16));
    U16(static_cast<std::uint16_t>(Value));
  }
  // Text in exactly Length octets, padded with zeros.
  void Fixed(const std::string& Text, std::size_t Length) {
    FOut.insert(FOut.end(), Text.begin(), Text.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(Text.size(), Length)));
    FOut.resize(FOut.size() + (Length - std::min(Text.size(), Length)), 0);
  }
  // An IPFIX variable-length value: one length octet below 255, else 255 and two length octets.
  void Variable(const std::string& Text) {
    if (Text.size() < 255) {
      U8(static_cast<std::uint8_t>(Text.size()));
    } else {
      U8(255);
      U16(static_cast<std::uint16_t>(Text.size()));
    }
    Fixed(Text, Text.size());
  }
  void OpenSet(std::uint16_t Id) {
    FSet = FOut.size();
    U16(Id);
    U16(0);
  }
  // Pads the open set to Alignment and stores its length.
  void CloseSet(std::size_t Alignment) {
    FOut.resize(FSet + AlignUp(FOut.size() - FSet, Alignment), 0);
    StoreBe16(FOut.data() + FSet + 2, static_cast<std::uint16_t>(FOut.size() - FSet));
  }

 private:
  std::vector<std::uint8_t>& FOut;
  std::size_t FSet = 0;
};

struct TFieldPair {
  std::uint16_t Type;
  std::uint16_t Length;
};

// v9's sampler fields in the form Fields.
std::vector<TFieldPair> NetFlowV9SamplerFields(TSamplerFields Fields) {
  switch (Fields) {
    case TSamplerFields::IntervalAlgorithm: return {{34, 4}, {35, 1}};
    case TSamplerFields::Table: return {{48, 2}, {49, 1}, {50, 4}};
    default: return {{34, 4}};
  }
}

std::size_t LongestText(const std::vector<TInterfaceOption>& Interfaces,
                        std::string TInterfaceOption::*Text) {
  std::size_t longest = 1;
  for (const TInterfaceOption& entry : Interfaces) {
    longest = std::max(longest, (entry.*Text).size());
  }
  return longest;
}

TOptionBlock NetFlowV9Options(const TExportSettings& Settings) {
  const TExporterOptions& options = Settings.Options;
  TOptionBlock block;
  if (!options.Any()) return block;
  TOptionWriter out(block.Bytes);
  const bool sampler = options.SamplingInterval != 0;
  const bool interfaces = !options.Interfaces.empty();
  const std::vector<TFieldPair> samplerFields = NetFlowV9SamplerFields(options.Sampler);
  const std::size_t nameLength = LongestText(options.Interfaces, &TInterfaceOption::Name);
  const std::size_t descLength = LongestText(options.Interfaces, &TInterfaceOption::Description);

  out.OpenSet(NetFlowV9OptionsSetId);
  if (sampler) {
    out.U16(SamplerTemplateId);
    out.U16(4);  // the scope fields' octets
    out.U16(static_cast<std::uint16_t>(4 * samplerFields.size()));
    out.U16(1);  // System
    out.U16(4);
    for (const TFieldPair& field : samplerFields) {
      out.U16(field.Type);
      out.U16(field.Length);
    }
    ++block.Records;
  }
  if (interfaces) {
    out.U16(InterfaceTemplateId);
    out.U16(4);
    out.U16(8);
    out.U16(2);  // Interface
    out.U16(4);
    out.U16(82);
    out.U16(static_cast<std::uint16_t>(nameLength));
    out.U16(83);
    out.U16(static_cast<std::uint16_t>(descLength));
    ++block.Records;
  }
  out.CloseSet(TNetFlowV9::SetAlignment);

  if (sampler) {
    out.OpenSet(SamplerTemplateId);
    out.U32(Settings.DomainId);
    switch (options.Sampler) {
      case TSamplerFields::IntervalAlgorithm:
        out.U32(options.SamplingInterval);
        out.U8(options.SamplingAlgorithm);
        break;
      case TSamplerFields::Table:
        out.U16(1);  // the sampler's ID
        out.U8(options.SamplingAlgorithm);
        out.U32(options.SamplingInterval);
        break;
      default:
        out.U32(options.SamplingInterval);
        break;
    }
    out.CloseSet(TNetFlowV9::SetAlignment);
    ++block.Records;
    ++block.Data;
  }
  if (interfaces) {
    out.OpenSet(InterfaceTemplateId);
    for (const TInterfaceOption& entry : options.Interfaces) {
      out.U32(entry.Index);
      out.Fixed(entry.Name, nameLength);
      out.Fixed(entry.Description, descLength);
      ++block.Records;
      ++block.Data;
    }
    out.CloseSet(TNetFlowV9::SetAlignment);
  }
  return block;
}

TOptionBlock IpfixOptions(const TExportSettings& Settings) {
  const TExporterOptions& options = Settings.Options;
  TOptionBlock block;
  if (!options.Any()) return block;
  TOptionWriter out(block.Bytes);
  const bool sampler = options.SamplingInterval != 0;
  const bool interfaces = !options.Interfaces.empty();

  out.OpenSet(IpfixOptionsSetId);
  const auto storeTemplate = [&out](std::uint16_t Id, std::initializer_list<TFieldPair> Fields) {
    out.U16(Id);
    out.U16(static_cast<std::uint16_t>(Fields.size()));
    out.U16(1);  // one scope field, the first
    for (const TFieldPair& field : Fields) {
      out.U16(field.Type);
      out.U16(field.Length);
    }
  };
  if (sampler) storeTemplate(SamplerTemplateId, {{143, 4}, {305, 4}, {306, 4}});
  if (interfaces) {
    storeTemplate(InterfaceTemplateId,
                  {{10, 4}, {82, IpfixVariableLength}, {83, IpfixVariableLength}});
  }
  out.CloseSet(TIpfix::SetAlignment);

  if (sampler) {
    out.OpenSet(SamplerTemplateId);
    out.U32(Settings.DomainId);
    out.U32(1);
    out.U32(options.SamplingInterval - 1);
    out.CloseSet(TIpfix::SetAlignment);
    ++block.Data;
  }
  if (interfaces) {
    out.OpenSet(InterfaceTemplateId);
    for (const TInterfaceOption& entry : options.Interfaces) {
      out.U32(entry.Index);
      out.Variable(entry.Name);
      out.Variable(entry.Description);
      ++block.Data;
    }
    out.CloseSet(TIpfix::SetAlignment);
  }
  return block;
}

// The octets the options of Settings take in a datagram: those written.
std::size_t OptionsSizeOf(const TExportSettings& Settings) {
  if (!Settings.Options.Any()) return 0;
  if (Settings.Format == efNetFlowV9) return NetFlowV9Options(Settings).Bytes.size();
  if (Settings.Format == efIpfix) return IpfixOptions(Settings).Bytes.size();
  return 0;
}

// A limit of the packing shape (TExportSettings::RecordsPerSet, SetsPerMessage): 0 is none.
constexpr std::uint32_t PackingLimit(std::uint32_t Limit) {
  return Limit == 0 ? std::numeric_limits<std::uint32_t>::max() : Limit;
}

// The data sets of one datagram: a run of records of one template in list order makes one set,
// of template 256, 257 or one of their own; the next record of another template starts a new
// set, and so does the record after RecordsPerSet of them. A record goes in when the set that
// holds it, padded, still ends within the datagram, and, when it needs a new set, the datagram
// holds fewer than SetsPerMessage.
template <typename Format>
class TSetWriter {
 public:
  TSetWriter(std::uint8_t* Out, const std::uint8_t* Limit, const TExportSettings& Settings)
      : FOut(Out),
        FLimit(Limit),
        FRecordsPerSet(PackingLimit(Settings.RecordsPerSet)),
        FSetsPerMessage(PackingLimit(Settings.SetsPerMessage)) {}

  // Where a record of the kind Ipv6 goes (Store writes it there), its set opened when it needs a
  // new one; nullptr, and nothing changed, when it does not fit. One look for both: the draw
  // between a look and a write would make the compiler read the writer's state again.
  std::uint8_t* Place(bool Ipv6) {
    const std::uint16_t id = Ipv6 ? Ipv6TemplateId : Ipv4TemplateId;
    const std::size_t size = RecordSize<Format>(Ipv6);
    // Most records go on in the open set (with none open, FSetId is 0, no template's ID).
    if (id == FSetId && FSetRecords != FRecordsPerSet) {
      if (size > static_cast<std::size_t>(FRecordsEnd - FOut)) return nullptr;
      ++FSetRecords;
    } else {
      if (!FitsRecord(id, size)) return nullptr;
      Open(id);
    }
    std::uint8_t* const at = FOut;
    FOut += size;
    return at;
  }
  // Writes a record of the kind Ipv6 at At, where Place put it.
  static void Store(std::uint8_t* At, bool Ipv6, const TFlowRecord& Record) {
    if (Ipv6) {
      StoreRecord<Format::Ipv6Fields>(At, Record);
    } else {
      StoreRecord<Format::Ipv4Fields>(At, Record);
    }
  }
  // Whether a record of Own still fits.
  bool Fits(const TOwnTemplate& Own) const { return FitsRecord(Own.Id, Own.RecordSize); }
  // Writes a record of Own that Fits, with the flow's more fields Fields, its enterprise
  // elements' values drawn from Random.
  void Add(const TOwnTemplate& Own, const TFlowRecord& Record, const TFlowFields& Fields,
           TRandomState& Random) {
    Open(Own.Id);
    FOut += StoreOwnRecord(FOut, Own, Record, Fields, Random);
  }
  // Pads and closes the open set; answers the octet after the last set.
  std::uint8_t* Close() {
    if (FSet != nullptr) {
      std::uint8_t* const setEnd = FSet + Padded(FOut - FSet);
      std::fill(FOut, setEnd, std::uint8_t{0});  // the padding
      StoreBe16(FSet, FSetId);
      StoreBe16(FSet + 2, static_cast<std::uint16_t>(setEnd - FSet));
      FOut = setEnd;
      FSet = nullptr;
      FSetId = 0;
    }
    return FOut;
  }

 private:
  static std::size_t Padded(std::ptrdiff_t Size) {
    return AlignUp(static_cast<std::size_t>(Size), Format::SetAlignment);
  }
  // Whether the next record of template Id goes into a new set.
  bool OpensSet(std::uint16_t Id) const {
    return FSet == nullptr || Id != FSetId || FSetRecords == FRecordsPerSet;
  }
  bool FitsRecord(std::uint16_t Id, std::size_t RecordSize) const {
    if (OpensSet(Id)) {
      if (FSets == FSetsPerMessage) return false;
      const std::uint8_t* setStart = FSet == nullptr ? FOut : FSet + Padded(FOut - FSet);
      return setStart + AlignUp(SetHeaderSize + RecordSize, Format::SetAlignment) <= FLimit;
    }
    return FSet + Padded(FOut - FSet + static_cast<std::ptrdiff_t>(RecordSize)) <= FLimit;
  }
  // Opens a set of template Id unless the next record goes into the open one; counts the record.
  void Open(std::uint16_t Id) {
    if (OpensSet(Id)) {
      Close();
      FSet = FOut;
      FSetId = Id;
      FOut += SetHeaderSize;
      FSetRecords = 0;
      ++FSets;
      // The set, padded, ends within the datagram while its records end by the last multiple
      // of the alignment from its start within the limit.
      FRecordsEnd = FSet + (FLimit - FSet) / Format::SetAlignment * Format::SetAlignment;
    }
    ++FSetRecords;
  }

  std::uint8_t* FOut;
  const std::uint8_t* const FLimit;
  const std::uint32_t FRecordsPerSet;   // the packing shape, PackingLimit's
  const std::uint32_t FSetsPerMessage;
  std::uint8_t* FSet = nullptr;  // the open set's header, nullptr before the first
  std::uint16_t FSetId = 0;      // the open set's template, 0 while none is open
  const std::uint8_t* FRecordsEnd = nullptr;  // the open set's records end by this octet
  std::uint32_t FSetRecords = 0;  // records in the open set
  std::uint32_t FSets = 0;        // data sets opened in the datagram
};

// The header of a templated datagram: v9 counts its records (template and data), IPFIX its
// octets; v9 carries the uptime, both the wall clock, the sequence and the domain.
template <typename Format>
void StoreHeader(std::uint8_t* Start, std::size_t Size, std::size_t Records,
                 const TTickReading& Clock, std::uint32_t Sequence, std::uint32_t DomainId) {
  StoreBe16(Start, Format::Version);
  if constexpr (Format::Version == 9) {
    StoreBe16(Start + 2, static_cast<std::uint16_t>(Records));
    StoreBe32(Start + 4, Clock.Ticks);
    StoreBe32(Start + 8, Clock.UnixSecs);
    StoreBe32(Start + 12, Sequence);
    StoreBe32(Start + 16, DomainId);
  } else {
    StoreBe16(Start + 2, static_cast<std::uint16_t>(Size));
    StoreBe32(Start + 4, Clock.UnixSecs);
    StoreBe32(Start + 8, Sequence);
    StoreBe32(Start + 12, DomainId);
  }
}

// The counts a record of Format carries: v9 holds the low 32 bits of packets and bytes.
template <typename Format>
TRecordCounts CountsOf(int Flow, const TFlowRecord& Record) {
  if constexpr (Format::Version == 9) {
    return {Flow, static_cast<std::uint32_t>(Record.Packets),
            static_cast<std::uint32_t>(Record.Bytes)};
  } else {
    return {Flow, Record.Packets, Record.Bytes};
  }
}

// The template of its own with Key and the enterprise elements of Fields, or nullptr when the
// run has none yet.
const TOwnTemplate* FindOwnTemplate(std::span<const TOwnTemplate> Own, std::uint32_t Key,
                                    const TFlowFields& Fields, bool NetFlowV9) {
  for (const TOwnTemplate& own : Own) {
    if (own.Key == Key && SameElements(own, Fields, NetFlowV9)) return &own;
  }
  return nullptr;
}

// The same among those the pass registered before it wrote.
const TOwnTemplate& OwnTemplateOf(std::span<const TOwnTemplate> Own, std::uint32_t Key,
                                  const TFlowFields& Fields, bool NetFlowV9) {
  if (const TOwnTemplate* own = FindOwnTemplate(Own, Key, Fields, NetFlowV9)) return *own;
  throw Exception(TRecordSource::ListChanged);
}

// The state a templated pass advances, copied in for the pass and back when it succeeded.
struct TTemplatedRun {
  std::uint32_t PacketSequence;
  std::uint32_t RecordSequence;
  TTemplateSchedule Schedule;
};

// Writes one templated datagram at Start from Source's records (Remaining of them left in the
// pass): header, templates when due, and the data sets; notes its records in Counts and answers
// what it holds.
// Inlined into the pass: the record source and the writer then stay in registers across the
// records instead of being reloaded after every store into the datagram.
template <typename Format>
[[gnu::always_inline]] inline TDatagramInfo WriteTemplated(
    std::uint8_t* Start, const TExportSettings& Settings, TRecordSource& Source,
    const TTickReading& Clock, TPassDraws& Draws, int& Next, std::uint32_t Remaining,
    TTemplatedRun& Run, std::vector<TRecordCounts>& Counts, const TOptionView& Options,
    std::span<const TOwnTemplate> Own, const TOwnTemplate* Other) {
  const TTickReading& clock = Clock;
  const bool ipv6 = Source.AnyIpv6();
  const bool templates = Run.Schedule.Take(Settings, clock.Ticks, ipv6, Remaining > 0);
  std::uint8_t* out = Start + Format::HeaderSize;
  std::uint8_t* optionsBegin = Start;
  if (templates) {
    out = StoreTemplateSet<Format>(out, ipv6, Own, Other);
    optionsBegin = out;
    if (!Options.Bytes.empty()) {
      std::memcpy(out, Options.Bytes.data(), Options.Bytes.size());
      out += Options.Bytes.size();
    }
  }
  const std::uint8_t* const templatesEnd = templates ? out : Start;
  TSetWriter<Format> sets(out, Start + Settings.MaxDatagram, Settings);
  std::uint32_t k = 0;
  // Locals, kept in registers across the records: a store into the datagram could alias
  // anything read through a reference, which would then be read again after every record.
  int next = Next;
  const bool note = Settings.NoteRecords;
  for (; k < Remaining; ++k, ++next) {
    next = Source.NextEnabled(next);
    const TSimFlow& flow = Source.FlowAt(next);
    const bool recordIpv6 = IsIpv6Flow(flow);
    if (flow.More && flow.More->OwnTemplate(Format::Version == 9)) [[unlikely]] {
      const TOwnTemplate& own =
          OwnTemplateOf(Own, OwnKey(*flow.More, recordIpv6), *flow.More, Format::Version == 9);
      if (!sets.Fits(own)) break;
      const TFlowRecord record = Source.Draw(flow, next, clock, Draws);
      sets.Add(own, record, *flow.More, Draws.Random.State);
      if (note) Counts.push_back(CountsOf<Format>(next, record));
      continue;
    }
    if (Other != nullptr) [[unlikely]] {
      const TOwnTemplate& other = Other[recordIpv6 ? 1 : 0];
      if (!sets.Fits(other)) break;
      const TFlowRecord record = Source.Draw(flow, next, clock, Draws);
      static const TFlowFields none;
      sets.Add(other, record, none, Draws.Random.State);
      if (note) Counts.push_back(CountsOf<Format>(next, record));
      continue;
    }
    std::uint8_t* const at = sets.Place(recordIpv6);
    if (at == nullptr) break;
    const TFlowRecord record = Source.Draw(flow, next, clock, Draws);
    TSetWriter<Format>::Store(at, recordIpv6, record);
    if (note) Counts.push_back(CountsOf<Format>(next, record));
  }
  Next = next;
  const std::size_t size = static_cast<std::size_t>(sets.Close() - Start);
  const std::uint32_t sequence = Format::Version == 9 ? Run.PacketSequence : Run.RecordSequence;
  StoreHeader<Format>(Start, size,
                      k + (templates ? TemplateCount(ipv6) + Own.size() + Options.Records : 0),
                      clock,
                      sequence, Settings.DomainId);
  ++Run.PacketSequence;
  Run.RecordSequence += k + (templates ? Options.Data : 0);
  Run.Schedule.Note(templates, clock.Ticks, ipv6);
  TDatagramInfo info{0, size, k, sequence, 0};
  if (templates) {
    info.TemplatesEnd = static_cast<std::uint32_t>(templatesEnd - Start);
    info.OptionsBegin = static_cast<std::uint32_t>(optionsBegin - Start);
    info.TemplateRecords = static_cast<std::uint16_t>(TemplateCount(ipv6) + Own.size());
    info.OptionRecords = Options.Records;
  }
  return info;
}

}  // namespace

std::size_t OptionsSize(const TExportSettings& Settings) { return OptionsSizeOf(Settings); }

std::optional<std::string> CheckExportOptions(const TExportSettings& Settings) {
  const std::size_t options = OptionsSizeOf(Settings);
  if (options == 0) return std::nullopt;
  const std::size_t needed = MinDatagramSize(Settings.Format) + options;
  const std::size_t limit = std::min(Settings.MaxDatagram, MaxUdpPayload);
  if (needed <= limit) return std::nullopt;
  return "The sampler and interface table take " + std::to_string(options) + " bytes of " +
         ExportFormatName(Settings.Format) + "'s template datagrams, which then need " +
         std::to_string(needed) + " bytes with one flow record; the largest datagram is " +
         std::to_string(limit) + " bytes (a shorter table, shorter names, or a larger " +
         "--max-datagram up to " + std::to_string(MaxUdpPayload) + ")";
}

namespace {

// The octets a datagram of Format needs for the templates of the enabled flows of Flows (their
// own ones included), Options octets of options and one set of the largest record of their own;
// 0 when no flow takes a template of its own.
template <typename Format>
std::size_t OwnTemplatesNeed(const TSimFlowList& Flows, std::size_t Options) {
  std::vector<TOwnTemplate> own;
  std::size_t largest = 0;
  bool ipv6 = false;
  for (int i = 0; i < Flows.Count(); ++i) {
    const TSimFlow& flow = Flows.Flows(i);
    if (!flow.Enabled) continue;
    const bool flowIpv6 = IsIpv6Flow(flow);
    ipv6 = ipv6 || flowIpv6;
    if (!flow.More || !flow.More->OwnTemplate(Format::Version == 9)) continue;
    const std::uint32_t key = OwnKey(*flow.More, flowIpv6);
    const TOwnTemplate* known = FindOwnTemplate(own, key, *flow.More, Format::Version == 9);
    if (known == nullptr) {
      own.push_back(MakeOwnTemplate<Format>(key, *flow.More, 0));
      known = &own.back();
    }
    largest = std::max(largest, known->RecordSize);
  }
  if (own.empty()) return 0;
  return Format::HeaderSize + TemplateSetSize<Format>(ipv6, own) + Options +
         AlignUp(SetHeaderSize + largest, Format::SetAlignment);
}

}  // namespace

std::optional<std::string> CheckExportFlows(const TExportSettings& Settings,
                                            const TSimFlowList& Flows) {
  std::size_t needed = 0;
  if (Settings.Format == efNetFlowV9) {
    needed = OwnTemplatesNeed<TNetFlowV9>(Flows, OptionsSizeOf(Settings));
  } else if (Settings.Format == efIpfix) {
    needed = OwnTemplatesNeed<TIpfix>(Flows, OptionsSizeOf(Settings));
  }
  if (needed <= Settings.MaxDatagram) return std::nullopt;
  const std::size_t largest = FormatInfo(Settings.Format).MaxMessage;
  return "The datagram size " + std::to_string(Settings.MaxDatagram) +
         " is too small for the templates of the flows' more fields in " +
         ExportFormatName(Settings.Format) + ": at least " + std::to_string(needed) +
         " bytes" +
         (needed <= std::min(largest, MaxUdpPayload)
              ? " (a larger --max-datagram)"
              : " (shorter strings in the flows' enterprise elements)");
}

TFlowExporter::TFlowExporter(const TExportSettings& Settings)
    : TFlowExporter(Settings, std::chrono::steady_clock::now()) {}

TFlowExporter::TFlowExporter(const TExportSettings& Settings,
                             std::chrono::steady_clock::time_point RunStart)
    : FSettings(Settings),
      FPatterns{RunStart, Settings.PatternPeriod},
      FUptimeOffset(Settings.UptimeOffset),
      FOwnRandom(Settings.RecordSeed.has_value()),
      FRandom(TRandomState::Seeded(Settings.RecordSeed.value_or(0))),
      FNextHop(TExporterNextHop::Of(Settings.Options.NextHop)) {
  FSchedule.LatePending = Settings.TemplatesLate;
  if (!(std::isfinite(FSettings.PatternPeriod) && FSettings.PatternPeriod > 0)) {
    throw Exception("The pattern period " + std::to_string(FSettings.PatternPeriod) +
                    " is not a positive number of seconds.");
  }
  if (FSettings.Format >= ExportFormats().size()) {
    throw Exception("Unknown export format " + std::to_string(static_cast<int>(FSettings.Format)) +
                    ".");
  }
  if (FSettings.Format == efNetFlowV5) return;
  const std::size_t min = MinDatagramSize(FSettings.Format);
  const std::size_t max = FormatInfo(FSettings.Format).MaxMessage;
  if (FSettings.MaxDatagram < min || FSettings.MaxDatagram > max) {
    throw Exception("The datagram size " + std::to_string(FSettings.MaxDatagram) +
                    " is outside the range of " + ExportFormatName(FSettings.Format) + ": " +
                    std::to_string(min) + " to " + std::to_string(max) + " bytes.");
  }
  if (FSettings.Format == efSflow) FSflow = std::make_unique<TSflowEncoder>(FSettings);
  if (FSettings.Format == efNetFlowV9 || FSettings.Format == efIpfix) {
    if (const auto problem = CheckExportOptions(FSettings)) throw Exception(*problem + ".");
    TOptionBlock block = FSettings.Format == efNetFlowV9 ? NetFlowV9Options(FSettings)
                                                        : IpfixOptions(FSettings);
    FOptionBytes = std::move(block.Bytes);
    FOptionRecords = block.Records;
    FOptionData = block.Data;
  }
}

TFlowExporter::~TFlowExporter() = default;

std::span<const TRecordCounts> TFlowExporter::RecordCounts(std::size_t Index) const {
  const TDatagramInfo& info = Info(Index);
  if (!FSettings.NoteRecords) return {};
  return std::span<const TRecordCounts>(FRecordCounts).subspan(info.FirstRecord, info.Records);
}

void TFlowExporter::DatagramRecordCounts(std::size_t Index, std::vector<TRecordCounts>& Out) const {
  const std::span<const TRecordCounts> counts = RecordCounts(Index);
  Out.insert(Out.end(), counts.begin(), counts.end());
}

void TFlowExporter::Restart(std::uint32_t HostTicks) {
  FUptimeOffset = 0u - HostTicks;
  FFlowSequence = 0;
  FPacketSequence = 0;
  FRecordSequence = 0;
  const std::uint32_t withheld = FSchedule.Withheld;
  FSchedule = TTemplateSchedule{};
  FSchedule.LatePending = FSettings.TemplatesLate;
  FSchedule.Withheld = withheld;
  if (FSflow) FSflow->Restart();
}

void TFlowExporter::SetOtherLayout(bool On) {
  if (FSettings.OtherLayout == On) return;
  FSettings.OtherLayout = On;
  FSchedule.Sent = false;
}

void TFlowExporter::ResendTemplates() {
  FSchedule.Sent = false;
  FSchedule.Ipv6Announced = false;
}

std::span<const std::uint8_t> TFlowExporter::Datagram(std::size_t Index) const {
  const TDatagramInfo& info = Info(Index);
  return std::span<const std::uint8_t>(FBytes).subspan(info.Begin, info.Size);
}

void TFlowExporter::GrowDatagrams() { FDatagrams.emplace_back(); }

void TFlowExporter::Clear() {
  FDatagramCount = 0;
  FRecordCounts.clear();
}

std::uint32_t TFlowExporter::BuildPass(TSimFlowList& FlowList, const TTickReading& Clock,
                                       std::size_t MaxDatagrams) {
  return BuildPass(
      FlowList, [&Clock] { return Clock; }, MaxDatagrams);
}

std::uint32_t TFlowExporter::BuildPass(TSimFlowList& FlowList, const TExportClockReader& ReadClock,
                                       std::size_t MaxDatagrams) {
  Clear();
  if (MaxDatagrams == 0) return 0;
  switch (FSettings.Format) {
    case efNetFlowV9:
      return BuildTemplated<TNetFlowV9>(FlowList, ReadClock, MaxDatagrams);
    case efIpfix:
      return BuildTemplated<TIpfix>(FlowList, ReadClock, MaxDatagrams);
    case efSflow:
      return BuildSflow(FlowList, ReadClock, MaxDatagrams);
    default:
      return BuildNetFlowV5(FlowList, ReadClock);
  }
}

std::uint32_t TFlowExporter::BuildNetFlowV5(TSimFlowList& FlowList,
                                            const TExportClockReader& ReadClock) {
  FBytes.clear();
  const TNetFlowV5Identity identity{
      FFlowSequence, static_cast<std::uint8_t>(FSettings.DomainId & 0xFFu), FUptimeOffset,
      FOwnRandom ? &FRandom : nullptr, &FNextHop, &FDrawCache};
  const std::uint32_t n =
      AssembleNetFlowV5Packet(FlowList, identity, ReadClock, nullptr, FBytes, FPatterns,
                              FSettings.NoteRecords ? &FRecordCounts : nullptr);
  NoteDatagram() = {0, FBytes.size(), n, FFlowSequence, 0};
  FFlowSequence += n;
  return n;
}

std::uint32_t TFlowExporter::BuildSflow(TSimFlowList& FlowList, const TExportClockReader& ReadClock,
                                         std::size_t MaxDatagrams) {
  try {
    TRecordSource source(FlowList, FPatterns, true, FOwnRandom ? &FRandom : nullptr, &FDrawCache);
    source.SetNextHop(FNextHop);
    const TTickReading clock = source.ReadClock(ReadClock, FUptimeOffset);
    const std::uint32_t samples = FSflow->BuildPass(
        source, clock, MaxDatagrams, FBytes, FSettings.NoteRecords ? &FRecordCounts : nullptr);
    for (const TDatagramInfo& info : FSflow->Datagrams()) NoteDatagram() = info;
    return samples;
  } catch (...) {
    Clear();
    throw;
  }
}

template <typename Format>
std::uint32_t TFlowExporter::BuildTemplated(TSimFlowList& FlowList,
                                            const TExportClockReader& ReadClock,
                                            std::size_t MaxDatagrams) {
  const std::size_t maxDatagram = FSettings.MaxDatagram;
  TTemplatedRun run{FPacketSequence, FRecordSequence, FSchedule};
  std::uint32_t records = 0;
  try {
    // The flows, from counting to the last record.
    TRecordSource source(FlowList, FPatterns, true, FOwnRandom ? &FRandom : nullptr, &FDrawCache);
    source.SetNextHop(FNextHop);
    const std::size_t minIpv6 = MinDatagram<Format>(true) + FOptionBytes.size();
    if (source.AnyIpv6() && maxDatagram < minIpv6) {
      throw Exception("The datagram size " + std::to_string(maxDatagram) +
                      " is too small for IPv6 flows in " + ExportFormatName(FSettings.Format) +
                      ": at least " + std::to_string(minIpv6) + " bytes.");
    }
    if (source.AnyMore()) {
      // The layouts of this pass's flows, each registered once for the run; a new one goes out
      // with the templates of the pass's first datagram.
      bool added = false;
      std::size_t largest = 0;
      for (int i = 0; i < source.Flows(); ++i) {
        const TSimFlow& flow = source.FlowAt(i);
        if (!flow.Enabled || !flow.More || !flow.More->OwnTemplate(Format::Version == 9)) continue;
        const std::uint32_t key = OwnKey(*flow.More, IsIpv6Flow(flow));
        if (const TOwnTemplate* known =
                FindOwnTemplate(FOwnTemplates, key, *flow.More, Format::Version == 9)) {
          largest = std::max(largest, known->RecordSize);
          continue;
        }
        FOwnTemplates.push_back(MakeOwnTemplate<Format>(
            key, *flow.More, static_cast<std::uint16_t>(FirstOwnTemplateId + FOwnTemplates.size())));
        largest = std::max(largest, FOwnTemplates.back().RecordSize);
        added = true;
      }
      if (added) run.Schedule.Sent = false;
      const std::size_t needed = Format::HeaderSize +
                                 TemplateSetSize<Format>(source.AnyIpv6(), FOwnTemplates) +
                                 FOptionBytes.size() +
                                 AlignUp(SetHeaderSize + largest, Format::SetAlignment);
      if (maxDatagram < needed) {
        throw Exception("The datagram size " + std::to_string(maxDatagram) +
                        " is too small for the templates of the flows' more fields in " +
                        ExportFormatName(FSettings.Format) + ": at least " +
                        std::to_string(needed) + " bytes.");
      }
    }
    const TOptionView options{FOptionBytes, FOptionRecords, FOptionData};
    const TOwnTemplate* other = nullptr;
    if (FSettings.OtherLayout) {
      if (FOtherLayout.empty()) FOtherLayout = {MakeOtherLayout<Format>(false), MakeOtherLayout<Format>(true)};
      other = FOtherLayout.data();
      const std::size_t needed = Format::HeaderSize +
                                 TemplateSetSize<Format>(source.AnyIpv6(), FOwnTemplates) +
                                 FOptionBytes.size() +
                                 AlignUp(SetHeaderSize + other[source.AnyIpv6() ? 1 : 0].RecordSize,
                                         Format::SetAlignment);
      if (maxDatagram < needed) {
        throw Exception("The datagram size " + std::to_string(maxDatagram) +
                        " is too small for the other layout of the templates in " +
                        ExportFormatName(FSettings.Format) + ": at least " +
                        std::to_string(needed) + " bytes.");
      }
    }
    const TTickReading clock = source.ReadClock(ReadClock, FUptimeOffset);
    TPassDraws draws(source.RandomSource());
    int next = 0;  // the list index to look from for the next record
    std::uint32_t remaining = source.Enabled();
    std::size_t used = 0;  // octets of FBytes that hold this pass's datagrams
    do {
      // Grown once to what a pass needs; later passes write over the old bytes.
      if (FBytes.size() < used + maxDatagram) FBytes.resize(used + maxDatagram);
      TDatagramInfo info =
          WriteTemplated<Format>(FBytes.data() + used, FSettings, source, clock, draws, next,
                                 remaining, run, FRecordCounts, options, FOwnTemplates, other);
      info.Begin = used;
      info.FirstRecord = records;
      NoteDatagram() = info;
      used += info.Size;
      records += info.Records;
      remaining -= info.Records;
    } while (remaining > 0 && FDatagramCount < MaxDatagrams);
    if (remaining == 0) source.CheckNoneLeft(next);
  } catch (...) {
    Clear();
    throw;
  }
  FPacketSequence = run.PacketSequence;
  FRecordSequence = run.RecordSequence;
  FSchedule = run.Schedule;
  return records;
}

}  // namespace vandrel
