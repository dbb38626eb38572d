#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "values/QelNetworkTypes.h"
#include "values/errors.h"
#include "values/randomsource.h"

namespace vandrel {
namespace {

// The groups of an address as "g0 g1 ... g7" in hex, for messages that show every bit.
std::string Groups(const TQelIp6Bytes& a) {
  std::string text;
  char group[8];
  for (std::size_t k = 0; k < 16; k += 2) {
    std::snprintf(group, sizeof group, "%s%x", k == 0 ? "" : " ", a[k] << 8 | a[k + 1]);
    text += group;
  }
  return text;
}

TEST(Ipv6ValueTest, ParsesAndPrints) {
  // Each text is set on a value that held 7.7.7.7 and then 1:2:3:4:5:6:7:8, so that bytes left
  // over show: IPv6 text never touches the IPv4 address, and a rejected text leaves Address6.
  static const struct {
    const char* text;
    TQelNetValueKind kind;
    const char* printed;
  } cases[] = {
      // Single addresses, printed in the RFC 5952 form.
      {"2001:db8::1", nvkIp6, "2001:db8::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", nvkIp6, "2001:db8::1"},
      {"::", nvkIp6, "::"},
      {"::1", nvkIp6, "::1"},
      {"1::", nvkIp6, "1::"},
      {"0:0:0:0:0:0:0:0", nvkIp6, "::"},
      {"1:0:0:1:0:0:0:1", nvkIp6, "1:0:0:1::1"},       // the longest run
      {"1:0:0:1:1:0:0:1", nvkIp6, "1::1:1:0:0:1"},     // the first of two equal runs
      {"1:2:3:4:5:6:7:0", nvkIp6, "1:2:3:4:5:6:7:0"},  // a lone zero group stays
      {"1:0:3:4:5:6:7:8", nvkIp6, "1:0:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", nvkIp6, "1:2:3:4:5:6:7:0"},  // "::" for one group is read
      {"::2:3:4:5:6:7:8", nvkIp6, "0:2:3:4:5:6:7:8"},
      {"fe80::abcd:EF01", nvkIp6, "fe80::abcd:ef01"},
      {"::ffff:10.0.0.1", nvkIp6, "::ffff:10.0.0.1"},  // IPv4-mapped
      {"::ffff:a00:1", nvkIp6, "::ffff:10.0.0.1"},
      {"0:0:0:0:0:FFFF:0:0", nvkIp6, "::ffff:0.0.0.0"},
      {"::10.0.0.1", nvkIp6, "::a00:1"},  // IPv4-compatible: no dotted print
      {"64:ff9b::192.0.2.33", nvkIp6, "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", nvkIp6, "1:2:3:4:5:6:102:304"},
      {"1:ffff::255.255.255.255", nvkIp6, "1:ffff::ffff:ffff"},
      {"  2001:db8::1\t", nvkIp6, "2001:db8::1"},
      {"2001:db8::1;gw", nvkIp6, "2001:db8::1 ;gw"},
      {" 2001:db8::1 ;gw", nvkIp6, "2001:db8::1 ;gw"},
      // Prefixes: the first address and the length.
      {"2001:db8:0:12::/64", nvkIp6Prefix, "2001:db8:0:12::/64"},
      {"2001:db8:0:12:ab:cd:ef:1/64", nvkIp6Prefix, "2001:db8:0:12::/64"},
      {"2001:db8:ffff::/33", nvkIp6Prefix, "2001:db8:8000::/33"},
      {"2001:db8::1/128", nvkIp6Prefix, "2001:db8::1/128"},
      {"ffff::1/0", nvkIp6Prefix, "::/0"},
      {"::ffff:10.9.8.7/120", nvkIp6Prefix, "::ffff:10.9.8.0/120"},
      {" 2001:db8:: / 48 ;lab", nvkIp6Prefix, "2001:db8::/48 ;lab"},
      {"2001:db8::/007", nvkIp6Prefix, "2000::/7"},
      // Per-group ranges.
      {"2001:db8:*::1-ff", nvkIp6Range, "2001:db8:*::1-ff"},
      {"2001:DB8:0:0:0:0:0:00FF-0001", nvkIp6Range, "2001:db8::ff-1"},
      {"*:*:*:*:*:*:*:*", nvkIp6Range, "*:*:*:*:*:*:*:*"},
      {"0-ffff::", nvkIp6Range, "*::"},
      {"0-0:0:1-2::", nvkIp6Range, "0:0:1-2::"},  // the longer run of zeros
      {"1-2:0:0:3:0:0:4:5", nvkIp6Range, "1-2::3:0:0:4:5"},
      {"::ffff:*:1", nvkIp6Range, "::ffff:*:1"},
      {"::5-5", nvkIp6Range, "::5"},  // single numbers only: prints as an address
      {"::ffff:a00:1-1", nvkIp6Range, "::ffff:10.0.0.1"},
      {"*::1;net", nvkIp6Range, "*::1 ;net"},
      // Rejected texts.
      {":::", nvkInvalid, ""},
      {"1:::2", nvkInvalid, ""},
      {"1::2::3", nvkInvalid, ""},
      {"::1::", nvkInvalid, ""},
      {"1:2:3:4:5:6:7:8:9", nvkInvalid, ""},
      {"1:2:3:4:5:6:7:8::", nvkInvalid, ""},  // "::" must stand for a group
      {"1:2:3:4:5:6:7", nvkInvalid, ""},
      {"1:2:3:4:5:6:7:8:1.2.3.4", nvkInvalid, ""},
      {"1:2:3:4:5:6:7:1.2.3.4", nvkInvalid, ""},
      {"10000::1", nvkInvalid, ""},
      {"00000::1", nvkInvalid, ""},
      {"2001:dg8::1", nvkInvalid, ""},
      {"2001:db8::x1", nvkInvalid, ""},
      {"2001:db8::$1", nvkInvalid, ""},
      {":1::2", nvkInvalid, ""},
      {"1::2:", nvkInvalid, ""},
      {":1:2:3:4:5:6:7", nvkInvalid, ""},
      {"1:2:3:4:5:6:7:", nvkInvalid, ""},
      {"1::2 :3", nvkInvalid, ""},
      {":", nvkInvalid, ""},
      {"::10.0.0.256", nvkInvalid, ""},
      {"::10.0.0", nvkInvalid, ""},
      {"::10.0.0.1.2", nvkInvalid, ""},
      {"::1.2.3.4:5", nvkInvalid, ""},
      {"1.2.3.4::", nvkInvalid, ""},
      {"::1.2..3", nvkInvalid, ""},
      {"::1234.2.3.4", nvkInvalid, ""},
      {"2001:db8::/129", nvkInvalid, ""},
      {"2001:db8::/-1", nvkInvalid, ""},
      {"2001:db8::/", nvkInvalid, ""},
      {"2001:db8::/$10", nvkInvalid, ""},
      {"2001:db8::/64/1", nvkInvalid, ""},
      {"2001:db8::/6 4", nvkInvalid, ""},
      {"2001:db8::/ffff:ff00::", nvkInvalid, ""},
      {"2001:db8:*::/64", nvkInvalid, ""},
      {"2001:db8::1-", nvkInvalid, ""},
      {"2001:db8::-1", nvkInvalid, ""},
      {"2001:db8::1-2-3", nvkInvalid, ""},
      {"2001:db8::1-10000", nvkInvalid, ""},
      {"2001:db8::g-1", nvkInvalid, ""},
      {"2001:db8::1 - 2", nvkInvalid, ""},
      {"::**", nvkInvalid, ""},
      {"*:*:*:*:*:*:*:*:*", nvkInvalid, ""},
      {"*:::1", nvkInvalid, ""},
      {"::ffff:10.0.0.1-5", nvkInvalid, ""},  // no dotted tail among ranges
      {"fe80::1%eth0", nvkInvalid, ""},
      {"[2001:db8::1]", nvkInvalid, ""},
      {"router1:80", nvkInvalid, ""},  // a colon makes it IPv6, never a host name
      {"10.0.0.1:80", nvkInvalid, ""},
      {"::1x;gw", nvkInvalid, " ;gw"},
  };
  for (const auto& c : cases) {
    TQelNetValueIp ip;
    ip.SetText("7.7.7.7");
    ip.SetText("1:2:3:4:5:6:7:8");
    ip.SetText(c.text);
    EXPECT_EQ(ip.Kind, c.kind) << "text: \"" << c.text << "\"";
    EXPECT_EQ(ip.GetText(), c.printed) << "text: \"" << c.text << "\"";
    EXPECT_EQ(ip.IsIpv6(), c.kind != nvkInvalid) << "text: \"" << c.text << "\"";
    EXPECT_EQ(AddressToStr(ip.Address), "7.7.7.7") << "text: \"" << c.text << "\"";
    if (c.kind == nvkInvalid) {
      EXPECT_EQ(Address6ToStr(ip.Address6), "1:2:3:4:5:6:7:8") << "text: \"" << c.text << "\"";
    }
  }
}

TEST(Ipv6ValueTest, StoresBoundsAndPrefixEnds) {
  static const struct {
    const char* text;
    const char* address6;
    const char* upper6;
  } cases[] = {
      {"2001:db8::1", "2001 db8 0 0 0 0 0 1", "2001 db8 0 0 0 0 0 1"},
      {"2001:db8:*::ff-1", "2001 db8 0 0 0 0 0 ff", "2001 db8 ffff 0 0 0 0 1"},
      {"2001:db8:0:12:ab::1/64", "2001 db8 0 12 0 0 0 0", "2001 db8 0 12 ffff ffff ffff ffff"},
      {"2001:db8:abcd::/36", "2001 db8 a000 0 0 0 0 0", "2001 db8 afff ffff ffff ffff ffff ffff"},
      {"::/0", "0 0 0 0 0 0 0 0", "ffff ffff ffff ffff ffff ffff ffff ffff"},
      {"::ff/127", "0 0 0 0 0 0 0 fe", "0 0 0 0 0 0 0 ff"},
  };
  for (const auto& c : cases) {
    TQelNetValueIp ip;
    ip.SetText(c.text);
    EXPECT_EQ(Groups(ip.Address6), c.address6) << "text: " << c.text;
    EXPECT_EQ(Groups(ip.Upper6), c.upper6) << "text: " << c.text;
  }
}

// The C library's printer follows RFC 5952 as well, except that it prints an IPv4-compatible
// address (::a.b.c.d, deprecated) with a dotted tail; such addresses are left out.
TEST(Ipv6ValueTest, PrintsAsTheCLibraryDoes) {
  RandSeed(5952);
  int compared = 0;
  for (std::uint32_t zeros = 0; zeros < 256; ++zeros) {
    for (int round = 0; round < 4; ++round) {
      TQelIp6Bytes a{};
      for (std::size_t k = 0; k < 8; ++k) {
        if (((zeros >> k) & 1u) != 0) continue;
        // Small and large groups, to vary the digit count; ffff in group 5 makes mapped ones.
        const std::uint64_t group =
            round == 3 && k == 5 ? 0xFFFF : 1 + RandomBelow(round < 2 ? 0xF : 0xFFFF);
        a[2 * k] = static_cast<std::uint8_t>(group >> 8);
        a[2 * k + 1] = static_cast<std::uint8_t>(group);
      }
      const bool compatible = (zeros & 0x3Fu) == 0x3Fu && (zeros & 0x40u) == 0;
      if (compatible) continue;
      char expected[INET6_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET6, a.data(), expected, sizeof expected), nullptr);
      const std::string printed = Address6ToStr(a);
      EXPECT_EQ(printed, expected) << Groups(a);

      TQelNetValueIp ip;
      ip.SetText(printed);
      EXPECT_EQ(ip.Kind, nvkIp6) << printed;
      EXPECT_EQ(Groups(ip.Address6), Groups(a)) << printed;
      ++compared;
    }
  }
  EXPECT_GT(compared, 900);
}

TEST(Ipv6ValueTest, PrintedFormReadsBackTheSame) {
  for (const char* text :
       {"2001:db8::1;gw", "::ffff:10.0.0.1 ;m", "2001:db8:*::1-ff;x", "0-0:0:1-2::", "*::ff-1",
        "1-2:0:0:3:0:0:4:5", "2001:db8:0:12:ab::/64 ;lan", "::/0", "::ffff:10.9.8.7/100",
        "1:0:0:1:1:0:0:1", "::1x;bad"}) {
    TQelNetValueIp first;
    first.SetText(text);
    TQelNetValueIp second;
    second.SetText(first.GetText());
    EXPECT_EQ(second.Kind, first.Kind) << "text: \"" << text << "\"";
    EXPECT_EQ(second.GetText(), first.GetText()) << "text: \"" << text << "\"";
    EXPECT_EQ(second.Address6, first.Address6) << "text: \"" << text << "\"";
    EXPECT_EQ(second.Upper6, first.Upper6) << "text: \"" << text << "\"";
  }
}

// Draws until every group has reached both of its ends (at most MaxDraws draws). The least and
// greatest value seen in each group must be exactly the group's ends: a draw outside would show.
// The first draws also match the value they came from.
struct TDrawCase {
  const char* text;
  const char* low;   // the address of the least value of each group
  const char* high;  // and of the greatest
};

TQelIp6Bytes Address6Of(const char* text) {
  TQelNetValueIp ip;
  ip.SetText(text);
  EXPECT_EQ(ip.Kind, nvkIp6) << text;
  return ip.Address6;
}

void ExpectDrawsReachBothEnds(const TDrawCase& c, int MaxDraws) {
  TQelNetValueIp ip;
  ip.SetText(c.text);
  const std::string printed = ip.GetText();
  const TQelIp6Bytes expectedLow = Address6Of(c.low);
  const TQelIp6Bytes expectedHigh = Address6Of(c.high);
  std::array<std::uint32_t, 8> low;
  low.fill(0x10000);
  std::array<std::uint32_t, 8> high{};
  TQelIp6Bytes lowBytes{};
  TQelIp6Bytes highBytes{};
  int draws = 0;
  while (draws < MaxDraws) {
    const TQelIp6Bytes a = ip.RandomAddress6();
    ++draws;
    if (draws <= 2000) {
      TQelNetValueIp item;
      item.SetText(Address6ToStr(a));
      ASSERT_TRUE(ip.Match(item)) << c.text << " drew " << Address6ToStr(a);
    }
    for (std::size_t k = 0; k < 8; ++k) {
      const std::uint32_t group = std::uint32_t{a[2 * k]} << 8 | a[2 * k + 1];
      low[k] = std::min(low[k], group);
      high[k] = std::max(high[k], group);
    }
    for (std::size_t k = 0; k < 8; ++k) {
      lowBytes[2 * k] = static_cast<std::uint8_t>(low[k] >> 8);
      lowBytes[2 * k + 1] = static_cast<std::uint8_t>(low[k]);
      highBytes[2 * k] = static_cast<std::uint8_t>(high[k] >> 8);
      highBytes[2 * k + 1] = static_cast<std::uint8_t>(high[k]);
    }
    if (lowBytes == expectedLow && highBytes == expectedHigh) break;
  }
  EXPECT_EQ(Address6ToStr(lowBytes), c.low) << c.text << " after " << draws << " draws";
  EXPECT_EQ(Address6ToStr(highBytes), c.high) << c.text << " after " << draws << " draws";
  EXPECT_EQ(ip.GetText(), printed) << c.text << ": drawing changed the value";
}

TEST(Ipv6ValueTest, RangeDrawsReachEveryBoundAndNothingOutside) {
  static const TDrawCase cases[] = {
      {"2001:db8::1-ff", "2001:db8::1", "2001:db8::ff"},
      {"2001:db8::ff-1", "2001:db8::1", "2001:db8::ff"},
      {"fffe-ffff:0-1:7::*", "fffe:0:7::", "ffff:1:7::ffff"},
      {"*:*:*:*:*:*:*:*", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  RandSeed(8);
  for (const auto& c : cases) ExpectDrawsReachBothEnds(c, 3'000'000);
}

TEST(Ipv6ValueTest, PrefixDrawsReachBothEndsAndStayInside) {
  static const TDrawCase cases[] = {
      {"2001:db8::/126", "2001:db8::", "2001:db8::3"},
      {"2001:db8::1/128", "2001:db8::1", "2001:db8::1"},
      // Host bits on both sides of a group boundary.
      {"2001:db8::5:1234/110", "2001:db8::4:0", "2001:db8::7:ffff"},
      // And on both sides of the boundary between the two numbers drawn (octets 7 and 8).
      {"2001:db8:0:1234:8000::/57", "2001:db8:0:1200::", "2001:db8:0:127f:ffff:ffff:ffff:ffff"},
      {"8000::/1", "8000::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  RandSeed(9);
  for (const auto& c : cases) ExpectDrawsReachBothEnds(c, 3'000'000);
}

TEST(Ipv6ValueTest, DrawsTakeADocumentedCountOfNumbersInOrder) {
  // Group ranges take one number per group, first group first.
  RandSeed(21);
  std::array<std::uint64_t, 8> groups{};
  for (auto& g : groups) g = RandomBelow(0x10000);
  RandSeed(21);
  TQelNetValueIp range;
  range.SetText("*:*:*:*:*:*:*:*");
  const TQelIp6Bytes drawn = range.RandomAddress6();
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(std::uint64_t{drawn[2 * k]} << 8 | drawn[2 * k + 1], groups[k]) << "group " << k;
  }

  // A prefix takes two numbers: the first for octets 0-7, the second for octets 8-15.
  RandSeed(22);
  const std::uint64_t high = ProcessRandomState.Next();
  const std::uint64_t low = ProcessRandomState.Next();
  RandSeed(22);
  TQelNetValueIp prefix;
  prefix.SetText("::/0");
  const TQelIp6Bytes bits = prefix.RandomAddress6();
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(bits[k], static_cast<std::uint8_t>(high >> (56 - 8 * k))) << "octet " << k;
    EXPECT_EQ(bits[8 + k], static_cast<std::uint8_t>(low >> (56 - 8 * k))) << "octet " << 8 + k;
  }

  auto next_after = [](const char* text, bool six) {
    TQelNetValueIp ip;
    ip.SetText(text);
    RandSeed(11);
    if (six) {
      ip.RandomAddress6();
    } else {
      ip.RandomAddress();
    }
    return RandomBelow(UINT64_MAX);
  };
  RandSeed(11);
  std::array<std::uint64_t, 9> sequence{};
  for (auto& n : sequence) n = RandomBelow(UINT64_MAX);
  EXPECT_EQ(next_after("1::1-1", true), sequence[8]);
  EXPECT_EQ(next_after("2001:db8::/64", true), sequence[2]);
  EXPECT_EQ(next_after("2001:db8::/128", true), sequence[2]);
  EXPECT_EQ(next_after("::/0", true), sequence[2]);
  EXPECT_EQ(next_after("2001:db8::1", true), sequence[0]);
  EXPECT_EQ(next_after("10.0.0.*", true), sequence[0]);
  EXPECT_EQ(next_after("2001:db8:*::", false), sequence[0]);  // RandomAddress draws no IPv6
  EXPECT_EQ(next_after("10.0.0.*", false), sequence[4]);
}

TEST(Ipv6ValueTest, Ipv4DrawOfAnIpv6ValueAnswersTheUntouchedAddress) {
  TQelNetValueIp ip;
  ip.SetText("10.0.0.1");
  ip.SetText("2001:db8:*::1-ff");
  EXPECT_EQ(AddressToStr(ip.RandomAddress()), "10.0.0.1");
  ip.SetText("any");
  EXPECT_FALSE(ip.IsIpv6());
  ip.SetText("10.0.0.*");
  EXPECT_EQ(Address6ToStr(ip.RandomAddress6()), "2001:db8::1") << "the IPv6 bytes stay";
}

TEST(Ipv6ValueTest, MatchKeepsTheFamiliesApart) {
  static const struct {
    const char* value;
    const char* item;
    bool matches;
  } cases[] = {
      {"2001:db8::1", "2001:DB8:0::1", true},
      {"2001:db8::1", "2001:db8::2", false},
      {"::ffff:10.0.0.1", "::ffff:a00:1", true},
      {"2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8::/32", "2001:db8::", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::/32", "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::", false},
      {"2001:db8:*::1-ff", "2001:db8:abcd::ff", true},
      {"2001:db8:*::1-ff", "2001:db8:abcd::1", true},
      {"2001:db8:*::1-ff", "2001:db8:abcd::100", false},
      {"2001:db8:*::1-ff", "2001:db8:abcd::", false},
      {"2001:db8:*::1-ff", "2001:db8:abcd:1::1", false},
      {"2001:db8::ff-1", "2001:db8::80", true},  // either order of the bounds
      {"any", "2001:db8::1", true},
      {"none", "2001:db8::1", false},
      {"::1x", "::1", false},
      // Never across families, not even for the same IPv4 address mapped.
      {"::ffff:10.0.0.1", "10.0.0.1", false},
      {"::/0", "10.0.0.1", false},
      {"*::*", "10.0.0.1", false},
      {"10.0.0.1", "::ffff:10.0.0.1", false},
      {"0.0.0.0/0", "::", false},
      {"*.*.*.*", "::", false},
      {"router1", "::1", false},
  };
  for (const auto& c : cases) {
    TQelNetValueIp value;
    value.SetText(c.value);
    TQelNetValueIp item;
    item.SetText(c.item);
    EXPECT_EQ(value.Match(item), c.matches) << c.value << " with item " << c.item;
  }

  // Only a single address is an item, in either family.
  for (const char* item_text : {"2001:db8::/64", "2001:db8::1-2", "::1x"}) {
    TQelNetValueIp value;
    value.SetText("2001:db8::/32");
    TQelNetValueIp item;
    item.SetText(item_text);
    try {
      value.Match(item);
      ADD_FAILURE() << "no error for item " << item_text;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "TQelNetValueIp.Match: Item is not a simple ip or domain name.")
          << item_text;
    }
  }
}

}  // namespace
}  // namespace vandrel
