// A flow's optional per-flow fields: the values real equipment puts in a record beside the
// addresses, ports and counts (interfaces, ToS, masks, next hops, AS numbers, VLANs, an MPLS
// label, direction, application ID), a NAT profile (NEL/NSEL events and the translated
// addresses and ports) and enterprise-specific elements (a vendor's, by its private enterprise
// number).
//
// A flow line holds them after its twelfth field, one NAME=VALUE field each, in any order
// (flows/simflow.h): "in=3", "vlan=100", "nat=1", ... The table FlowFieldKeys lists every name,
// its range and the element that carries it. Each is one value: no range or list is drawn from.
//
// An enterprise-specific element is "e<PEN>.<ID>=<TYPE>:<VALUES>" (TEnterpriseField): PEN the
// private enterprise number, 1 to 4294967295; ID the element's number, 0 to 32767; TYPE one of
//   u1 .. u8       an unsigned number of that many octets; VALUES "N" or "LO-HI", drawn
//                  uniformly for every record ("e9.12235=u4:100-199");
//   s              a string of variable length (IPFIX: one length octet below 255, else 255 and
//                  two length octets); VALUES strings separated by "|", one drawn for every
//                  record ("e2636.10=s:ge-0/0/1|ge-0/0/2"); a string is at most 65535 bytes;
//   s1 .. s65534   a string of exactly that many octets, padded with zeros.
// The strings keep their case (the rest of a flow line is lower-cased) and hold no "," (the
// file's separator) and no "|". The same element given twice takes the later value, at the
// place of the first. Only IPFIX carries them: NetFlow v9 has no enterprise numbers (the front
// ends refuse such a flow in v9, engine/senderrun.h), and NetFlow v5 and sFlow leave them out.
//
// TFlowFields keeps the fields as the line held them (Texts, written back as they are, so a line
// loads and saves byte for byte) and what they say (Present and the numbers), read by
// ReadFlowFields; Problem says why a field cannot be sent (an unknown name, a value out of its
// range) naming the field, and the sender refuses such a flow before it starts
// (flows/setupcheck.h). A plain value: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

// One optional field. The order is the order of the wire fields the templates of their own add
// after those of templates 256 and 257 (engine/flowexport.h).
enum TFlowField : std::uint8_t {
  ffInput,          // in=N: input interface (ifIndex), 0 to 4294967295
  ffOutput,         // out=N: output interface
  ffTos,            // tos=N: ToS / DSCP octet, 0 to 255
  ffSourceMask,     // smask=N: source prefix length, 0 to 32 (IPv6 flows: 128)
  ffDestMask,       // dmask=N
  ffNextHop,        // nexthop=ADDRESS: of the flow's family
  ffSourceAs,       // sas=N: 0 to 4294967295
  ffDestAs,         // das=N
  ffBgpNextHop,     // bgpnexthop=ADDRESS (18 / 63)
  ffVlan,           // vlan=N: 0 to 4095 (58)
  ffPostVlan,       // postvlan=N (59)
  ffMpls,           // mpls=LABEL[:TC[:S]]: label 0 to 1048575, TC 0 to 7, S 0 or 1 (70)
  ffDirection,      // direction=in|out|0|1 (61)
  ffApplication,    // app=ENGINE:ID: engine 0 to 255, ID 0 to 16777215 (95, 4 octets)
  ffNatEvent,       // nat=N: natEvent 0 to 255 (230)
  ffPostNatSource,  // xsrc=ADDRESS: postNATSourceIPv4Address (225; IPv6 flows: 281)
  ffPostNatDest,    // xdst=ADDRESS (226; IPv6 flows: 282)
  ffPostNatSourcePort,  // xsport=N: 0 to 65535 (227)
  ffPostNatDestPort,    // xdport=N (228)
  ffFirewallEvent,      // fwevent=N: firewallEvent 0 to 255 (233)
  ffCount
};

// The name of each field in a flow line, in TFlowField order.
inline constexpr std::array<std::string_view, ffCount> FlowFieldKeys{
    "in",   "out",  "tos",       "smask", "dmask", "nexthop", "sas",  "das",   "bgpnexthop", "vlan",
    "postvlan", "mpls", "direction", "app", "nat", "xsrc", "xdst", "xsport", "xdport", "fwevent"};

constexpr std::uint32_t FlowFieldBit(TFlowField Field) { return std::uint32_t{1} << Field; }

// The fields templates 256 and 257 (and NetFlow v5) have slots for; every other one needs a
// template of its own.
inline constexpr std::uint32_t BaseFlowFields =
    FlowFieldBit(ffInput) | FlowFieldBit(ffOutput) | FlowFieldBit(ffTos) |
    FlowFieldBit(ffSourceMask) | FlowFieldBit(ffDestMask) | FlowFieldBit(ffNextHop) |
    FlowFieldBit(ffSourceAs) | FlowFieldBit(ffDestAs);

// The fields of a flow's NAT profile.
inline constexpr std::uint32_t NatFlowFields =
    FlowFieldBit(ffNatEvent) | FlowFieldBit(ffPostNatSource) | FlowFieldBit(ffPostNatDest) |
    FlowFieldBit(ffPostNatSourcePort) | FlowFieldBit(ffPostNatDestPort) |
    FlowFieldBit(ffFirewallEvent);

// The length of a variable-length element in a template (RFC 7011 section 7).
inline constexpr std::uint16_t VariableFieldLength = 65535;

// One enterprise-specific element of a flow (e<PEN>.<ID>=<TYPE>:<VALUES>, above).
struct TEnterpriseField {
  std::uint32_t Pen = 0;     // 1 to 4294967295
  std::uint16_t Id = 0;      // 0 to 32767: the template sets the enterprise bit above it
  std::uint16_t Length = 0;  // octets in a record; VariableFieldLength: a variable-length string
  bool Text = false;         // strings (Strings) rather than numbers (Min to Max)
  std::uint64_t Min = 0;
  std::uint64_t Max = 0;
  std::vector<std::string> Strings;  // at least one

  // The octets a record of it takes at most (a variable-length string with its length octets).
  std::size_t MaxSize() const;
  // The element as a template announces it: the same PEN, ID and length.
  bool SameElement(const TEnterpriseField& Other) const {
    return Pen == Other.Pen && Id == Other.Id && Length == Other.Length;
  }
};

struct TFlowFields {
  // The NAME=VALUE fields as the line held them, in order (lower-cased as every field but the
  // name is, but for the values of enterprise elements); written back as they are.
  std::vector<std::string> Texts;

  // What they say: the bits of the fields given (FlowFieldBit), and their values. A field given
  // twice takes the later value. Addresses: IPv4 in the first 4 octets, IPv6 in all 16.
  std::uint32_t Present = 0;
  std::array<std::uint32_t, ffCount> Numbers{};  // every number-valued field
  std::array<std::uint8_t, 16> NextHop{};
  std::array<std::uint8_t, 16> BgpNextHop{};
  bool NextHopIpv6 = false;
  bool BgpNextHopIpv6 = false;
  std::array<std::uint8_t, 16> PostNatSource{};
  std::array<std::uint8_t, 16> PostNatDest{};
  bool PostNatSourceIpv6 = false;
  bool PostNatDestIpv6 = false;
  // mpls: the three octets of the label stack entry (label, TC, bottom of stack), in Numbers
  // as label << 4 | TC << 1 | S; app: engine << 24 | ID.

  // The enterprise-specific elements, in the order of the line.
  std::vector<TEnterpriseField> Enterprise;

  // The first field that cannot be sent, as "the field \"vlan=5000\": ..." (no flow named), or
  // nothing.
  std::optional<std::string> Problem;

  bool Has(TFlowField Field) const { return (Present & FlowFieldBit(Field)) != 0; }
  std::uint32_t Number(TFlowField Field) const { return Numbers[Field]; }
  // Whether a field takes a template of its own in NetFlow v9 and IPFIX: one that 256 and 257
  // lack or, in v9 (Wide), an interface or AS number above 65535, which v9's 256 carries in 2
  // octets; in IPFIX an enterprise element too.
  bool OwnTemplate(bool NetFlowV9) const {
    return (Present & ~BaseFlowFields) != 0 || (NetFlowV9 ? Wide() : !Enterprise.empty());
  }
  // An interface or AS number above 65535.
  bool Wide() const;
  // The fields that 256 and 257 lack (the key of a template of its own, with the family).
  std::uint32_t ExtraFields() const { return Present & ~BaseFlowFields; }
};

// Whether Text (a field after the twelfth) names an enterprise element: "e" and a digit, after
// any blanks, either case.
bool IsEnterpriseFieldText(std::string_view Text);

// Whether Text (a field after the twelfth, lower-cased) is a NAME=VALUE field; other texts there
// are ignored, as they were before flows had these fields.
bool IsFlowFieldText(std::string_view Text);

// Reads Texts (NAME=VALUE each) into Fields: Texts, Present, the values and Problem. Whether a
// value suits the flow's family (a mask above 32, the family of a next hop or a post-NAT
// address) is the setup check's (flows/setupcheck.h). Never throws.
TFlowFields ReadFlowFields(std::vector<std::string> Texts);

// The value of Field as a report shows it: a number, an address, "LABEL:TC:S", "ENGINE:ID",
// "in"/"out".
std::string FlowFieldValueText(const TFlowFields& Fields, TFlowField Field);

}  // namespace vandrel
