#include "values/QelNetworkTypes.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#include "values/errors.h"
#include "values/hostlookup.h"
#include "values/randomsource.h"
#include "values/textutil.h"

namespace vandrel {

namespace {

// The mask octet holding the last n (0..7) bits of a prefix.
constexpr std::uint8_t kPartialMaskByte[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};

// A range side that reads as negative (5--3, $80000000) would not fit the unsigned bounds; it
// counts like any other side that is not a number.
std::uint32_t RangeSide(std::string_view text) {
  const std::int32_t value = StrToIntDef(text, 0);
  return value < 0 ? 0u : static_cast<std::uint32_t>(value);
}

// An octet bound of the per-octet form: a number from 0 to 255, or nothing.
std::optional<std::uint8_t> OctetBound(std::string_view text) {
  const std::int32_t value = StrToIntDef(text, -1);
  if (value < 0 || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// The bounds of one octet of the per-octet form: "*" (0 to 255), "low-high" or a single number.
// The upper bound is read only when the lower one is good.
std::pair<std::optional<std::uint8_t>, std::optional<std::uint8_t>> OctetBounds(
    std::string_view piece) {
  if (piece == "*") return {0, 255};
  const std::size_t dash = piece.find('-');
  if (dash == std::string_view::npos) {
    const std::optional<std::uint8_t> only = OctetBound(piece);
    return {only, only};
  }
  const std::optional<std::uint8_t> lower = OctetBound(piece.substr(0, dash));
  if (!lower) return {std::nullopt, std::nullopt};
  return {lower, OctetBound(piece.substr(dash + 1))};
}

// Splits off the next piece of a dotted text starting at pos: the piece ends at the first "."
// after its first character (so an empty piece swallows the dot that follows), or at the end.
std::string_view NextDottedPiece(std::string_view text, std::size_t& pos) {
  std::size_t end = text.find('.', pos + 1);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view piece = text.substr(pos, end - pos);
  pos = end + 1;
  return piece;
}

// The mask of a prefix length (any length above 32 gives 32), last octet first as
// TQelNetValueIp::UpperOrMask holds it.
TQelIpBytes ReversedPrefixMask(std::int32_t bits) {
  TQelIpBytes mask{};
  for (std::size_t k = 0; k < 4; ++k) {
    if (bits >= 8) {
      mask[3 - k] = 255;
      bits -= 8;
    } else {
      mask[3 - k] = kPartialMaskByte[bits];
      bits = 0;
    }
  }
  return mask;
}

std::uint32_t MaskNumber(const TQelIpBytes& reversed_mask) {
  return static_cast<std::uint32_t>(reversed_mask[3]) << 24 |
         static_cast<std::uint32_t>(reversed_mask[2]) << 16 |
         static_cast<std::uint32_t>(reversed_mask[1]) << 8 | reversed_mask[0];
}

}  // namespace

std::string AddressToStr(const TQelIpBytes& address) {
  return IntToStr(address[0]) + '.' + IntToStr(address[1]) + '.' + IntToStr(address[2]) + '.' +
         IntToStr(address[3]);
}

// ---------------------------------------------------------------------------------------------
// TQelNetValue

void TQelNetValue::SetText(std::string_view text) {
  std::string copy(text);
  DoSetText(copy);
}

std::string TQelNetValue::GetText() const {
  std::string text;
  DoGetText(text);
  return text;
}

std::int64_t TQelNetValue::GetMemSize() const { return sizeof(TQelNetValue); }

bool TQelNetValue::Match(TQelNetValue& /*Item*/) { return Kind == nvkAny; }

TQelNetTextAnalysis TQelNetValue::AnalyzeText(std::string_view text) {
  TQelNetTextAnalysis counts;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') continue;
    if (c == '-') {
      ++counts.Dashes;
    } else if (c == '.') {
      ++counts.Dots;
    } else if (c == '*') {
      ++counts.Stars;
    } else if (c == '/') {
      ++counts.Slashes;
    } else if (c >= '0' && c <= '9') {
      ++counts.Digits;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      ++counts.Letters;
      if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) ++counts.HexLetters;
    } else {
      ++counts.Others;
    }
  }
  return counts;
}

bool TQelNetValue::DoGetText(std::string& text) const {
  if (text.find(';') == std::string::npos && !Comment.empty()) text = " ;" + Comment;
  switch (Kind) {
    case nvkAny:
      text = "any";
      return true;
    case nvkNone:
      text = "none";
      return true;
    default:
      return false;
  }
}

bool TQelNetValue::DoSetText(std::string& text) {
  const std::size_t semicolon = text.find(';');
  if (semicolon != std::string::npos) {
    Comment = text.substr(semicolon + 1);
    text.resize(semicolon);
  }
  if (text == "any") {
    Kind = nvkAny;
    return true;
  }
  if (text == "none") {
    Kind = nvkNone;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// TQelNetValueRange

std::int64_t TQelNetValueRange::GetMemSize() const { return sizeof(TQelNetValueRange); }

bool TQelNetValueRange::Match(TQelNetValue& Item) {
  if (TQelNetValue::Match(Item)) return true;
  const auto* range = dynamic_cast<const TQelNetValueRange*>(&Item);
  if (range == nullptr) throw Exception("TQelNetValueRange.Match: Item is not a value range.");
  return range->MinValue >= MinValue && range->MaxValue <= MaxValue;
}

bool TQelNetValueRange::DoGetText(std::string& text) const {
  if (TQelNetValue::DoGetText(text)) return true;
  text = MinValue == MaxValue ? IntToStr(MinValue) : IntToStr(MinValue) + '-' + IntToStr(MaxValue);
  return true;
}

bool TQelNetValueRange::DoSetText(std::string& text) {
  if (TQelNetValue::DoSetText(text)) return true;
  const std::size_t dash = text.find('-');
  if (dash != std::string::npos) {
    MinValue = RangeSide(std::string_view(text).substr(0, dash));
    MaxValue = RangeSide(std::string_view(text).substr(dash + 1));
  } else {
    MinValue = RangeSide(text);
    MaxValue = MinValue;
  }
  if (MinValue > MaxValue) std::swap(MinValue, MaxValue);
  Kind = nvkRange;
  return true;
}

// ---------------------------------------------------------------------------------------------
// TQelNetValueProtocol

namespace {

struct ProtocolName {
  std::string_view Taken;
  std::string_view Number;
  std::uint32_t Value;
  std::string_view Printed;
};

constexpr ProtocolName kProtocolNames[] = {
    {"icmp", "1", 1, "ICMP"},
    {"tcp", "6", 6, "TCP"},
    {"udp", "17", 17, "UDP"},
    {"ospfigp", "89", 89, "OSPFIGP"},
};

}  // namespace

bool TQelNetValueProtocol::DoGetText(std::string& text) const {
  if (MinValue == MaxValue) {
    for (const auto& name : kProtocolNames) {
      if (name.Value == MinValue) {
        text = name.Printed;
        return true;
      }
    }
  }
  return TQelNetValueRange::DoGetText(text);
}

bool TQelNetValueProtocol::DoSetText(std::string& text) {
  for (const auto& name : kProtocolNames) {
    if (text == name.Taken) {
      text = name.Number;
      break;
    }
  }
  return TQelNetValueRange::DoSetText(text);
}

// ---------------------------------------------------------------------------------------------
// TQelNetValueIp

TQelNetValueIp::TQelNetValueIp() { Kind = nvkIp; }

std::int64_t TQelNetValueIp::GetMemSize() const {
  return static_cast<std::int64_t>(sizeof(TQelNetValueIp) + HostName.size());
}

bool TQelNetValueIp::ParseDottedQuad(std::string_view text, TQelIpBytes& dest, bool Reverse) {
  std::size_t pos = 0;
  int count = 0;
  while (count < 4 && pos < text.size()) {
    const std::int32_t value = StrToIntStrict(NextDottedPiece(text, pos)).value_or(-1);
    if (value < 0 || value > 255) return false;
    dest[static_cast<std::size_t>(Reverse ? 3 - count : count)] = static_cast<std::uint8_t>(value);
    ++count;
  }
  return count == 4;
}

// The forms are told apart by their character counts, in this order. A new form (IPv6, say)
// adds its test and its parser to the chain.
bool TQelNetValueIp::DoSetText(std::string& text) {
  if (TQelNetValue::DoSetText(text)) return true;
  const TQelNetTextAnalysis counts = AnalyzeText(text);
  const bool noRanges = counts.Dashes == 0 && counts.Stars == 0;
  if (counts.Letters > 0) {
    Kind = ParseHostName(text);
  } else if (noRanges && counts.Slashes == 1 && (counts.Dots == 3 || counts.Dots == 6)) {
    Kind = ParseSubnet(text, counts.Dots == 6);
  } else if (noRanges && counts.Dots == 3) {
    Kind = ParseSingleAddress(text);
  } else if (counts.Others == 0 && counts.Dots == 3) {
    Kind = ParseOctetRanges(text);
  } else {
    Kind = nvkInvalid;
  }
  return Kind != nvkInvalid;
}

TQelNetValueKind TQelNetValueIp::ParseHostName(std::string_view text) {
  HostName = text;
  Expiry = 0;
  return nvkHostName;
}

TQelNetValueKind TQelNetValueIp::ParseSingleAddress(std::string_view text) {
  return ParseDottedQuad(Trim(text), Address, false) ? nvkIp : nvkInvalid;
}

TQelNetValueKind TQelNetValueIp::ParseOctetRanges(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (pos >= text.size()) return nvkInvalid;
    const auto [lower, upper] = OctetBounds(Trim(NextDottedPiece(text, pos)));
    // Each bound is stored as soon as it is read; a bad one leaves the earlier bytes written.
    if (lower) Address[k] = *lower;
    if (!lower || !upper) return nvkInvalid;
    UpperOrMask[k] = *upper;
  }
  return nvkIpRange;
}

TQelNetValueKind TQelNetValueIp::ParseSubnet(std::string_view text, bool DottedMask) {
  const std::size_t slash = text.find('/');
  if (!ParseDottedQuad(Trim(text.substr(0, slash)), Address, false)) return nvkInvalid;
  const std::string mask = Trim(text.substr(slash + 1, 1024));
  if (DottedMask) return ParseDottedQuad(mask, UpperOrMask, true) ? nvkSubnet : nvkInvalid;
  const std::optional<std::int32_t> prefix = StrToIntStrict(mask);
  if (!prefix || *prefix < 0) return nvkInvalid;
  UpperOrMask = ReversedPrefixMask(*prefix);
  return nvkSubnet;
}

bool TQelNetValueIp::DoGetText(std::string& text) const {
  if (TQelNetValue::DoGetText(text)) return true;
  const std::string suffix = text;
  std::string value;
  switch (Kind) {
    case nvkIp:
      value = AddressToStr(Address);
      break;
    case nvkIpRange:
      for (std::size_t k = 0; k < 4; ++k) {
        if (k > 0) value += '.';
        if (Address[k] == UpperOrMask[k]) {
          value += IntToStr(Address[k]);
        } else if (Address[k] == 0 && UpperOrMask[k] == 255) {
          value += '*';
        } else {
          value += IntToStr(Address[k]) + '-' + IntToStr(UpperOrMask[k]);
        }
      }
      break;
    case nvkSubnet: {
      const std::uint32_t mask = MaskNumber(UpperOrMask);
      const int ones = std::countl_one(mask);
      value = AddressToStr(Address) + '/';
      if (ones == 32 || (mask << ones) == 0) {
        value += IntToStr(ones);
      } else {
        value += AddressToStr({UpperOrMask[3], UpperOrMask[2], UpperOrMask[1], UpperOrMask[0]});
      }
      break;
    }
    case nvkHostName:
      value = HostName;
      break;
    default:
      return false;
  }
  text = value + suffix;
  return true;
}

TQelIpBytes TQelNetValueIp::ResolvedAddress() {
  if (Kind != nvkHostName) return Address;
  if (Expiry != 0 && !(NowInDays() > Expiry)) return Address;

  std::string answer;
  try {
    TQelStackPosix stack;
    answer = stack.ResolveHost(HostName);
  } catch (const Exception&) {
    // A failed lookup is cached like a good one: 0.0.0.0 until Expiry.
    answer.clear();
  }
  if (!ParseDottedQuad(answer, Address, false)) Address = {0, 0, 0, 0};
  Expiry = NowInDays() + 1.0 + RandomReal();
  return Address;
}

bool TQelNetValueIp::Match(TQelNetValue& Item) {
  if (TQelNetValue::Match(Item)) return true;
  auto* item = dynamic_cast<TQelNetValueIp*>(&Item);
  if (item == nullptr) throw Exception("TQelNetValueIp.Match: Item is not a ip.");
  if (item->Kind != nvkIp && item->Kind != nvkHostName) {
    throw Exception("TQelNetValueIp.Match: Item is not a simple ip or domain name.");
  }
  const TQelIpBytes a = item->ResolvedAddress();
  switch (Kind) {
    case nvkIp:
    case nvkHostName:
      return a == ResolvedAddress();
    case nvkIpRange:
      for (std::size_t k = 0; k < 4; ++k) {
        if (a[k] < Address[k] || a[k] > UpperOrMask[k]) return false;
      }
      return true;
    case nvkSubnet:
      for (std::size_t k = 0; k < 4; ++k) {
        const std::uint8_t mask = UpperOrMask[3 - k];
        if ((a[k] & mask) != (Address[k] & mask)) return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace vandrel
