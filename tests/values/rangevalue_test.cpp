#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "values/QelNetworkTypes.h"
#include "values/errors.h"
#include "values/randomsource.h"

namespace vandrel {
namespace {

std::string Bounds(const TQelNetValueRange& v) {
  return std::to_string(v.MinValue) + ".." + std::to_string(v.MaxValue);
}

TEST(RangeValueTest, StartsAsNoneZeroZero) {
  TQelNetValueRange range;
  EXPECT_EQ(range.Kind, nvkNone);
  EXPECT_EQ(Bounds(range), "0..0");
  EXPECT_EQ(range.GetText(), "none");
  EXPECT_EQ(range.RandomValue(), 0u);
}

TEST(RangeValueTest, ParsesAndPrints) {
  static const struct {
    const char* text;
    const char* bounds;
    const char* printed;
  } cases[] = {
      {"80", "80..80", "80"},
      {"1000-1010", "1000..1010", "1000-1010"},
      {"1010-1000", "1000..1010", "1000-1010"},
      {"10-", "0..10", "0-10"},
      {"-10", "0..10", "0-10"},
      {"-", "0..0", "0"},
      {"", "0..0", "0"},
      {"http", "0..0", "0"},
      {"80;web", "80..80", "80"},
      {"80 ;web", "0..0", "0"},
      {" 80", "80..80", "80"},
      {"1000 - 1010", "0..1010", "0-1010"},
      {"1000- 1010", "1000..1010", "1000-1010"},
      {"1000-1010 ", "0..1000", "0-1000"},
      {"0x10-$20", "16..32", "16-32"},
      {"+5-+7", "5..7", "5-7"},
      {"0-2147483647", "0..2147483647", "0-2147483647"},
      {"2147483648", "0..0", "0"},
      {"5-2147483648", "0..5", "0-5"},
      {"012-0013", "12..13", "12-13"},
      {"7-7", "7..7", "7"},
      // A side that reads as negative counts as no number.
      {"5--3", "0..5", "0-5"},
      {"--3", "0..0", "0"},
      {"$80000000", "0..0", "0"},
      {"$FFFFFFFF-9", "0..9", "0-9"},
      {"3-$7FFFFFFF", "3..2147483647", "3-2147483647"},
      {"any ;all", "0..0", "0"},
      {"Any", "0..0", "0"},
  };
  for (const auto& c : cases) {
    TQelNetValueRange range;
    range.MinValue = 111;  // bounds a parse must overwrite
    range.MaxValue = 222;
    range.SetText(c.text);
    EXPECT_EQ(range.Kind, nvkRange) << "text: \"" << c.text << "\"";
    EXPECT_EQ(Bounds(range), c.bounds) << "text: \"" << c.text << "\"";
    EXPECT_EQ(range.GetText(), c.printed) << "text: \"" << c.text << "\"";
    EXPECT_LE(range.MinValue, range.MaxValue) << "text: \"" << c.text << "\"";
    EXPECT_LE(range.MaxValue, 2147483647u) << "text: \"" << c.text << "\"";
  }
}

TEST(RangeValueTest, AnyAndNoneKeepTheBounds) {
  TQelNetValueRange range;
  range.SetText("1000-1010;ports");
  range.SetText("any");
  EXPECT_EQ(range.Kind, nvkAny);
  EXPECT_EQ(Bounds(range), "1000..1010");
  EXPECT_EQ(range.GetText(), "any");
  range.SetText("none;x");
  EXPECT_EQ(range.Kind, nvkNone);
  EXPECT_EQ(Bounds(range), "1000..1010");
  EXPECT_EQ(range.GetText(), "none");
  EXPECT_EQ(range.Comment, "x");
  range.SetText("80");
  EXPECT_EQ(range.GetText(), "80");  // the held comment is never printed by a range
}

TEST(ProtocolValueTest, ParsesAndPrintsNames) {
  static const struct {
    const char* text;
    const char* bounds;
    const char* printed;
  } cases[] = {
      {"tcp", "6..6", "TCP"},
      {"udp", "17..17", "UDP"},
      {"icmp", "1..1", "ICMP"},
      {"ospfigp", "89..89", "OSPFIGP"},
      {"17", "17..17", "UDP"},
      {"6", "6..6", "TCP"},
      {"1", "1..1", "ICMP"},
      {"89", "89..89", "OSPFIGP"},
      {"47", "47..47", "47"},
      {"6-17", "6..17", "6-17"},
      {"6-6", "6..6", "TCP"},
      {"TCP", "0..0", "0"},
      {"tcp;web", "0..0", "0"},
      {"tcp ", "0..0", "0"},
      {"", "0..0", "0"},
  };
  for (const auto& c : cases) {
    TQelNetValueProtocol protocol;
    protocol.SetText(c.text);
    EXPECT_EQ(protocol.Kind, nvkRange) << "text: \"" << c.text << "\"";
    EXPECT_EQ(Bounds(protocol), c.bounds) << "text: \"" << c.text << "\"";
    EXPECT_EQ(protocol.GetText(), c.printed) << "text: \"" << c.text << "\"";
  }
}

TEST(ProtocolValueTest, NamePrintsBeforeAnyAndNone) {
  TQelNetValueProtocol protocol;
  EXPECT_EQ(protocol.GetText(), "none");
  protocol.SetText("tcp");
  protocol.SetText("any");
  EXPECT_EQ(protocol.Kind, nvkAny);
  EXPECT_EQ(protocol.GetText(), "TCP");
  protocol.SetText("6-17");
  protocol.SetText("any");
  EXPECT_EQ(protocol.GetText(), "any");
  protocol.SetText("tcp;web");
  EXPECT_EQ(protocol.Comment, "web");
}

TEST(RangeValueTest, MatchComparesBounds) {
  static const struct {
    const char* range;
    const char* item;
    bool matches;
  } cases[] = {
      {"1000-1010", "1000-1005", true},  {"1000-1010", "1010", true},
      {"1000-1010", "999-1005", false},  {"1000-1010", "1005-1011", false},
      {"1000-1010", "1000-1010", true},  {"1000-1010", "0-2000", false},
      {"any", "0-2147483647", true},     {"80", "80", true},
      {"80", "81", false},
  };
  for (const auto& c : cases) {
    TQelNetValueRange range;
    range.SetText(c.range);
    TQelNetValueRange item;
    item.SetText(c.item);
    EXPECT_EQ(range.Match(item), c.matches) << c.range << " with item " << c.item;
  }
}

TEST(RangeValueTest, MatchIgnoresKindsBeyondAny) {
  TQelNetValueRange none;  // nvkNone, 0-0: matches by its bounds
  TQelNetValueRange zero;
  zero.SetText("0");
  EXPECT_TRUE(none.Match(zero));
  TQelNetValueRange held;
  held.SetText("5-9");
  held.SetText("none");
  TQelNetValueProtocol item;
  item.SetText("6;tcp in range");
  EXPECT_TRUE(held.Match(item));
  item.SetText("any");  // the item's kind is not consulted either
  EXPECT_TRUE(held.Match(item));
}

TEST(RangeValueTest, MatchRejectsOtherClasses) {
  TQelNetValueRange range;
  range.SetText("1000-1010");
  TQelNetValueIp ip;
  TQelNetValue base;
  for (TQelNetValue* item : {static_cast<TQelNetValue*>(&ip), &base}) {
    try {
      range.Match(*item);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "TQelNetValueRange.Match: Item is not a value range.");
    }
  }
  EXPECT_EQ(range.GetText(), "1000-1010");
  range.SetText("any");
  EXPECT_TRUE(range.Match(ip));
}

// Draws enough numbers from a seeded source to reach both ends of small spans.
struct Seen {
  std::uint32_t low = UINT32_MAX;
  std::uint32_t high = 0;
  void Add(std::uint32_t v) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
};

TEST(RangeValueTest, RandomValueDrawsBothBoundsAndNothingOutside) {
  static const struct {
    const char* text;
    std::uint32_t low;
    std::uint32_t high;
  } cases[] = {
      {"1000-1010", 1000, 1010}, {"0-1", 0, 1},   {"80", 80, 80},
      {"1010-1000", 1000, 1010}, {"none", 0, 0}, {"0-255", 0, 255},
  };
  RandSeed(20240607);
  for (const auto& c : cases) {
    TQelNetValueRange range;
    range.SetText(c.text);
    Seen seen;
    for (int i = 0; i < 5000; ++i) seen.Add(range.RandomValue());
    EXPECT_EQ(seen.low, c.low) << "text: " << c.text;
    EXPECT_EQ(seen.high, c.high) << "text: " << c.text;
  }
}

TEST(RangeValueTest, RandomValueUsesHeldBoundsAfterAnyAndStaysInsideWideRanges) {
  RandSeed(7);
  TQelNetValueProtocol protocol;
  protocol.SetText("6-17");
  protocol.SetText("any");
  Seen seen;
  for (int i = 0; i < 2000; ++i) seen.Add(protocol.RandomValue());
  EXPECT_EQ(seen.low, 6u);
  EXPECT_EQ(seen.high, 17u);

  TQelNetValueRange wide;
  wide.SetText("2147483600-2147483647");
  Seen top;
  for (int i = 0; i < 2000; ++i) top.Add(wide.RandomValue());
  EXPECT_EQ(top.low, 2147483600u);
  EXPECT_EQ(top.high, 2147483647u);

  // Bounds set by hand in the wrong order still draw between them.
  TQelNetValueRange swapped;
  swapped.MinValue = 9;
  swapped.MaxValue = 3;
  Seen hand;
  for (int i = 0; i < 500; ++i) hand.Add(swapped.RandomValue());
  EXPECT_EQ(hand.low, 3u);
  EXPECT_EQ(hand.high, 9u);
}

TEST(RangeValueTest, SameSeedGivesSameDraws) {
  TQelNetValueRange range;
  range.SetText("1-1000000");
  auto draw = [&range](std::uint64_t seed) {
    RandSeed(seed);
    std::vector<std::uint32_t> values;
    for (int i = 0; i < 50; ++i) values.push_back(range.RandomValue());
    return values;
  };
  EXPECT_EQ(draw(99), draw(99));
  EXPECT_NE(draw(99), draw(100));
}

TEST(RangeValueTest, RandomValueTakesOneNumberEvenForASingleValue) {
  TQelNetValueRange single;
  single.SetText("80");
  RandSeed(5);
  single.RandomValue();
  const std::uint64_t after_draw = RandomBelow(UINT64_MAX);
  RandSeed(5);
  RandomBelow(UINT64_MAX);
  EXPECT_EQ(RandomBelow(UINT64_MAX), after_draw);
}

}  // namespace
}  // namespace vandrel
