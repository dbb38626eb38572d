// Value texts of all three classes: parse, print, parse the print again.
//
// The input is up to four texts separated by line feeds, set one after the other on one value of
// each class, so that what a text leaves behind (a comment, bounds, address bytes) meets the next.
// The print of the final state, parsed into a new value, must mean the same: the same kind and
// bounds, address, mask or name. Known losses are allowed for: ranges never print their comment,
// "any" and "none" print without their bounds, a protocol prints its name in capitals (read back
// lower-cased, as a flow line does), a per-octet range of single numbers prints as one address,
// and a host name followed by a comment gains a blank before the ";" on every round trip.
// Draws stay inside the bounds, both included, and the drawn value matches its source.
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

std::string Describe(const TQelNetValueIp& v) {
  return "kind " + std::to_string(v.Kind) + ", address " + AddressToStr(v.Address) +
         ", upper/mask " + AddressToStr(v.UpperOrMask) + ", host " + Shown(v.HostName) +
         ", comment " + Shown(v.Comment) + ", text " + Shown(v.GetText());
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
    default:
      FUZZ_CHECK(false, context + "; a kind no address parse gives");
  }
  if (v.Kind != nvkAny && v.Kind != nvkNone) FUZZ_CHECK(again.Comment == v.Comment, context);
  if (!grows) FUZZ_CHECK(again.GetText() == printed, context);

  for (int i = 0; i < 4; ++i) {
    const TQelIpBytes drawn = v.RandomAddress();
    const std::string draw = state + "; drew " + AddressToStr(drawn);
    if (v.Kind == nvkIpRange) {
      for (std::size_t k = 0; k < 4; ++k) {
        const auto low = std::min(v.Address[k], v.UpperOrMask[k]);
        const auto high = std::max(v.Address[k], v.UpperOrMask[k]);
        FUZZ_CHECK(low <= drawn[k] && drawn[k] <= high, draw);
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
  return 0;
}
