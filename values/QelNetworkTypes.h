// Network values: the typed fields a flow template is made of.
//
// A value is parsed from user or file text (SetText), printed back (GetText), drawn from at
// random by the sender (RandomValue, RandomAddress) and can tell whether another value falls
// inside it (Match). TQelNetValueRange holds an inclusive integer range, TQelNetValueProtocol a
// range of IP protocol numbers that also takes and prints protocol names, TQelNetValueIp an IPv4
// address in one of four forms or a host name.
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
  nvkAny = 0,       // stands for anything ("any")
  nvkNone = 1,      // empty value ("none"); initial kind of the base, ranges and protocols
  nvkInvalid = 2,   // address text the IP parser rejected
  nvkIp = 3,        // one IPv4 address; initial kind of an address value
  nvkIpRange = 4,   // IPv4 address with per-octet ranges or wildcards
  nvkSubnet = 5,    // network address with a mask
  nvkHostName = 6,  // host name
  nvkRange = 7,     // integer range (a single integer included)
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

// Dotted decimal text of four octets: {10,0,0,1} gives "10.0.0.1".
std::string AddressToStr(const TQelIpBytes& address);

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
  std::uint32_t RandomValue(TRandomState& Source) const {
    // The bounds are public; ordering them here keeps a hand-set pair from spanning 2^64.
    const std::uint32_t low = std::min(MinValue, MaxValue);
    const std::uint32_t high = std::max(MinValue, MaxValue);
    return low + static_cast<std::uint32_t>(Source.Below(std::uint64_t{high} - low + 1));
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

class TQelNetValueIp : public TQelNetValue {
 public:
  TQelNetValueIp();

  std::int64_t GetMemSize() const override;
  bool Match(TQelNetValue& Item) override;

  // An address drawn from the value: per-octet ranges draw each octet from its bounds, both
  // included (four numbers from the random source); every other kind answers Address, with no
  // lookup and no draw.
  TQelIpBytes RandomAddress() { return RandomAddress(ProcessRandomState); }
  // The same, drawn from Source (the state of a TRandomStateLoan).
  TQelIpBytes RandomAddress(TRandomState& Source) const {
    if (Kind != nvkIpRange) return Address;
    // An octet written with its larger bound first (9-3) draws over the same span as 3-9.
    const auto octet = [this, &Source](std::size_t k) -> std::uint32_t {
      const std::uint8_t low = std::min(Address[k], UpperOrMask[k]);
      const std::uint8_t high = std::max(Address[k], UpperOrMask[k]);
      return static_cast<std::uint8_t>(low + Source.Below(std::uint64_t{high} - low + 1u));
    };
    // The octets are drawn first to last, and gathered in one word: four byte stores read back
    // as one word would stall.
    const std::uint32_t first = octet(0);
    const std::uint32_t second = octet(1);
    const std::uint32_t third = octet(2);
    const std::uint32_t fourth = octet(3);
    const std::uint32_t drawn = std::endian::native == std::endian::little
                                    ? first | second << 8 | third << 16 | fourth << 24
                                    : first << 24 | second << 16 | third << 8 | fourth;
    return std::bit_cast<TQelIpBytes>(drawn);
  }
  // Address, looking a host name up when its cached result has expired. Blocks during a lookup.
  TQelIpBytes ResolvedAddress();
  // Reads a dotted quad into dest (byte 3-k for the k-th number when Reverse); true when exactly
  // four numbers from 0 to 255 were read. Bytes read before a failure stay written.
  static bool ParseDottedQuad(std::string_view text, TQelIpBytes& dest, bool Reverse);

  std::string HostName;             // nvkHostName: the name as written (blanks kept)
  TQelIpBytes Address{0, 0, 0, 0};  // see the kinds above
  TQelIpBytes UpperOrMask{0, 0, 0, 0};  // nvkIpRange: upper bounds; nvkSubnet: reversed mask
  double Expiry = 0;  // nvkHostName: local time in days until which Address stands; 0 = never

 protected:
  bool DoGetText(std::string& text) const override;
  bool DoSetText(std::string& text) override;

 private:
  // One parser for each form of the text, called by DoSetText once it knows the form. Each
  // stores what it reads into the fields above (an unreadable text can leave some bytes written)
  // and answers the kind the value ends in: nvkInvalid when the text does not parse.
  TQelNetValueKind ParseHostName(std::string_view text);
  TQelNetValueKind ParseSingleAddress(std::string_view text);            // 10.0.0.1
  TQelNetValueKind ParseOctetRanges(std::string_view text);              // 10.0-3.*.1
  TQelNetValueKind ParseSubnet(std::string_view text, bool DottedMask);  // 10.0.0.0/8, /255.0.0.0
};

}  // namespace vandrel
