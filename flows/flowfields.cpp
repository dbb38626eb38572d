#include "flows/flowfields.h"

#include <algorithm>
#include <charconv>

#include "values/QelNetworkTypes.h"
#include "values/textutil.h"

namespace vandrel {

namespace {

// A decimal number from 0 to Max, nothing else (no sign, no blanks).
std::optional<std::uint32_t> ReadNumber(std::string_view Text, std::uint64_t Max) {
  if (Text.empty() || Text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  if (error != std::errc() || end != Text.data() + Text.size() || value > Max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Splits "a:b:c" at its colons.
std::vector<std::string_view> Parts(std::string_view Text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto colon = Text.find(':');
    parts.push_back(Text.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    Text.remove_prefix(colon + 1);
  }
}

struct TNumberRange {
  TFlowField Field;
  std::uint64_t Max;
  const char* Meaning;
};

constexpr TNumberRange NumberRanges[] = {
    {ffInput, 4294967295u, "an interface index is 0 to 4294967295"},
    {ffOutput, 4294967295u, "an interface index is 0 to 4294967295"},
    {ffTos, 255, "the ToS octet is 0 to 255"},
    {ffSourceMask, 128, "a prefix length is 0 to 32 (IPv6: 128)"},
    {ffDestMask, 128, "a prefix length is 0 to 32 (IPv6: 128)"},
    {ffSourceAs, 4294967295u, "an AS number is 0 to 4294967295"},
    {ffDestAs, 4294967295u, "an AS number is 0 to 4294967295"},
    {ffVlan, 4095, "a VLAN ID is 0 to 4095"},
    {ffPostVlan, 4095, "a VLAN ID is 0 to 4095"},
    {ffNatEvent, 255, "a NAT event is 0 to 255"},
    {ffPostNatSourcePort, 65535, "a port is 0 to 65535"},
    {ffPostNatDestPort, 65535, "a port is 0 to 65535"},
    {ffFirewallEvent, 255, "a firewall event is 0 to 255"},
};

// Reads one field's value into Fields; answers why it cannot, or nothing.
std::optional<std::string> ReadValue(TFlowFields& Fields, TFlowField Field, std::string_view Value) {
  for (const TNumberRange& range : NumberRanges) {
    if (range.Field != Field) continue;
    const auto number = ReadNumber(Value, range.Max);
    if (!number) return std::string(range.Meaning);
    Fields.Numbers[Field] = *number;
    return std::nullopt;
  }
  switch (Field) {
    case ffNextHop:
    case ffBgpNextHop:
    case ffPostNatSource:
    case ffPostNatDest: {
      TQelNetValueIp address;
      address.SetText(Value);
      std::array<std::uint8_t, 16>& out = Field == ffNextHop         ? Fields.NextHop
                                          : Field == ffBgpNextHop    ? Fields.BgpNextHop
                                          : Field == ffPostNatSource ? Fields.PostNatSource
                                                                     : Fields.PostNatDest;
      bool& ipv6 = Field == ffNextHop         ? Fields.NextHopIpv6
                   : Field == ffBgpNextHop    ? Fields.BgpNextHopIpv6
                   : Field == ffPostNatSource ? Fields.PostNatSourceIpv6
                                              : Fields.PostNatDestIpv6;
      if (address.Kind == nvkIp && AddressToStr(address.Address) == Value) {
        out = {};
        std::copy(address.Address.begin(), address.Address.end(), out.begin());
        ipv6 = false;
        return std::nullopt;
      }
      if (address.Kind == nvkIp6) {
        out = address.Address6;
        ipv6 = true;
        return std::nullopt;
      }
      const bool nat = Field == ffPostNatSource || Field == ffPostNatDest;
      return nat ? "a post-NAT address is one IPv4 or IPv6 address"
                 : "a next hop is one IPv4 or IPv6 address";
    }
    case ffMpls: {
      const std::vector<std::string_view> parts = Parts(Value);
      const auto label = ReadNumber(parts[0], 1048575);
      const auto tc = parts.size() > 1 ? ReadNumber(parts[1], 7) : std::optional<std::uint32_t>(0);
      const auto bottom =
          parts.size() > 2 ? ReadNumber(parts[2], 1) : std::optional<std::uint32_t>(1);
      if (parts.size() > 3 || !label || !tc || !bottom) {
        return std::string("an MPLS label is LABEL[:TC[:S]]: label 0 to 1048575, TC 0 to 7, "
                           "S (bottom of stack) 0 or 1");
      }
      Fields.Numbers[Field] = *label << 4 | *tc << 1 | *bottom;
      return std::nullopt;
    }
    case ffDirection:
      if (Value == "in" || Value == "0") {
        Fields.Numbers[Field] = 0;
      } else if (Value == "out" || Value == "1") {
        Fields.Numbers[Field] = 1;
      } else {
        return std::string("a direction is in (0) or out (1)");
      }
      return std::nullopt;
    case ffApplication: {
      const std::vector<std::string_view> parts = Parts(Value);
      const auto engine = ReadNumber(parts[0], 255);
      const auto id = parts.size() == 2 ? ReadNumber(parts[1], 16777215) : std::nullopt;
      if (parts.size() != 2 || !engine || !id) {
        return std::string(
            "an application ID is ENGINE:ID: engine 0 to 255, ID 0 to 16777215");
      }
      Fields.Numbers[Field] = *engine << 24 | *id;
      return std::nullopt;
    }
    default:
      return std::string("no value");
  }
}

// A decimal number of up to 20 digits, nothing else.
std::optional<std::uint64_t> ReadNumber64(std::string_view Text) {
  if (Text.empty() || Text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  if (error != std::errc() || end != Text.data() + Text.size()) return std::nullopt;
  return value;
}

constexpr const char* EnterpriseForm =
    "an enterprise element is e<PEN>.<ID>=<TYPE>:<VALUES> with a PEN of 1 to 4294967295, an ID "
    "of 0 to 32767 and a TYPE of u1 to u8 (a number of that many octets: N or LO-HI), s (a "
    "string of variable length) or s1 to s65534 (a string of that many octets): strings "
    "separated by \"|\"";

// Reads the enterprise element Name=Value (Name lower-cased) into Field; answers why it cannot.
std::optional<std::string> ReadEnterprise(std::string_view Name, std::string_view Value,
                                          TEnterpriseField& Field) {
  const auto dot = Name.find('.');
  if (dot == std::string_view::npos) return std::string(EnterpriseForm);
  const auto pen = ReadNumber(Name.substr(1, dot - 1), 4294967295u);
  const auto id = ReadNumber(Name.substr(dot + 1), 4294967295u);
  if (!pen || !id) return std::string(EnterpriseForm);
  if (*pen == 0) {
    return std::string("an enterprise element's PEN is 1 to 4294967295: 0 is IANA's, whose "
                       "elements are not enterprise-specific");
  }
  if (*id > 32767) {
    return std::string("an enterprise element's ID is 0 to 32767: the 16th bit of the element "
                       "number is the enterprise bit");
  }
  Field.Pen = *pen;
  Field.Id = static_cast<std::uint16_t>(*id);
  const auto colon = Value.find(':');
  if (colon == std::string_view::npos) return std::string(EnterpriseForm);
  const std::string type = LowerCase(Value.substr(0, colon));
  const std::string_view values = Value.substr(colon + 1);
  const auto unknownType = [&type] {
    return "the type \"" + ElideText(type, QuotedTextChars) +
           "\" is unknown: u1 to u8 (a number of that many octets), s (a string of variable "
           "length) or s1 to s65534 (a string of that many octets)";
  };
  if (type.size() < 1 || (type[0] != 'u' && type[0] != 's')) return unknownType();
  Field.Text = type[0] == 's';
  if (!Field.Text) {
    const auto octets = ReadNumber(std::string_view(type).substr(1), 8);
    if (!octets || *octets == 0) return unknownType();
    Field.Length = static_cast<std::uint16_t>(*octets);
    const auto dash = values.find('-');
    const auto low = ReadNumber64(values.substr(0, dash));
    const auto high =
        dash == std::string_view::npos ? low : ReadNumber64(values.substr(dash + 1));
    if (!low || !high || *low > *high) {
      return std::string("a number's values are N or LO-HI, LO at most HI");
    }
    const std::uint64_t max =
        Field.Length == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * Field.Length)) - 1;
    if (*high > max) {
      return "the value " + std::to_string(*high) + " does not fit " + type + "'s " +
             IntToStr(Field.Length) + (Field.Length == 1 ? " octet" : " octets") + " (0 to " +
             std::to_string(max) + ")";
    }
    Field.Min = *low;
    Field.Max = *high;
    return std::nullopt;
  }
  if (type.size() == 1) {
    Field.Length = VariableFieldLength;
  } else {
    const auto octets = ReadNumber(std::string_view(type).substr(1), 65534);
    if (!octets || *octets == 0 || type[1] == '0') return unknownType();
    Field.Length = static_cast<std::uint16_t>(*octets);
  }
  Field.Strings.clear();
  for (std::string_view rest = values;;) {
    const auto bar = rest.find('|');
    const std::string_view text = rest.substr(0, bar);
    const std::size_t limit = Field.Length == VariableFieldLength ? 65535 : Field.Length;
    if (text.size() > limit) {
      return Field.Length == VariableFieldLength
                 ? "a string is at most 65535 bytes: one has " + IntToStr(text.size())
                 : "the string \"" + ElideText(text, QuotedTextChars) + "\" has " +
                       IntToStr(text.size()) + " bytes, more than the " +
                       IntToStr(Field.Length) + " of " + type;
    }
    Field.Strings.emplace_back(text);
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return std::nullopt;
}

}  // namespace

std::size_t TEnterpriseField::MaxSize() const {
  if (Length != VariableFieldLength) return Length;
  std::size_t longest = 0;
  for (const std::string& text : Strings) longest = std::max(longest, text.size());
  return longest + (longest < 255 ? 1 : 3);
}

bool IsEnterpriseFieldText(std::string_view Text) {
  std::size_t first = 0;
  while (first < Text.size() && IsBlankOrControl(Text[first])) ++first;
  return first + 1 < Text.size() && (Text[first] == 'e' || Text[first] == 'E') &&
         Text[first + 1] >= '0' && Text[first + 1] <= '9';
}

bool TFlowFields::Wide() const {
  for (const TFlowField field : {ffInput, ffOutput, ffSourceAs, ffDestAs}) {
    if (Has(field) && Numbers[field] > 65535) return true;
  }
  return false;
}

bool IsFlowFieldText(std::string_view Text) {
  return Text.find('=') != std::string_view::npos;
}

TFlowFields ReadFlowFields(std::vector<std::string> Texts) {
  TFlowFields fields;
  fields.Texts = std::move(Texts);
  for (const std::string& text : fields.Texts) {
    const auto equals = text.find('=');
    const std::string name = Trim(std::string_view(text).substr(0, equals));
    const std::string value = Trim(std::string_view(text).substr(equals + 1));
    const auto known = std::find(FlowFieldKeys.begin(), FlowFieldKeys.end(), name);
    const auto quoted = "the field \"" + ElideText(text, QuotedTextChars) + "\"";
    if (known == FlowFieldKeys.end() && IsEnterpriseFieldText(name)) {
      TEnterpriseField element;
      if (const auto problem = ReadEnterprise(LowerCase(name), value, element)) {
        if (!fields.Problem) fields.Problem = quoted + " cannot be sent: " + *problem;
        continue;
      }
      const auto same = std::find_if(
          fields.Enterprise.begin(), fields.Enterprise.end(),
          [&element](const TEnterpriseField& e) { return e.Pen == element.Pen && e.Id == element.Id; });
      if (same != fields.Enterprise.end()) {
        *same = std::move(element);
      } else {
        fields.Enterprise.push_back(std::move(element));
      }
      continue;
    }
    if (known == FlowFieldKeys.end()) {
      if (!fields.Problem) {
        fields.Problem = quoted + " is unknown: a flow's fields after the twelfth are " +
                         "NAME=VALUE with a NAME of in, out, tos, smask, dmask, nexthop, sas, " +
                         "das, bgpnexthop, vlan, postvlan, mpls, direction, app, nat, xsrc, " +
                         "xdst, xsport, xdport, fwevent, or e<PEN>.<ID> (an enterprise element)";
      }
      continue;
    }
    const auto field = static_cast<TFlowField>(known - FlowFieldKeys.begin());
    if (const auto problem = ReadValue(fields, field, value)) {
      if (!fields.Problem) fields.Problem = quoted + " is out of range: " + *problem;
      continue;
    }
    fields.Present |= FlowFieldBit(field);
  }
  return fields;
}

std::string FlowFieldValueText(const TFlowFields& Fields, TFlowField Field) {
  const std::uint32_t number = Fields.Numbers[Field];
  const auto address = [](const std::array<std::uint8_t, 16>& bytes, bool ipv6) {
    if (ipv6) return Address6ToStr(bytes);
    return AddressToStr({bytes[0], bytes[1], bytes[2], bytes[3]});
  };
  switch (Field) {
    case ffNextHop: return address(Fields.NextHop, Fields.NextHopIpv6);
    case ffBgpNextHop: return address(Fields.BgpNextHop, Fields.BgpNextHopIpv6);
    case ffPostNatSource: return address(Fields.PostNatSource, Fields.PostNatSourceIpv6);
    case ffPostNatDest: return address(Fields.PostNatDest, Fields.PostNatDestIpv6);
    case ffMpls:
      return IntToStr(number >> 4) + ":" + IntToStr(number >> 1 & 7) + ":" + IntToStr(number & 1);
    case ffDirection: return number == 0 ? "in" : "out";
    case ffApplication: return IntToStr(number >> 24) + ":" + IntToStr(number & 0xFFFFFFu);
    default: return IntToStr(number);
  }
}

}  // namespace vandrel
