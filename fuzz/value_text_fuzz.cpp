// Value texts of all three classes: parse, print, parse the print again.
//
// The input is up to four texts separated by line feeds, set one after the other on one value of
// each class, so that what a text leaves behind (a comment, bounds, address bytes) meets the next.
// The print of the final state, parsed into a new value, must mean the same: the same kind and
// bounds, address, mask or name. Known losses are allowed for: ranges never print their comment,
// "any" and "none" print without their bounds, a protocol prints its name in capitals (read back
// lower-cased, as a flow line does), a per-octet or per-group range of single numbers prints as
// one address, and a host name followed by a comment gains a blank before the ";" on every round
// trip. Draws stay inside the bounds, both included, and the drawn value matches its source; an
// address of one family never matches a value of the other.
//
// Besides the texts, the input's bytes are read as IPv6 fields (a zero-group mask, two addresses
// and a prefix length) whose printed forms must read back to the same fields, so that the
// printer meets every address and range shape and not only those the mutations reach.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/QelNetworkTypes.h"
#include "values/errors.h"
#include "fuzzcheck.h"
#include "values/randomsource.h"
#include "values/textutil.h"

namespace vandrel::fuzz {
namespace {

std::string Describe(const TQelNetValueRange& v) {
  return "kind " + std::to_string(v.Kind) + ", bounds " + std::to_string(v.MinValue) + ".." +
         std::to_string(v.MaxValue) + ", text " + Shown(v.GetText());
}

// Every group of an IPv6 field, leading zeros kept, so that a report shows the bytes exactly.
std::string Groups(const TQelIp6Bytes& a) {
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t k = 0; k < 16; ++k) {
    if (k > 0 && k % 2 == 0) text += ':';
    text += hex[a[k] >> 4];
    text += hex[a[k] & 15];
  }
  return text;
}

std::string Describe(const TQelNetValueIp& v) {
  return "kind " + std::to_string(v.Kind) + ", address " + AddressToStr(v.Address) +
         ", upper/mask " + AddressToStr(v.UpperOrMask) + ", address6 " + Groups(v.Address6) +
         ", upper6 " + Groups(v.Upper6) + ", host " + Shown(v.HostName) + ", comment " +
         Shown(v.Comment) + ", text " + Shown(v.GetText());
}

std::uint32_t GroupOf(const TQelIp6Bytes& a, std::size_t k) {
  return std::uint32_t{a[2 * k]} << 8 | a[2 * k + 1];
}

bool IsProtocolNumber(std::uint32_t n) { return n == 1 || n == 6 || n == 17 || n == 89; }

template <typename TValue>
void CheckRange(const std::vector<std::string_view>& texts, bool protocol) {
  TValue v;
  for (const auto text : texts) v.SetText(text);
  const std::string state = Describe(v);
  FUZZ_CHECK(v.MinValue <= v.MaxValue && v.MaxValue <= 2147483647u, state);

  const std::string printed = v.GetText();
  TValue again;
  again.SetText(protocol ? LowerCase(printed) : printed);
  const std::string context = state + "; read back: " + Describe(again);
  const bool named = protocol && v.MinValue == v.MaxValue && IsProtocolNumber(v.MinValue);
  if (!named && (v.Kind == nvkAny || v.Kind == nvkNone)) {
    FUZZ_CHECK(again.Kind == v.Kind, context);
  } else {
    FUZZ_CHECK(again.Kind == nvkRange, context);
    FUZZ_CHECK(again.MinValue == v.MinValue && again.MaxValue == v.MaxValue, context);
  }
  FUZZ_CHECK(again.GetText() == printed, context);

  for (int i = 0; i < 4; ++i) {
    const std::uint32_t drawn = v.RandomValue();
    FUZZ_CHECK(v.MinValue <= drawn && drawn <= v.MaxValue,
               state + "; drew " + std::to_string(drawn));
    TQelNetValueRange item;
    item.SetText(std::to_string(drawn));
    FUZZ_CHECK(v.Match(item) || v.Kind == nvkAny, state + "; drew " + std::to_string(drawn));
  }
  TQelNetValueIp wrongClass;
  if (v.Kind != nvkAny) {
    bool refused = false;
    try {
      v.Match(wrongClass);
    } catch (const Exception&) {
      refused = true;
    }
    FUZZ_CHECK(refused, state);
  }
}

bool SingleAddress(const TQelNetValueIp& v) {
  for (std::size_t k = 0; k < 4; ++k) {
    if (v.Address[k] != v.UpperOrMask[k]) return false;
  }
  return true;
}

void CheckIp4Draws(TQelNetValueIp& v, const std::string& state) {
  TQelNetValueIp ipv6Item;
  ipv6Item.SetText("::ffff:10.0.0.1");
  FUZZ_CHECK(!v.Match(ipv6Item) || v.Kind == nvkAny, state + "; matched an IPv6 address");
  const TQelIp6Bytes before = v.Address6;
  FUZZ_CHECK(v.RandomAddress6() == before, state + "; an IPv6 draw from an IPv4 value");
  for (int i = 0; i < 4; ++i) {
    const TQelIpBytes drawn = v.RandomAddress();
    const std::string draw = state + "; drew " + AddressToStr(drawn);
    if (v.Kind == nvkIpRange) {
      for (std::size_t k = 0; k < 4; ++k) {
        const auto low = std::min(v.Address[k], v.UpperOrMask[k]);
        const auto high = std::max(v.Address[k], v.UpperOrMask[k]);
        FUZZ_CHECK(low <= drawn[k] && drawn[k] <= high, draw);
      }
    } else if (v.Kind == nvkSubnet) {
      // The mask's bits come from the network; UpperOrMask holds the mask last octet first.
      for (std::size_t k = 0; k < 4; ++k) {
        const std::uint8_t mask = v.UpperOrMask[3 - k];
        FUZZ_CHECK((drawn[k] & mask) == (v.Address[k] & mask), draw);
      }
    } else {
      FUZZ_CHECK(drawn == v.Address, draw);
    }
    // A drawn address falls inside the value it came from (an octet written with its larger
    // bound first matches nothing, so such ranges are left out).
    bool ordered = true;
    for (std::size_t k = 0; k < 4; ++k) ordered = ordered && v.Address[k] <= v.UpperOrMask[k];
    if (v.Kind == nvkIp || v.Kind == nvkSubnet || (v.Kind == nvkIpRange && ordered)) {
      TQelNetValueIp item;
      item.SetText(AddressToStr(drawn));
      FUZZ_CHECK(v.Match(item), draw);
    }
  }
}

void CheckIp6Draws(TQelNetValueIp& v, const std::string& state) {
  const TQelIpBytes ipv4 = v.Address;
  FUZZ_CHECK(v.RandomAddress() == ipv4, state + "; an IPv4 draw from an IPv6 value");
  TQelNetValueIp ipv4Item;
  ipv4Item.SetText("10.0.0.1");
  FUZZ_CHECK(!v.Match(ipv4Item), state + "; matched an IPv4 address");
  for (int i = 0; i < 4; ++i) {
    const TQelIp6Bytes drawn = v.RandomAddress6();
    const std::string draw = state + "; drew " + Groups(drawn);
    if (v.Kind == nvkIp6) {
      FUZZ_CHECK(drawn == v.Address6, draw);
    } else {
      // A prefix's first and last addresses bound each group just as a range's bounds do.
      for (std::size_t k = 0; k < 8; ++k) {
        const std::uint32_t low = std::min(GroupOf(v.Address6, k), GroupOf(v.Upper6, k));
        const std::uint32_t high = std::max(GroupOf(v.Address6, k), GroupOf(v.Upper6, k));
        FUZZ_CHECK(low <= GroupOf(drawn, k) && GroupOf(drawn, k) <= high, draw);
      }
    }
    TQelNetValueIp item;
    item.SetText(Address6ToStr(drawn));
    FUZZ_CHECK(item.Kind == nvkIp6 && item.Address6 == drawn,
               draw + "; read back " + Describe(item));
    FUZZ_CHECK(v.Match(item), draw);
  }
}

void CheckIp(const std::vector<std::string_view>& texts) {
  TQelNetValueIp v;
  for (const auto text : texts) v.SetText(text);
  const std::string state = Describe(v);

  const std::string printed = v.GetText();
  TQelNetValueIp again;
  again.SetText(printed);
  const std::string context = state + "; read back: " + Describe(again);
  bool grows = false;
  switch (v.Kind) {
    case nvkAny:
    case nvkNone:
      FUZZ_CHECK(again.Kind == v.Kind, context);
      break;
    case nvkInvalid:
      FUZZ_CHECK(again.Kind == nvkInvalid && again.Comment == v.Comment, context);
      break;
    case nvkIp:
      FUZZ_CHECK(again.Kind == nvkIp && again.Address == v.Address, context);
      break;
    case nvkIpRange:
      if (SingleAddress(v)) {
        FUZZ_CHECK(again.Kind == nvkIp && again.Address == v.Address, context);
      } else {
        FUZZ_CHECK(again.Kind == nvkIpRange && again.Address == v.Address &&
                       again.UpperOrMask == v.UpperOrMask,
                   context);
      }
      break;
    case nvkSubnet:
      FUZZ_CHECK(again.Kind == nvkSubnet && again.Address == v.Address &&
                     again.UpperOrMask == v.UpperOrMask,
                 context);
      break;
    case nvkHostName:
      grows = !v.Comment.empty();
      FUZZ_CHECK(again.Kind == nvkHostName && again.HostName == v.HostName + (grows ? " " : ""),
                 context);
      break;
    case nvkIp6:
      FUZZ_CHECK(again.Kind == nvkIp6 && again.Address6 == v.Address6, context);
      break;
    case nvkIp6Range:
      if (v.Address6 == v.Upper6) {
        FUZZ_CHECK(again.Kind == nvkIp6 && again.Address6 == v.Address6, context);
      } else {
        FUZZ_CHECK(
            again.Kind == nvkIp6Range && again.Address6 == v.Address6 && again.Upper6 == v.Upper6,
            context);
      }
      break;
    case nvkIp6Prefix:
      FUZZ_CHECK(
          again.Kind == nvkIp6Prefix && again.Address6 == v.Address6 && again.Upper6 == v.Upper6,
          context);
      break;
    default:
      FUZZ_CHECK(false, context + "; a kind no address parse gives");
  }
  if (v.Kind != nvkAny && v.Kind != nvkNone) FUZZ_CHECK(again.Comment == v.Comment, context);
  if (!grows) FUZZ_CHECK(again.GetText() == printed, context);

  if (v.IsIpv6()) {
    CheckIp6Draws(v, state);
  } else {
    CheckIp4Draws(v, state);
  }
}

// The IPv6 fields made of the input's bytes: byte 0 marks groups that are zero in both
// addresses, byte 1 groups whose bounds are equal, bytes 2-17 the first address, 18-33 the
// second, byte 34 a prefix length (modulo 129). Missing bytes are 0.
void CheckIp6Printer(std::string_view input) {
  std::array<std::uint8_t, 35> bytes{};
  std::copy_n(input.begin(), std::min(input.size(), bytes.size()), bytes.begin());
  TQelIp6Bytes first{};
  TQelIp6Bytes second{};
  for (std::size_t k = 0; k < 8; ++k) {
    const bool zero = ((bytes[0] >> k) & 1u) != 0;
    const bool equal = ((bytes[1] >> k) & 1u) != 0;
    for (std::size_t j = 2 * k; j < 2 * k + 2; ++j) {
      first[j] = zero ? 0 : bytes[2 + j];
      second[j] = zero ? 0 : equal ? first[j] : bytes[18 + j];
    }
  }

  const std::string address = Address6ToStr(first);
  TQelNetValueIp single;
  single.SetText(address);
  FUZZ_CHECK(single.Kind == nvkIp6 && single.Address6 == first && single.GetText() == address,
             "address " + Groups(first) + " printed " + Shown(address) + ": " + Describe(single));

  TQelNetValueIp range;
  range.Kind = nvkIp6Range;
  range.Address6 = first;
  range.Upper6 = second;
  const std::string printed = range.GetText();
  TQelNetValueIp again;
  again.SetText(printed);
  const std::string context = "range " + Describe(range) + "; read back " + Describe(again);
  FUZZ_CHECK(again.Kind == (first == second ? nvkIp6 : nvkIp6Range), context);
  FUZZ_CHECK(again.Address6 == first && again.Upper6 == second && again.GetText() == printed,
             context);

  const int length = bytes[34] % 129;
  TQelNetValueIp prefix;
  prefix.SetText(address + "/" + std::to_string(length));
  const std::string prefixContext =
      "prefix of " + Groups(first) + " /" + std::to_string(length) + ": " + Describe(prefix);
  FUZZ_CHECK(prefix.Kind == nvkIp6Prefix, prefixContext);
  for (std::size_t k = 0; k < 16; ++k) {
    const int bits = std::clamp(length - 8 * static_cast<int>(k), 0, 8);
    const auto host = static_cast<std::uint8_t>(0xFF >> bits);
    FUZZ_CHECK(prefix.Address6[k] == (first[k] & ~host) && prefix.Upper6[k] == (first[k] | host),
               prefixContext);
  }
  FUZZ_CHECK(prefix.GetText() == Address6ToStr(prefix.Address6) + "/" + std::to_string(length),
             prefixContext);
}

}  // namespace
}  // namespace vandrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vandrel;
  static const bool once = (fuzz::UseFakeLookup(), RandSeed(1), true);
  (void)once;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> texts;
  std::size_t start = 0;
  while (texts.size() < 3) {
    const std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) break;
    texts.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  texts.push_back(input.substr(start));

  fuzz::CheckRange<TQelNetValueRange>(texts, false);
  fuzz::CheckRange<TQelNetValueProtocol>(texts, true);
  fuzz::CheckIp(texts);
  fuzz::CheckIp6Printer(input);
  return 0;
}
