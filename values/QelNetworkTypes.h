// Network values: the typed fields a flow template is made of.
//
// A value is parsed from user or file text (SetText), printed back (GetText), drawn from at
// random by the sender (RandomValue, RandomAddress) and can tell whether another value falls
// inside it (Match). TQelNetValueRange holds an inclusive integer range, TQelNetValueProtocol a
// range of IP protocol numbers that also takes and prints protocol names, TQelNetValueIp an IPv4
// address in one of four forms, an IPv6 address in one of three forms, or a host name.
//
// Values are plain objects owned by whoever creates them (a flow template owns its six). They
// have no lock: callers serialize access (the flow list's Lock does so between the window and
// the sender). Parsing never fails: unreadable text shows only in Kind and in GetText.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "values/randomsource.h"

namespace vandrel {

enum TQelNetValueKind : std::uint8_t {
  nvkAny = 0,         // stands for anything ("any")
  nvkNone = 1,        // empty value ("none"); initial kind of the base, ranges and protocols
  nvkInvalid = 2,     // address text the IP parser rejected
  nvkIp = 3,          // one IPv4 address; initial kind of an address value
  nvkIpRange = 4,     // IPv4 address with per-octet ranges or wildcards
  nvkSubnet = 5,      // network address with a mask
  nvkHostName = 6,    // host name
  nvkRange = 7,       // integer range (a single integer included)
  nvkIp6 = 8,         // one IPv6 address
  nvkIp6Range = 9,    // IPv6 address with per-group ranges or wildcards
  nvkIp6Prefix = 10,  // IPv6 prefix: the addresses that share the first prefix-length bits
};

// Character-class counts of a text (AnalyzeText). The blank is counted nowhere; a hex letter
// counts in both HexLetters and Letters.
struct TQelNetTextAnalysis {
  std::int32_t Dashes = 0;
  std::int32_t Dots = 0;
  std::int32_t Stars = 0;
  std::int32_t Slashes = 0;
  std::int32_t Digits = 0;
  std::int32_t HexLetters = 0;
  std::int32_t Letters = 0;
  std::int32_t Others = 0;
};

// Four address octets, first octet first (network byte order in memory).
using TQelIpBytes = std::array<std::uint8_t, 4>;

// Sixteen IPv6 address octets, first octet first (network byte order in memory). Group k (0..7)
// is octets 2k (high) and 2k+1 (low).
using TQelIp6Bytes = std::array<std::uint8_t, 16>;

// Dotted decimal text of four octets: {10,0,0,1} gives "10.0.0.1".
std::string AddressToStr(const TQelIpBytes& address);

// The RFC 5952 text of an IPv6 address: groups in lower-case hex without leading zeros, the
// longest run of two or more zero groups written "::" (the first such run on a tie, a lone zero
// group written "0"), and an IPv4-mapped address (::ffff:0:0/96) as ::ffff: and its last four
// octets in dotted decimal. {0x20,0x01,0x0d,0xb8,0,...,0,1} gives "2001:db8::1".
std::string Address6ToStr(const TQelIp6Bytes& address);

// A range of numbers as a draw takes it: its smaller bound and how many numbers it holds (1 to
// 2^32). A plain value, worked out from a value once (TQelNetValueRange::Draw) for many draws.
struct TQelRangeDraw {
  std::uint32_t Low = 0;
  std::uint64_t Count = 1;

  // Low + a number below Count. Takes exactly one number from Source.
  std::uint32_t Random(TRandomState& Source) const {
    return Low + static_cast<std::uint32_t>(Source.Below(Count));
  }
};

// An IPv4 address value as a draw takes it (TQelNetValueIp::RandomAddress): per-octet ranges, a
// subnet's network and host bits, or no draw at all (Fixed: the value's own Address is answered,
// as it stands at the draw). A plain value, worked out from a value once for many draws.
struct TQelIpDraw {
  enum TForm : std::uint8_t { Fixed, Octets, Subnet };
  TForm Form = Fixed;
  // Octets: each octet's smaller bound and how many values it takes (1 to 256).
  std::array<std::uint8_t, 4> Low{};
  std::array<std::uint16_t, 4> Count{};
  // Subnet: the network's bits (the first octet highest) and the bits drawn.
  std::uint32_t Network = 0;
  std::uint32_t Host = 0;

  // An address drawn: Octets takes four numbers from Source, the octets first to last; Subnet
  // one (its top 32 bits fill the host bits); Fixed none and answers Address. Inlined, so that
  // the generator's state stays in registers across the draws of a record.
  [[gnu::always_inline]] TQelIpBytes Random(TRandomState& Source,
                                            const TQelIpBytes& Address) const {
    if (Form == Octets) {
      // Each octet is drawn into a local and the four are gathered in one word: four byte
      // stores read back as one word would stall.
      const auto octet = [this, &Source](std::size_t k) -> std::uint32_t {
        return static_cast<std::uint8_t>(Low[k] + Source.Below(Count[k]));
      };
      const std::uint32_t first = octet(0);
      const std::uint32_t second = octet(1);
      const std::uint32_t third = octet(2);
      const std::uint32_t fourth = octet(3);
      const std::uint32_t drawn = std::endian::native == std::endian::little
                                      ? first | second << 8 | third << 16 | fourth << 24
                                      : first << 24 | second << 16 | third << 8 | fourth;
      return std::bit_cast<TQelIpBytes>(drawn);
    }
    if (Form == Subnet) {
      const auto random = static_cast<std::uint32_t>(Source.Next() >> 32);
      const std::uint32_t drawn = Network | (random & Host);
      return {static_cast<std::uint8_t>(drawn >> 24), static_cast<std::uint8_t>(drawn >> 16),
              static_cast<std::uint8_t>(drawn >> 8), static_cast<std::uint8_t>(drawn)};
    }
    return Address;
  }
};

class TQelNetValue {
 public:
  TQelNetValue() = default;
  virtual ~TQelNetValue() = default;
  TQelNetValue(const TQelNetValue&) = delete;
  TQelNetValue& operator=(const TQelNetValue&) = delete;

  // Parses text through the most derived DoSetText. Reports nothing; never throws.
  void SetText(std::string_view text);
  // Prints through the most derived DoGetText.
  std::string GetText() const;

  // Bytes the value object occupies.
  virtual std::int64_t GetMemSize() const;
  // Whether Item falls inside this value. Base: true exactly when this value is nvkAny.
  // Derived classes throw Exception when Item is of the wrong class. Not const: an address
  // value may look a host name up (and so may Item).
  virtual bool Match(TQelNetValue& Item);

  static TQelNetTextAnalysis AnalyzeText(std::string_view text);

  TQelNetValueKind Kind = nvkNone;
  std::string Comment;  // the text after ";" of the latest parsed text that had one

 protected:
  // Writes the text form into text; true means the text is complete.
  virtual bool DoGetText(std::string& text) const;
  // Parses text, which it may change; true means the text was consumed.
  virtual bool DoSetText(std::string& text);
};

class TQelNetValueRange : public TQelNetValue {
 public:
  std::int64_t GetMemSize() const override;
  bool Match(TQelNetValue& Item) override;
  // A number from MinValue to MaxValue, both included. Takes one number from the random source.
  std::uint32_t RandomValue() { return RandomValue(ProcessRandomState); }
  // The same, drawn from Source (the state of a TRandomStateLoan).
  std::uint32_t RandomValue(TRandomState& Source) const { return Draw().Random(Source); }
  // The range as RandomValue draws from it.
  TQelRangeDraw Draw() const {
    // The bounds are public; ordering them here keeps a hand-set pair from spanning 2^64.
    const std::uint32_t low = std::min(MinValue, MaxValue);
    const std::uint32_t high = std::max(MinValue, MaxValue);
    return {low, std::uint64_t{high} - low + 1};
  }

  // After every parse to nvkRange: 0 <= MinValue <= MaxValue <= 2147483647.
  std::uint32_t MinValue = 0;
  std::uint32_t MaxValue = 0;

 protected:
  bool DoGetText(std::string& text) const override;
  bool DoSetText(std::string& text) override;
};

class TQelNetValueProtocol : public TQelNetValueRange {
 protected:
  bool DoGetText(std::string& text) const override;
  bool DoSetText(std::string& text) override;
};

// The text forms, told apart by the text left once the comment is removed:
// - A text holding ":" is IPv6 (RFC 4291 section 2.2), written without blanks except at both
//   ends and around "/":
//   - nvkIp6, one address in any RFC 4291 form: eight groups of one to four hex digits in either
//     letter case, "::" standing once for one or more zero groups, the last two groups
//     optionally written as a dotted IPv4 address of four decimal numbers 0 to 255
//     (2001:db8::1, ::, ::ffff:10.0.0.1). Printed by Address6ToStr (RFC 5952).
//   - nvkIp6Prefix, "address/length" with a decimal length from 0 to 128 (2001:db8:0:12::/64):
//     every address sharing the first length bits. The host bits are cleared on reading, and it
//     prints as its first address (Address6ToStr), "/" and the length.
//   - nvkIp6Range, when the text holds "-" or "*": eight groups after "::" is expanded, each a
//     hex number, "low-high" (both included; the larger bound may come first, as for octets) or
//     "*" (0-ffff); no dotted tail (2001:db8:*::1-ff). It prints each group in lower-case hex
//     without leading zeros: one number when both bounds are equal, "*" for 0-ffff, otherwise
//     both bounds in the order written; "::" stands for the longest run of two or more groups
//     that are the single number 0 (the first on a tie). When every group is a single number it
//     prints as that address (Address6ToStr), which reads back as nvkIp6.
//   Anything else holding ":" is nvkInvalid: ":::", two "::", more or fewer than eight groups,
//   a group above ffff, a length above 128, a zone ("%eth0"), brackets.
// - Any other text is IPv4 or a host name, as the four parsers below read it.
// IPv6 text changes only Kind, Address6 and Upper6 (and Comment); IPv4 text and host names never
// change Address6 and Upper6.
class TQelNetValueIp : public TQelNetValue {
 public:
  TQelNetValueIp();

  // sizeof the object and the characters of HostName (Address6 and Upper6 are held inline).
  std::int64_t GetMemSize() const override;
  // Whether Item, a single address or a host name, falls inside this value. An IPv6 value matches
  // only an nvkIp6 item and an IPv4 value or host name never does: the families never match.
  // An IPv6 item matches an nvkIp6 value holding the same address, an nvkIp6Prefix it lies in,
  // and an nvkIp6Range where each of its groups lies between the group's two bounds, taken in
  // either order (the span a draw covers). Throws Exception for an item of another class or kind.
  bool Match(TQelNetValue& Item) override;

  // Whether the value holds an IPv6 form: nvkIp6, nvkIp6Range or nvkIp6Prefix. Such a value is
  // drawn from with RandomAddress6; RandomAddress would answer its untouched IPv4 Address bytes.
  bool IsIpv6() const { return Kind == nvkIp6 || Kind == nvkIp6Range || Kind == nvkIp6Prefix; }

  // An IPv4 address drawn from the value. The numbers it takes from the random source:
  // - nvkIpRange: four, one per octet, first octet first: each octet is drawn uniformly between
  //   its two bounds, both included.
  // - nvkSubnet: one, unless the mask covers a single address (/32, 255.255.255.255), which is
  //   answered with no draw. The draw is uniform over every address the mask covers: the bits set
  //   in the mask are those of Address, every other bit is drawn (the top 32 bits of the number,
  //   its top bit into the address's top bit), so a mask with holes (255.0.255.0) draws the bits
  //   of every hole. The network and broadcast addresses are among them: 10.3.0.0/24 draws
  //   10.3.0.0 to 10.3.0.255, a /31 both its addresses, a /0 any IPv4 address. Host bits written
  //   into Address (10.3.0.5/24) are ignored, as Match ignores them.
  // - every other kind: none; it answers Address, with no lookup: for a host name the answer of
  //   its latest lookup (ResolvedAddress); for nvkAny, nvkNone, an IPv6 value and a host name
  //   not yet looked up the IPv4 address the value held before; for nvkInvalid whatever bytes
  //   the failed parse left in Address.
  TQelIpBytes RandomAddress() { return RandomAddress(ProcessRandomState); }
  // The same, drawn from Source (the state of a TRandomStateLoan).
  TQelIpBytes RandomAddress(TRandomState& Source) const { return Draw().Random(Source, Address); }
  // The value as RandomAddress draws from it.
  TQelIpDraw Draw() const {
    TQelIpDraw draw;
    if (Kind == nvkIpRange) {
      // An octet written with its larger bound first (9-3) draws over the same span as 3-9.
      draw.Form = TQelIpDraw::Octets;
      for (std::size_t k = 0; k < 4; ++k) {
        draw.Low[k] = std::min(Address[k], UpperOrMask[k]);
        draw.Count[k] = static_cast<std::uint16_t>(std::max(Address[k], UpperOrMask[k]) -
                                                   draw.Low[k] + 1);
      }
    } else if (Kind == nvkSubnet) {
      const std::uint32_t mask = std::uint32_t{UpperOrMask[3]} << 24 |
                                 std::uint32_t{UpperOrMask[2]} << 16 |
                                 std::uint32_t{UpperOrMask[1]} << 8 | UpperOrMask[0];
      if (mask == 0xFFFFFFFFu) return draw;
      const std::uint32_t network = std::uint32_t{Address[0]} << 24 |
                                    std::uint32_t{Address[1]} << 16 |
                                    std::uint32_t{Address[2]} << 8 | Address[3];
      draw.Form = TQelIpDraw::Subnet;
      draw.Network = network & mask;
      draw.Host = ~mask;
    }
    return draw;
  }

  // An IPv6 address drawn from the value, first octet first. The numbers it takes from the
  // random source:
  // - nvkIp6Range: eight, one per group, first group first: each group is drawn uniformly between
  //   its two bounds, both included (a group written with its larger bound first draws over the
  //   same span; a single-number group still takes its number).
  // - nvkIp6Prefix: two, whatever the length: the first number's bits fill the host bits among
  //   octets 0-7 (its top byte into octet 0), the second's those among octets 8-15; the network
  //   bits are the prefix's.
  // - every other kind (nvkIp6 included): none; it answers Address6 as it stands (all zero until
  //   an IPv6 text was read). Ask IsIpv6 first: an IPv4 value's draw is RandomAddress.
  TQelIp6Bytes RandomAddress6() { return RandomAddress6(ProcessRandomState); }
  // The same, drawn from Source (the state of a TRandomStateLoan).
  TQelIp6Bytes RandomAddress6(TRandomState& Source) const {
    TQelIp6Bytes drawn = Address6;
    if (Kind == nvkIp6Range) {
      for (std::size_t k = 0; k < 16; k += 2) {
        const std::uint32_t lower = std::uint32_t{Address6[k]} << 8 | Address6[k + 1];
        const std::uint32_t upper = std::uint32_t{Upper6[k]} << 8 | Upper6[k + 1];
        const std::uint32_t low = std::min(lower, upper);
        const std::uint32_t high = std::max(lower, upper);
        const auto group =
            static_cast<std::uint32_t>(low + Source.Below(std::uint64_t{high} - low + 1u));
        drawn[k] = static_cast<std::uint8_t>(group >> 8);
        drawn[k + 1] = static_cast<std::uint8_t>(group);
      }
    } else if (Kind == nvkIp6Prefix) {
      const std::uint64_t bits[2] = {Source.Next(), Source.Next()};
      for (std::size_t k = 0; k < 16; ++k) {
        const auto random = static_cast<std::uint8_t>(bits[k / 8] >> (56 - 8 * (k % 8)));
        const auto host = static_cast<std::uint8_t>(Address6[k] ^ Upper6[k]);
        drawn[k] = static_cast<std::uint8_t>((Address6[k] & ~host) | (random & host));
      }
    }
    return drawn;
  }

  // Address, looking a host name up when its cached result has expired. Blocks during a lookup.
  TQelIpBytes ResolvedAddress();
  // Reads a dotted quad into dest (byte 3-k for the k-th number when Reverse); true when exactly
  // four numbers from 0 to 255 were read. Bytes read before a failure stay written.
  static bool ParseDottedQuad(std::string_view text, TQelIpBytes& dest, bool Reverse);

  std::string HostName;                 // nvkHostName: the name as written (blanks kept)
  TQelIpBytes Address{0, 0, 0, 0};      // see the kinds above
  TQelIpBytes UpperOrMask{0, 0, 0, 0};  // nvkIpRange: upper bounds; nvkSubnet: reversed mask
  // nvkIp6: the address; nvkIp6Range: the first bound of each group as written; nvkIp6Prefix:
  // the prefix's first address (host bits cleared).
  TQelIp6Bytes Address6{};
  // nvkIp6: the address again; nvkIp6Range: the second bound of each group as written (the
  // first when the group has one); nvkIp6Prefix: the prefix's last address (host bits set), so
  // that the length is the number of leading bits it shares with Address6.
  TQelIp6Bytes Upper6{};
  double Expiry = 0;  // nvkHostName: local time in days until which Address stands; 0 = never

 protected:
  bool DoGetText(std::string& text) const override;
  bool DoSetText(std::string& text) override;

 private:
  // One parser for each form of the text, called by DoSetText once it knows the form. Each
  // stores what it reads into the fields above (an unreadable IPv4 text can leave some bytes
  // written; an unreadable IPv6 text leaves every field as it was) and answers the kind the value
  // ends in: nvkInvalid when the text does not parse.
  TQelNetValueKind ParseHostName(std::string_view text);
  TQelNetValueKind ParseSingleAddress(std::string_view text);            // 10.0.0.1
  TQelNetValueKind ParseOctetRanges(std::string_view text);              // 10.0-3.*.1
  TQelNetValueKind ParseSubnet(std::string_view text, bool DottedMask);  // 10.0.0.0/8, /255.0.0.0
  TQelNetValueKind ParseSingleAddress6(std::string_view text);           // 2001:db8::1
  TQelNetValueKind ParseGroupRanges6(std::string_view text);             // 2001:db8:*::1-ff
  TQelNetValueKind ParsePrefix6(std::string_view text);                  // 2001:db8::/32
};

}  // namespace vandrel
