#include "values/QelNetworkTypes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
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

// --- IPv6 text ---

// The bounds of one group; a single number has both equal.
struct TGroupBounds {
  std::uint16_t Lower = 0;
  std::uint16_t Upper = 0;
};

using TGroups = std::array<TGroupBounds, 8>;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One to four hex digits and nothing else.
std::optional<std::uint16_t> HexGroup(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

// One group of an address, or with Ranges also "*" and "low-high".
std::optional<TGroupBounds> ReadGroup(std::string_view piece, bool Ranges) {
  if (Ranges && piece == "*") return TGroupBounds{0, 0xFFFF};
  const std::size_t dash = Ranges ? piece.find('-') : std::string_view::npos;
  if (dash == std::string_view::npos) {
    const std::optional<std::uint16_t> only = HexGroup(piece);
    if (!only) return std::nullopt;
    return TGroupBounds{*only, *only};
  }
  const std::optional<std::uint16_t> lower = HexGroup(piece.substr(0, dash));
  const std::optional<std::uint16_t> upper = HexGroup(piece.substr(dash + 1));
  if (!lower || !upper) return std::nullopt;
  return TGroupBounds{*lower, *upper};
}

// A dotted IPv4 tail: four decimal numbers of one to three digits, each 0 to 255, as two groups.
bool ReadDottedTail(std::string_view piece, TGroupBounds& high, TGroupBounds& low) {
  std::uint8_t octets[4] = {};
  std::size_t pos = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    std::size_t end = k < 3 ? piece.find('.', pos) : piece.size();
    if (end == std::string_view::npos) return false;
    const std::string_view number = piece.substr(pos, end - pos);
    if (number.empty() || number.size() > 3) return false;
    std::uint32_t value = 0;
    for (const char c : number) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 255) return false;
    octets[k] = static_cast<std::uint8_t>(value);
    pos = end + 1;
  }
  const auto group = [](std::uint8_t a, std::uint8_t b) {
    const auto value = static_cast<std::uint16_t>(a << 8 | b);
    return TGroupBounds{value, value};
  };
  high = group(octets[0], octets[1]);
  low = group(octets[2], octets[3]);
  return true;
}

// Reads the colon-separated pieces of one side of "::" (or of the whole text) into groups,
// appending to count; a dotted tail is taken as the last piece when DottedLast. The empty side
// has no pieces; any other empty piece (a colon at either end) fails.
bool ReadPieces(std::string_view text, bool Ranges, bool DottedLast, TGroups& groups,
                std::size_t& count) {
  if (text.empty()) return true;
  std::size_t pos = 0;
  while (true) {
    const std::size_t colon = text.find(':', pos);
    const bool last = colon == std::string_view::npos;
    const std::string_view piece = text.substr(pos, last ? std::string_view::npos : colon - pos);
    if (piece.find('.') != std::string_view::npos) {
      if (!last || !DottedLast || Ranges || count + 2 > groups.size()) return false;
      if (!ReadDottedTail(piece, groups[count], groups[count + 1])) return false;
      count += 2;
    } else {
      if (count + 1 > groups.size()) return false;
      const std::optional<TGroupBounds> group = ReadGroup(piece, Ranges);
      if (!group) return false;
      groups[count++] = *group;
    }
    if (last) return true;
    pos = colon + 1;
  }
}

// The eight groups of an IPv6 text (RFC 4291 section 2.2), "::" expanded to zero groups. With
// Ranges a group may also be "*" or "low-high", and no dotted tail is taken.
std::optional<TGroups> ReadGroups(std::string_view text, bool Ranges) {
  const std::size_t gap = text.find("::");
  const bool compressed = gap != std::string_view::npos;
  // The search for a second "::" starts inside the first, so ":::" counts as two.
  if (compressed && text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
  TGroups head{};
  std::size_t headCount = 0;
  TGroups tail{};
  std::size_t tailCount = 0;
  if (!compressed) {
    if (!ReadPieces(text, Ranges, true, head, headCount) || headCount != 8) return std::nullopt;
    return head;
  }
  if (!ReadPieces(text.substr(0, gap), Ranges, false, head, headCount)) return std::nullopt;
  if (!ReadPieces(text.substr(gap + 2), Ranges, true, tail, tailCount)) return std::nullopt;
  // "::" stands for at least one group.
  if (headCount + tailCount > 7) return std::nullopt;
  TGroups groups{};
  std::copy_n(head.begin(), headCount, groups.begin());
  std::copy_n(tail.begin(), tailCount, groups.end() - static_cast<std::ptrdiff_t>(tailCount));
  return groups;
}

void StoreGroups(const TGroups& groups, TQelIp6Bytes& lower, TQelIp6Bytes& upper) {
  for (std::size_t k = 0; k < 8; ++k) {
    lower[2 * k] = static_cast<std::uint8_t>(groups[k].Lower >> 8);
    lower[2 * k + 1] = static_cast<std::uint8_t>(groups[k].Lower);
    upper[2 * k] = static_cast<std::uint8_t>(groups[k].Upper >> 8);
    upper[2 * k + 1] = static_cast<std::uint8_t>(groups[k].Upper);
  }
}

std::uint16_t GroupOf(const TQelIp6Bytes& address, std::size_t k) {
  return static_cast<std::uint16_t>(address[2 * k] << 8 | address[2 * k + 1]);
}

std::string HexText(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return text;
}

// Joins eight printed groups with ":", writing "::" in place of the longest run of two or more
// groups marked zero (the first such run on a tie).
std::string JoinGroups(const std::array<std::string, 8>& pieces, const std::array<bool, 8>& zero) {
  std::size_t bestStart = 8;
  std::size_t bestLength = 1;
  for (std::size_t k = 0; k < 8;) {
    if (!zero[k]) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < 8 && zero[end]) ++end;
    if (end - k > bestLength) {
      bestStart = k;
      bestLength = end - k;
    }
    k = end;
  }
  std::string text;
  for (std::size_t k = 0; k < 8; ++k) {
    if (k == bestStart) {
      text += "::";
      k += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    text += pieces[k];
  }
  return text;
}

// The prefix length of a prefix value: the leading bits its first and last addresses share.
int PrefixLength(const TQelIp6Bytes& first, const TQelIp6Bytes& last) {
  int length = 0;
  for (std::size_t k = 0; k < 16; ++k) {
    const auto differ = static_cast<std::uint8_t>(first[k] ^ last[k]);
    length += std::countl_zero(differ);
    if (differ != 0) break;
  }
  return length;
}

// A prefix length: one to three decimal digits, 0 to 128.
std::optional<int> PrefixLengthText(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 128) return std::nullopt;
  return value;
}

}  // namespace

std::string AddressToStr(const TQelIpBytes& address) {
  return IntToStr(address[0]) + '.' + IntToStr(address[1]) + '.' + IntToStr(address[2]) + '.' +
         IntToStr(address[3]);
}

std::string Address6ToStr(const TQelIp6Bytes& address) {
  std::array<std::string, 8> pieces;
  std::array<bool, 8> zero{};
  for (std::size_t k = 0; k < 8; ++k) {
    const std::uint16_t group = GroupOf(address, k);
    pieces[k] = HexText(group);
    zero[k] = group == 0;
  }
  const bool mapped =
      zero[0] && zero[1] && zero[2] && zero[3] && zero[4] && GroupOf(address, 5) == 0xFFFF;
  if (mapped) return "::ffff:" + AddressToStr({address[12], address[13], address[14], address[15]});
  return JoinGroups(pieces, zero);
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

// A colon makes the text IPv6; the IPv4 forms and host names are told apart by their character
// counts, in this order.
bool TQelNetValueIp::DoSetText(std::string& text) {
  if (TQelNetValue::DoSetText(text)) return true;
  if (text.find(':') != std::string::npos) {
    const std::string trimmed = Trim(text);
    if (trimmed.find_first_of("-*") != std::string::npos) {
      Kind = ParseGroupRanges6(trimmed);
    } else if (trimmed.find('/') != std::string::npos) {
      Kind = ParsePrefix6(trimmed);
    } else {
      Kind = ParseSingleAddress6(trimmed);
    }
    return Kind != nvkInvalid;
  }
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

TQelNetValueKind TQelNetValueIp::ParseSingleAddress6(std::string_view text) {
  const std::optional<TGroups> groups = ReadGroups(text, false);
  if (!groups) return nvkInvalid;
  StoreGroups(*groups, Address6, Upper6);
  return nvkIp6;
}

TQelNetValueKind TQelNetValueIp::ParseGroupRanges6(std::string_view text) {
  const std::optional<TGroups> groups = ReadGroups(text, true);
  if (!groups) return nvkInvalid;
  StoreGroups(*groups, Address6, Upper6);
  return nvkIp6Range;
}

TQelNetValueKind TQelNetValueIp::ParsePrefix6(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::optional<TGroups> groups = ReadGroups(Trim(text.substr(0, slash)), false);
  const std::optional<int> length = PrefixLengthText(Trim(text.substr(slash + 1)));
  if (!groups || !length) return nvkInvalid;
  TQelIp6Bytes address{};
  StoreGroups(*groups, address, address);
  for (std::size_t k = 0; k < 16; ++k) {
    const int bits = std::clamp(*length - 8 * static_cast<int>(k), 0, 8);
    const auto host = static_cast<std::uint8_t>(0xFF >> bits);
    Address6[k] = static_cast<std::uint8_t>(address[k] & ~host);
    Upper6[k] = static_cast<std::uint8_t>(address[k] | host);
  }
  return nvkIp6Prefix;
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
    case nvkIp6:
      value = Address6ToStr(Address6);
      break;
    case nvkIp6Range: {
      std::array<std::string, 8> pieces;
      std::array<bool, 8> zero{};
      bool single = true;
      for (std::size_t k = 0; k < 8; ++k) {
        const std::uint16_t lower = GroupOf(Address6, k);
        const std::uint16_t upper = GroupOf(Upper6, k);
        if (lower == upper) {
          pieces[k] = HexText(lower);
        } else if (lower == 0 && upper == 0xFFFF) {
          pieces[k] = "*";
        } else {
          pieces[k] = HexText(lower) + '-' + HexText(upper);
        }
        zero[k] = lower == 0 && upper == 0;
        single = single && lower == upper;
      }
      value = single ? Address6ToStr(Address6) : JoinGroups(pieces, zero);
      break;
    }
    case nvkIp6Prefix:
      value = Address6ToStr(Address6) + '/' + IntToStr(PrefixLength(Address6, Upper6));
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
  if (item->Kind != nvkIp && item->Kind != nvkHostName && item->Kind != nvkIp6) {
    throw Exception("TQelNetValueIp.Match: Item is not a simple ip or domain name.");
  }
  // The families never match, and an IPv6 side needs no lookup.
  if (IsIpv6() || item->Kind == nvkIp6) {
    if (!IsIpv6() || item->Kind != nvkIp6) return false;
    if (Kind == nvkIp6) return item->Address6 == Address6;
    // A prefix is the same test: its first and last addresses bound every group.
    for (std::size_t k = 0; k < 8; ++k) {
      const std::uint16_t group = GroupOf(item->Address6, k);
      const std::uint16_t lower = GroupOf(Address6, k);
      const std::uint16_t upper = GroupOf(Upper6, k);
      if (group < std::min(lower, upper) || group > std::max(lower, upper)) return false;
    }
    return true;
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
