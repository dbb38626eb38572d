#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "values/QelNetworkTypes.h"
#include "values/errors.h"
#include "values/hostlookup.h"
#include "values/randomsource.h"

namespace vandrel {
namespace {

TEST(AddressToStrTest, JoinsOctetsInDecimal) {
  EXPECT_EQ(AddressToStr({10, 0, 0, 1}), "10.0.0.1");
  EXPECT_EQ(AddressToStr({0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(AddressToStr({255, 255, 255, 255}), "255.255.255.255");
}

TEST(ParseDottedQuadTest, ReadsFourNumbers) {
  static const struct {
    const char* text;
    bool reverse;
    bool ok;
    const char* dest;  // destination afterwards, starting from 9.9.9.9
  } cases[] = {
      {"1.2.3.4", false, true, "1.2.3.4"},
      {"1.2.3.4", true, true, "4.3.2.1"},
      {" 1. 2.3.4", false, true, "1.2.3.4"},
      {"$ff.0x10.012.0", false, true, "255.16.12.0"},
      {"1.2.3.4.5", false, true, "1.2.3.4"},  // nothing after the fourth number is examined
      {"1.2.3.4.", false, true, "1.2.3.4"},
      {"1.2.3", false, false, "1.2.3.9"},
      {"1.2.3", true, false, "9.3.2.1"},
      {"1.2.3.", false, false, "1.2.3.9"},
      {"1.2.3.4 ", false, false, "1.2.3.9"},
      {"1 .2.3.4", false, false, "9.9.9.9"},
      {"1.256.3.4", false, false, "1.9.9.9"},
      {"1.2.3.-1", false, false, "1.2.3.9"},
      {"1..2.3", false, false, "1.9.9.9"},  // the empty number takes the next dot into its text
      {"..1.2", false, false, "9.9.9.9"},
      {"", false, false, "9.9.9.9"},
  };
  for (const auto& c : cases) {
    TQelIpBytes dest{9, 9, 9, 9};
    EXPECT_EQ(TQelNetValueIp::ParseDottedQuad(c.text, dest, c.reverse), c.ok)
        << "text: \"" << c.text << "\" reverse " << c.reverse;
    EXPECT_EQ(AddressToStr(dest), c.dest) << "text: \"" << c.text << "\" reverse " << c.reverse;
  }
}

TEST(IpValueTest, StartsAsAddressZero) {
  TQelNetValueIp ip;
  EXPECT_EQ(ip.Kind, nvkIp);
  EXPECT_EQ(ip.GetText(), "0.0.0.0");
  EXPECT_EQ(AddressToStr(ip.RandomAddress()), "0.0.0.0");
  EXPECT_EQ(ip.Expiry, 0.0);
}

TEST(IpValueTest, ParsesPrintsAndKeepsBytes) {
  // Each text is set on a value that held 7.7.7.7 before, so bytes left over from it show.
  static const struct {
    const char* text;
    TQelNetValueKind kind;
    const char* printed;
    const char* address;
  } cases[] = {
      {"10.0.0.1", nvkIp, "10.0.0.1", "10.0.0.1"},
      {"  10.0.0.1\t", nvkIp, "10.0.0.1", "10.0.0.1"},
      {"10.0.0.1;gw", nvkIp, "10.0.0.1 ;gw", "10.0.0.1"},
      {"10.0.0.*", nvkIpRange, "10.0.0.*", "10.0.0.0"},
      {"10.0.1-3.1", nvkIpRange, "10.0.1-3.1", "10.0.1.1"},
      {"10.0.0.0-255", nvkIpRange, "10.0.0.*", "10.0.0.0"},
      {"10.0.0.5-5", nvkIpRange, "10.0.0.5", "10.0.0.5"},
      {"10.0.0.9-3", nvkIpRange, "10.0.0.9-3", "10.0.0.9"},
      {"10.0.0.1- 5", nvkIpRange, "10.0.0.1-5", "10.0.0.1"},
      {" 10 . 0 .* . 2 ;lab", nvkIpRange, "10.0.*.2 ;lab", "10.0.0.2"},
      {"*.*.*.*", nvkIpRange, "*.*.*.*", "0.0.0.0"},
      {"192.168.0.0/16", nvkSubnet, "192.168.0.0/16", "192.168.0.0"},
      {"192.168.0.0/255.255.0.0", nvkSubnet, "192.168.0.0/16", "192.168.0.0"},
      {"10.0.0.0/255.0.255.0", nvkSubnet, "10.0.0.0/255.0.255.0", "10.0.0.0"},
      {"10.0.0.5/24", nvkSubnet, "10.0.0.5/24", "10.0.0.5"},
      {"10.0.0.0/40", nvkSubnet, "10.0.0.0/32", "10.0.0.0"},
      {"10.0.0.0/0", nvkSubnet, "10.0.0.0/0", "10.0.0.0"},
      {"10.0.0.0/0.0.0.0", nvkSubnet, "10.0.0.0/0", "10.0.0.0"},
      {"10.0.0.0/12", nvkSubnet, "10.0.0.0/12", "10.0.0.0"},
      {"10.0.0.0/255.255.255.255", nvkSubnet, "10.0.0.0/32", "10.0.0.0"},
      {"10.0.0.0/255.255.255.254", nvkSubnet, "10.0.0.0/31", "10.0.0.0"},
      {"10.0.0.0/0.255.255.255", nvkSubnet, "10.0.0.0/0.255.255.255", "10.0.0.0"},
      {" 10.0.0.0 / 24 ;lan", nvkSubnet, "10.0.0.0/24 ;lan", "10.0.0.0"},
      {"10.0.0.0/$10", nvkSubnet, "10.0.0.0/16", "10.0.0.0"},
      {"router1", nvkHostName, "router1", "7.7.7.7"},
      {"router1;gw", nvkHostName, "router1 ;gw", "7.7.7.7"},
      {"router1 ;gw", nvkHostName, "router1  ;gw", "7.7.7.7"},
      {"10.0.0.1a", nvkHostName, "10.0.0.1a", "7.7.7.7"},
      {"10.0.0.0/abc", nvkHostName, "10.0.0.0/abc", "7.7.7.7"},
      {"any ;all", nvkHostName, "any  ;all", "7.7.7.7"},
      {"10.0.0.0/-1", nvkInvalid, "", "10.0.0.7"},
      {"10.0.0.256", nvkInvalid, "", "10.0.0.7"},
      {"10.0.0", nvkInvalid, "", "7.7.7.7"},
      {"1.2.3.4.5", nvkInvalid, "", "7.7.7.7"},
      {"10.0.0.1 - 5", nvkInvalid, "", "10.0.0.7"},
      {"10.0.0.1#", nvkInvalid, "", "10.0.0.7"},
      {"10.0.0.1#;gw", nvkInvalid, " ;gw", "10.0.0.7"},
      {"10..0.1", nvkInvalid, "", "10.7.7.7"},
      {"10.0.0.1/24/8", nvkInvalid, "", "10.0.0.7"},
      {"10.0.0.0/24 8", nvkInvalid, "", "10.0.0.0"},
      {"10.0.0.0/255.255.0", nvkInvalid, "", "7.7.7.7"},
      {"10.0.0/255.255.0.0", nvkInvalid, "", "7.7.7.7"},  // five dots: no form fits
      {"10.0.0/255.255.0.0.0", nvkInvalid, "", "10.0.0.7"},
      {"10.0.0.*/8", nvkInvalid, "", "10.0.0.7"},
      {"10.0.0.1-256", nvkInvalid, "", "10.0.0.1"},
      {"10.0.0.-5", nvkInvalid, "", "10.0.0.7"},
      {"1.2.*.", nvkInvalid, "", "1.2.0.7"},
      {"10.0.0.*#", nvkInvalid, "", "7.7.7.7"},
      {"", nvkInvalid, "", "7.7.7.7"},
      {"/", nvkInvalid, "", "7.7.7.7"},
      {"any", nvkAny, "any", "7.7.7.7"},
      {"any;x", nvkAny, "any", "7.7.7.7"},
      {"none", nvkNone, "none", "7.7.7.7"},
  };
  for (const auto& c : cases) {
    TQelNetValueIp ip;
    ip.SetText("7.7.7.7");
    ip.SetText(c.text);
    EXPECT_EQ(ip.Kind, c.kind) << "text: \"" << c.text << "\"";
    EXPECT_EQ(ip.GetText(), c.printed) << "text: \"" << c.text << "\"";
    EXPECT_EQ(AddressToStr(ip.Address), c.address) << "text: \"" << c.text << "\"";
    // Ranges and subnets draw: see the tests of RandomAddress below.
    if (c.kind != nvkIpRange && c.kind != nvkSubnet) {
      EXPECT_EQ(AddressToStr(ip.RandomAddress()), c.address) << "text: \"" << c.text << "\"";
    }
  }
}

TEST(IpValueTest, StoresUpperBoundsAndReversedMasks) {
  static const struct {
    const char* text;
    const char* upper_or_mask;
  } cases[] = {
      {"10.0.1-3.*", "10.0.3.255"},
      {"10.0.0.9-3", "10.0.0.3"},
      {"1.2.3.4/24", "0.255.255.255"},
      {"1.2.3.4/12", "0.0.240.255"},
      {"1.2.3.4/1", "0.0.0.128"},
      {"1.2.3.4/0", "0.0.0.0"},
      {"1.2.3.4/33", "255.255.255.255"},
      {"1.2.3.4/255.0.255.0", "0.255.0.255"},
      {"1.2.3.4/1.2.3.4", "4.3.2.1"},
  };
  for (const auto& c : cases) {
    TQelNetValueIp ip;
    ip.SetText(c.text);
    EXPECT_EQ(AddressToStr(ip.UpperOrMask), c.upper_or_mask) << "text: \"" << c.text << "\"";
  }
}

TEST(IpValueTest, PrintedFormReadsBackTheSame) {
  for (const char* text : {"10.0.0.1;gw", "10.0.1-3.*;x", "192.168.0.0/255.255.0.0",
                           "10.0.0.0/255.0.255.0 ;odd", "10.0.0.9-3", "router1", "any", "none"}) {
    TQelNetValueIp first;
    first.SetText(text);
    TQelNetValueIp second;
    second.SetText(first.GetText());
    EXPECT_EQ(second.Kind, first.Kind) << "text: \"" << text << "\"";
    EXPECT_EQ(second.GetText(), first.GetText()) << "text: \"" << text << "\"";
  }
}

TEST(IpValueTest, AnyKeepsTheAddressHeldBefore) {
  TQelNetValueIp ip;
  ip.SetText("10.0.0.1;gw");
  ip.SetText("any");
  EXPECT_EQ(ip.GetText(), "any");
  EXPECT_EQ(AddressToStr(ip.RandomAddress()), "10.0.0.1");
  ip.SetText("router1");
  EXPECT_EQ(AddressToStr(ip.RandomAddress()), "10.0.0.1");
}

TEST(IpValueTest, RandomAddressDrawsEachOctetBetweenItsBounds) {
  static const struct {
    const char* text;
    TQelIpBytes low;
    TQelIpBytes high;
  } cases[] = {
      {"10.0.0.*", {10, 0, 0, 0}, {10, 0, 0, 255}},
      {"10.0.0.1-5", {10, 0, 0, 1}, {10, 0, 0, 5}},
      {"10.0.1-3.1", {10, 0, 1, 1}, {10, 0, 3, 1}},
      {"10.0.0.9-3", {10, 0, 0, 3}, {10, 0, 0, 9}},
      {"254-255.*.0-1.7", {254, 0, 0, 7}, {255, 255, 1, 7}},
      {"10.0.0.5-5", {10, 0, 0, 5}, {10, 0, 0, 5}},
  };
  RandSeed(424242);
  for (const auto& c : cases) {
    TQelNetValueIp ip;
    ip.SetText(c.text);
    const std::string printed = ip.GetText();
    TQelIpBytes low{255, 255, 255, 255};
    TQelIpBytes high{0, 0, 0, 0};
    for (int i = 0; i < 5000; ++i) {
      const TQelIpBytes a = ip.RandomAddress();
      for (std::size_t k = 0; k < 4; ++k) {
        low[k] = std::min(low[k], a[k]);
        high[k] = std::max(high[k], a[k]);
      }
    }
    EXPECT_EQ(AddressToStr(low), AddressToStr(c.low)) << "text: " << c.text;
    EXPECT_EQ(AddressToStr(high), AddressToStr(c.high)) << "text: " << c.text;
    EXPECT_EQ(ip.GetText(), printed) << "text: " << c.text << ": drawing changed the value";
  }
}

TEST(IpValueTest, RandomAddressTakesFourNumbersForRangesOneForSubnetsAndNoneOtherwise) {
  static const struct {
    const char* text;
    int taken;
  } cases[] = {
      {"1.2.3.4-4", 4},
      {"10.0.0.*", 4},
      {"10.0.0.0/8", 1},
      {"10.0.0.0/0", 1},
      {"10.0.0.0/31", 1},
      {"10.0.0.0/255.0.255.0", 1},
      {"10.0.0.0/32", 0},
      {"10.0.0.0/255.255.255.255", 0},
      {"10.0.0.1", 0},
      {"router1", 0},
      {"any", 0},
      {"2001:db8::/64", 0},
  };
  for (const auto& c : cases) {
    TQelNetValueIp ip;
    ip.SetText(c.text);
    RandSeed(11);
    for (int i = 0; i < c.taken; ++i) RandomBelow(UINT64_MAX);
    const std::uint64_t expected = RandomBelow(UINT64_MAX);
    RandSeed(11);
    ip.RandomAddress();
    EXPECT_EQ(RandomBelow(UINT64_MAX), expected) << "text: " << c.text;
  }
}

std::uint32_t AddressNumber(const TQelIpBytes& a) {
  return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
}

TQelIpBytes AddressOf(const char* dotted) {
  TQelIpBytes a{};
  EXPECT_TRUE(TQelNetValueIp::ParseDottedQuad(dotted, a, false)) << dotted;
  return a;
}

// A subnet draws every address its mask covers and no other: the mask's bits from the network,
// each other bit drawn, set in about half the draws. Where the subnet holds at most 256
// addresses every one of them is drawn, the network and broadcast addresses among them.
TEST(IpValueTest, SubnetDrawsUniformlyOverTheAddressesItsMaskCovers) {
  static const struct {
    const char* text;
    const char* network;    // the bits every draw shares
    const char* host_bits;  // the bits drawn
  } cases[] = {
      {"10.3.0.0/24", "10.3.0.0", "0.0.0.255"},
      {"10.3.0.77/24", "10.3.0.0", "0.0.0.255"},  // host bits written are not sent
      {" 10.3.0.0 / 24 ;lan", "10.3.0.0", "0.0.0.255"},
      {"10.3.0.0/255.255.255.0", "10.3.0.0", "0.0.0.255"},
      {"192.168.7.64/26", "192.168.7.64", "0.0.0.63"},
      {"10.0.0.0/255.255.255.254", "10.0.0.0", "0.0.0.1"},
      {"192.168.7.9/31", "192.168.7.8", "0.0.0.1"},
      {"10.1.2.3/255.255.255.253", "10.1.2.1", "0.0.0.2"},  // a hole above the last bit
      {"10.0.0.0/255.0.255.0", "10.0.0.0", "0.255.0.255"},
      {"10.1.2.3/0.255.255.255", "0.1.2.3", "255.0.0.0"},
      {"10.1.2.3/255.255.15.255", "10.1.2.3", "0.0.240.0"},
      {"172.16.0.0/12", "172.16.0.0", "0.15.255.255"},
      {"10.4.0.0/16", "10.4.0.0", "0.0.255.255"},
      {"10.0.0.0/1", "0.0.0.0", "127.255.255.255"},
      {"10.0.0.0/0", "0.0.0.0", "255.255.255.255"},
      {"10.0.0.0/0.0.0.0", "0.0.0.0", "255.255.255.255"},
      {"10.1.2.3/32", "10.1.2.3", "0.0.0.0"},
      {"10.1.2.3/255.255.255.255", "10.1.2.3", "0.0.0.0"},
      {"10.1.2.3/40", "10.1.2.3", "0.0.0.0"},
  };
  constexpr int kDraws = 20000;
  RandSeed(20261216);
  for (const auto& c : cases) {
    TQelNetValueIp ip;
    ip.SetText(c.text);
    ASSERT_EQ(ip.Kind, nvkSubnet) << c.text;
    const std::string printed = ip.GetText();
    const std::uint32_t network = AddressNumber(AddressOf(c.network));
    const std::uint32_t host = AddressNumber(AddressOf(c.host_bits));
    std::map<std::uint32_t, int> drawn;
    int set[32] = {};
    for (int i = 0; i < kDraws; ++i) {
      const TQelIpBytes bytes = ip.RandomAddress();
      const std::uint32_t a = AddressNumber(bytes);
      ASSERT_EQ(a & ~host, network) << c.text << " drew " << AddressToStr(bytes);
      ++drawn[a];
      for (int bit = 0; bit < 32; ++bit) set[bit] += (a >> bit) & 1;
    }
    for (int bit = 0; bit < 32; ++bit) {
      if ((host >> bit & 1) == 0) continue;
      EXPECT_GT(set[bit], kDraws * 45 / 100) << c.text << ": bit " << bit << " seldom set";
      EXPECT_LT(set[bit], kDraws * 55 / 100) << c.text << ": bit " << bit << " seldom clear";
    }
    const int hostBits = std::popcount(host);
    if (hostBits <= 8) {
      EXPECT_EQ(drawn.size(), std::size_t{1} << hostBits) << c.text;
      EXPECT_TRUE(drawn.contains(network)) << c.text << ": network address never drawn";
      EXPECT_TRUE(drawn.contains(network | host)) << c.text << ": broadcast address never drawn";
    } else {
      // Of 2^16 addresses or more, 20,000 uniform draws give some 17,250 different ones or more.
      EXPECT_GT(drawn.size(), std::size_t{kDraws} * 8 / 10) << c.text;
    }
    EXPECT_EQ(ip.GetText(), printed) << c.text << ": drawing changed the value";
  }
}

// Draws recorded from the forms that are not subnets before subnets drew: a seeded run of a setup
// without subnets sends what it always sent. Each text is set on a value that held 10.0.0.1, as a
// flow's source does; the draws run on from row to row.
TEST(IpValueTest, SeededDrawsOfOtherFormsAreThoseOfEarlierVersions) {
  static const struct {
    const char* text;
    const char* draws[3];
  } cases[] = {
      {"10.0.0.1", {"10.0.0.1", "10.0.0.1", "10.0.0.1"}},
      {"10.0.1-3.*", {"10.0.1.227", "10.0.3.219", "10.0.1.229"}},
      {"254-255.*.0-1.7", {"255.233.1.7", "255.125.0.7", "255.197.0.7"}},
      {"10.0.0.9-3", {"10.0.0.4", "10.0.0.8", "10.0.0.5"}},
      {"*.*.*.*", {"214.153.153.217", "183.36.117.157", "215.124.36.240"}},
      {"any", {"10.0.0.1", "10.0.0.1", "10.0.0.1"}},
      {"none", {"10.0.0.1", "10.0.0.1", "10.0.0.1"}},
      {"router1", {"10.0.0.1", "10.0.0.1", "10.0.0.1"}},
      {"10.0.0.256", {"10.0.0.1", "10.0.0.1", "10.0.0.1"}},
      {"2001:db8::/64", {"10.0.0.1", "10.0.0.1", "10.0.0.1"}},
      {"10.0.0.5-5", {"10.0.0.5", "10.0.0.5", "10.0.0.5"}},
  };
  RandSeed(20261216);
  for (const auto& c : cases) {
    TQelNetValueIp ip;
    ip.SetText("10.0.0.1");
    ip.SetText(c.text);
    for (const char* expected : c.draws) {
      EXPECT_EQ(AddressToStr(ip.RandomAddress()), expected) << "text: " << c.text;
    }
  }
  EXPECT_EQ(RandomBelow(UINT64_MAX), 3502669747761443599u) << "the source is not where it was";
}

// Replaces the resolver and the clock for one test and counts the lookups.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostLookupForTesting([this](const std::string& name) {
      asked.push_back(name);
      const auto found = answers.find(name);
      if (found == answers.end()) throw ESocketError("unknown host " + name);
      return found->second;
    });
    SetClockForTesting([this] { return now; });
  }
  void TearDown() override {
    SetHostLookupForTesting({});
    SetClockForTesting({});
  }

  std::map<std::string, std::string> answers{{"router1", "10.1.2.3"}, {"garbage", "not an ip"},
                                             {"short", "10.1.2"}};
  std::vector<std::string> asked;
  double now = 45000.25;
};

TEST_F(ResolveTest, CachesALookupForOneToTwoDays) {
  RandSeed(3);
  TQelNetValueIp ip;
  ip.SetText("router1");
  EXPECT_EQ(AddressToStr(ip.ResolvedAddress()), "10.1.2.3");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_GE(ip.Expiry, now + 1.0);
  EXPECT_LT(ip.Expiry, now + 2.0);

  now = ip.Expiry;  // not later than Expiry: still cached
  answers["router1"] = "10.9.9.9";
  EXPECT_EQ(AddressToStr(ip.ResolvedAddress()), "10.1.2.3");
  EXPECT_EQ(asked.size(), 1u);

  now = ip.Expiry + 1e-6;
  EXPECT_EQ(AddressToStr(ip.ResolvedAddress()), "10.9.9.9");
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_GE(ip.Expiry, now + 1.0);
}

TEST_F(ResolveTest, CachesAFailedLookupAsZero) {
  TQelNetValueIp ip;
  ip.SetText("10.0.0.1");
  ip.SetText("nowhere");
  EXPECT_EQ(AddressToStr(ip.RandomAddress()), "10.0.0.1");
  EXPECT_TRUE(asked.empty()) << "drawing never looks a name up";
  EXPECT_EQ(AddressToStr(ip.ResolvedAddress()), "0.0.0.0");
  EXPECT_EQ(AddressToStr(ip.ResolvedAddress()), "0.0.0.0");
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_NE(ip.Expiry, 0.0);
  EXPECT_EQ(AddressToStr(ip.RandomAddress()), "0.0.0.0");

  ip.SetText("nowhere");  // setting the name again forces a new lookup
  EXPECT_EQ(ip.Expiry, 0.0);
  ip.ResolvedAddress();
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(ResolveTest, UnreadableAnswersGiveZero) {
  for (const char* name : {"garbage", "short"}) {
    TQelNetValueIp ip;
    ip.SetText("10.0.0.1");
    ip.SetText(name);
    EXPECT_EQ(AddressToStr(ip.ResolvedAddress()), "0.0.0.0") << name;
  }
}

TEST_F(ResolveTest, LooksUpTheNameExactlyAsStored) {
  TQelNetValueIp ip;
  ip.SetText(" router1 ;gw");
  EXPECT_EQ(AddressToStr(ip.ResolvedAddress()), "0.0.0.0");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], " router1 ");
}

TEST_F(ResolveTest, OtherKindsAnswerTheirAddressWithoutLookup) {
  for (const char* text : {"10.0.0.1", "10.0.0.*", "10.0.0.0/8", "10.0.0.256", "any"}) {
    TQelNetValueIp ip;
    ip.SetText(text);
    EXPECT_EQ(AddressToStr(ip.ResolvedAddress()), AddressToStr(ip.Address)) << text;
  }
  EXPECT_TRUE(asked.empty());
}

TEST_F(ResolveTest, MatchComparesAddresses) {
  static const struct {
    const char* value;
    const char* item;
    bool matches;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.5/8", "10.200.0.1", true},  // the network is masked on both sides
      {"10.0.0.0/255.0.255.0", "10.9.0.7", true},
      {"10.0.0.0/255.0.255.0", "10.9.1.7", false},
      {"10.0.0.0/0", "200.1.1.1", true},
      {"10.0.0.1-5", "10.0.0.5", true},
      {"10.0.0.1-5", "10.0.0.1", true},
      {"10.0.0.1-5", "10.0.0.6", false},
      {"10.0.0.1-5", "10.0.0.0", false},
      {"10.0.*.1", "10.0.77.1", true},
      {"10.0.0.9-3", "10.0.0.5", false},
      {"10.0.0.9-3", "10.0.0.9", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.0/8", "router1", true},
      {"10.1.2.3", "router1", true},
      {"router1", "10.1.2.3", true},
      {"router1", "router1", true},
      {"router1", "nowhere", false},
      {"any", "10.0.0.1", true},
      {"none", "7.7.7.7", false},
      {"10.0.0.256", "10.0.0.7", false},
  };
  for (const auto& c : cases) {
    TQelNetValueIp value;
    value.SetText("7.7.7.7");
    value.SetText(c.value);
    TQelNetValueIp item;
    item.SetText(c.item);
    EXPECT_EQ(value.Match(item), c.matches) << c.value << " with item " << c.item;
  }
}

TEST_F(ResolveTest, MatchRejectsWrongItemsBeforeAnyLookup) {
  static const struct {
    const char* item;  // nullptr: an item of another class
    const char* message;
  } cases[] = {
      {nullptr, "TQelNetValueIp.Match: Item is not a ip."},
      {"10.0.0.*", "TQelNetValueIp.Match: Item is not a simple ip or domain name."},
      {"10.0.0.0/8", "TQelNetValueIp.Match: Item is not a simple ip or domain name."},
      {"10.0.0.256", "TQelNetValueIp.Match: Item is not a simple ip or domain name."},
      {"any", "TQelNetValueIp.Match: Item is not a simple ip or domain name."},
      {"none", "TQelNetValueIp.Match: Item is not a simple ip or domain name."},
  };
  for (const auto& c : cases) {
    TQelNetValueIp value;
    value.SetText("router1");
    TQelNetValueIp ip_item;
    TQelNetValueRange range_item;
    TQelNetValue* item = &range_item;
    if (c.item != nullptr) {
      ip_item.SetText(c.item);
      item = &ip_item;
    }
    const std::string label = c.item != nullptr ? c.item : "(range value)";
    try {
      value.Match(*item);
      ADD_FAILURE() << "no error for item " << label;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message) << "item " << label;
    }
    EXPECT_EQ(value.Expiry, 0.0) << "item " << label;
  }
  EXPECT_TRUE(asked.empty());

  TQelNetValueIp any;
  any.SetText("any");
  TQelNetValueRange range_item;
  EXPECT_TRUE(any.Match(range_item));
}

}  // namespace
}  // namespace vandrel
