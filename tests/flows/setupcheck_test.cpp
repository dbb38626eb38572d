#include "flows/setupcheck.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "flows/simfile.h"
#include "values/errors.h"
#include "values/hostlookup.h"

namespace vandrel {
namespace {

// Names ending in ".invalid" fail; every other name answers 10.9.9.9. Counts the lookups.
class SetupCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostLookupForTesting([this](const std::string& name) -> std::string {
      ++Lookups[name];
      if (name.ends_with(".invalid")) throw ESocketError("Cannot resolve host \"" + name + "\".");
      if (name == "garbled") return "not an address";
      return "10.9.9.9";
    });
  }
  void TearDown() override { SetHostLookupForTesting(nullptr); }

  // One flow per line, as a file's [flows] section holds them.
  static void Load(TSimFlowList& flows, std::string_view lines) {
    TFlowListGuard lock(flows.Lock);
    flows.LoadFromText(lines);
  }

  std::map<std::string, int> Lookups;
};

TEST_F(SetupCheckTest, LooksHostNamesUpAndNamesTheFlowsWhoseNamesCannotBeResolved) {
  TSimFlowList flows;
  Load(flows,
       "Good,1,TCP,10.0.0.1,1,good.example,2,-60,0,0,1000\r\n"
       "Off,0,TCP,off.invalid,1,10.0.0.2,2,-60,0,0,1000\r\n"
       "Both,1,UDP,src.invalid,1,garbled,2,-60,0,0,1000\r\n"
       "Again,1,UDP,10.0.0.1,1,src.invalid,2,-60,0,0,1000\r\n");
  {
    // A name typed over an address keeps the address the value held before: that is sent.
    TFlowListGuard lock(flows.Lock);
    flows.Flows(3).DestIp.SetText("10.7.7.7");
    flows.Flows(3).DestIp.SetText("src.invalid");
  }

  std::vector<TUnresolvedHost> found;
  {
    TFlowListGuard lock(flows.Lock);
    found = ResolveHostNames(flows);
  }
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].Flow, 2);
  EXPECT_EQ(found[0].FlowName, "Both");
  EXPECT_EQ(found[0].Field, "source");
  EXPECT_EQ(found[0].HostName, "src.invalid");
  EXPECT_EQ(found[0].SentAddress, "10.0.0.1");  // a new flow's source
  EXPECT_EQ(found[0].Reason, "Cannot resolve host \"src.invalid\".");
  EXPECT_EQ(found[1].Field, "destination");
  EXPECT_EQ(found[1].HostName, "garbled");
  EXPECT_EQ(found[2].Flow, 3);
  EXPECT_EQ(found[2].SentAddress, "10.7.7.7");
  // Each name is looked up once; a disabled flow's not at all. A name that resolves now holds
  // its answer, which the records carry; one that does not keeps what it held.
  EXPECT_EQ(Lookups, (std::map<std::string, int>{
                         {"garbled", 1}, {"good.example", 1}, {"src.invalid", 1}}));
  const TSimFlowList& shown = flows;
  EXPECT_EQ(shown.Flows(0).DestIp.Address, (TQelIpBytes{10, 9, 9, 9}));
  EXPECT_GT(shown.Flows(0).DestIp.Expiry, 0.0);
  EXPECT_EQ(shown.Flows(3).DestIp.Address, (TQelIpBytes{10, 7, 7, 7}));
  EXPECT_EQ(shown.Flows(3).DestIp.Expiry, 0.0);
  EXPECT_EQ(shown.Flows(1).SourceIp.Expiry, 0.0);  // disabled: left alone

  TSetupWarningFacts facts;
  facts.Unresolved = found;
  EXPECT_EQ(SetupWarnings(flows, facts).back(),
            "flow 4 \"Again\": the destination host name \"src.invalid\" cannot be resolved; its "
            "records carry 10.7.7.7");
}

TEST_F(SetupCheckTest, WarnsAboutSetupsThatSendLittleOrNothingUseful) {
  std::string many;
  for (int i = 0; i < 31; ++i) many += "f,1,UDP,10.0.0.1,1,10.1.0.1,9,-1,0,0,99\r\n";
  const std::string thirty = many.substr(0, many.size() / 31 * 30);
  const TSimFileSections none{};
  const TSimFileSections flowsOnly{false, true};
  const std::string tooMany =
      "31 enabled flows in NetFlow v5: nfcapd and nfacctd drop a v5 packet of more than 30 "
      "records whole; NetFlow v9 and IPFIX split the records over datagrams";
  const std::string noFlow = "no enabled flow: the packets carry no flow records";
  const struct {
    const char* Label;
    std::string Lines;
    TSetupWarningFacts Facts;
    std::vector<std::string> Warnings;
  } cases[] = {
      {"a file without sections",
       "",
       {.Found = &none, .FileName = "a.vdx"},
       {"\"a.vdx\" has no [system] and no [flows] section: it runs with the fallback settings "
        "and no flows",
        noFlow}},
      {"a file with [flows] only",
       "f,1,UDP,10.0.0.1,1,10.1.0.1,9,-1,0,0,99",
       {.Found = &flowsOnly},
       {}},
      {"no file", "f,1,UDP,10.0.0.1,1,10.1.0.1,9,-1,0,0,99", {}, {}},
      {"no enabled flow", "f,0,UDP,10.0.0.1,1,10.1.0.1,9,-1,0,0,99", {}, {noFlow}},
      {"31 flows in v5", many, {}, {tooMany}},
      {"31 flows in v5, with a remedy", many, {.V5Remedy = "use v9"}, {tooMany + " (use v9)"}},
      {"31 flows in v9", many, {.NetFlowV5 = false}, {}},
      {"30 flows in v5", thirty, {}, {}},
  };
  for (const auto& c : cases) {
    TSimFlowList flows;
    Load(flows, c.Lines);
    EXPECT_EQ(SetupWarnings(flows, c.Facts), c.Warnings) << c.Label;
  }
}

// A warning quotes a name of any length elided: a megabyte of host name never reaches a terminal.
TEST_F(SetupCheckTest, WarningsElideLongNames) {
  const std::string longName(5'000'000, 'h');
  TSimFlowList flows;
  Load(flows, "f,1,UDP,10.0.0.1,1,10.1.0.1,9,-1,0,0,99");
  TSetupWarningFacts facts;
  const TSimFileSections none{};
  facts.Found = &none;
  facts.FileName = longName;
  facts.Unresolved.push_back({0, longName, "destination", longName, "10.1.0.1", "failed"});
  for (const std::string& warning : SetupWarnings(flows, facts)) {
    EXPECT_LT(warning.size(), 1000u) << warning.substr(0, 200);
    if (warning.find("cannot be resolved") != std::string::npos) {
      EXPECT_NE(warning.find("... (5000000 characters)"), std::string::npos);
    }
  }
}

// The reader says whether the file named its collector: wherever it did, the settings hold that
// name; wherever it did not, they hold the fallback collector (or, for an empty key, the empty
// name), which no run may send to.
TEST(FileCollectorTest, TheReaderSaysWhetherTheFileNamedItsCollector) {
  const struct {
    const char* Label;
    std::string Bytes;
    std::optional<std::string> Named;
  } cases[] = {
      {"named", "[system]\r\ncollector=c.example\r\n", "c.example"},
      {"the fallback's address named", "[system]\r\ncollector=10.0.0.230\r\n", "10.0.0.230"},
      {"blanks around =", "[system]\r\n collector \t= a = b \r\n", "a = b"},
      {"upper case", "[ SYSTEM ]\r\nCollector=c\r\n", "c"},
      {"byte-order mark", "\xEF\xBB\xBF[system]\r\ncollector=c\r\n", "c"},
      {"lone LF and CR", "[system]\ncollector=c\rspeed=5\n", "c"},
      {"last key wins", "[system]\r\ncollector=a\r\ncollector=b\r\n", "b"},
      {"last section wins", "[system]\r\ncollector=a\r\n[flows]\r\n[system]\r\ncollector=b\r\n",
       "b"},
      {"the last section has none", "[system]\r\ncollector=a\r\n[system]\r\nspeed=5\r\n", {}},
      {"in [flows]", "[flows]\r\ncollector=c\r\n", {}},
      {"before any section", "collector=c\r\n[system]\r\n", {}},
      {"commented out", "[system]\r\n;collector=c\r\n", {}},
      {"without =", "[system]\r\ncollector\r\n", {}},
      {"empty value", "[system]\r\ncollector=\r\n", {}},
      {"NUL before it", std::string("[system]\r\n\0collector=c\r\n", 24), {}},
      {"misspelt section", "[sytem]\r\ncollector=c\r\n", {}},
      {"empty file", "", {}},
      {"UTF-16", std::string("\xFF\xFE[\0s\0y\0s\0t\0e\0m\0]\0", 18), {}},
  };
  for (const auto& c : cases) {
    TSimSettings settings;
    TSimFlowList flows;
    TSimFileSections found;
    ReadSimulationText(c.Bytes, settings, flows, &found);
    EXPECT_EQ(found.Collector, c.Named.has_value()) << c.Label;
    if (c.Named) {
      EXPECT_EQ(settings.Collector, *c.Named) << c.Label;
    } else if (!settings.Collector.empty()) {  // an empty key reads as the empty name
      EXPECT_EQ(settings.Collector, TSimSettings{}.Collector) << c.Label;
    }
  }
}

TEST(CollectorPortTest, TakesOneTo65535) {
  for (const std::int32_t port : {1, 2055, 65535}) {
    EXPECT_EQ(CheckCollectorPort(port, "collectorport"), std::nullopt) << port;
  }
  for (const std::int32_t port : {0, -5, 65536, 75462}) {
    const auto problem = CheckCollectorPort(port, "collectorport");
    ASSERT_TRUE(problem) << port;
    EXPECT_EQ(*problem, "collectorport " + std::to_string(port) +
                            " is no UDP port: a port is 1 to 65535");
  }
}

TEST(SamplingRateTest, TakesOneTo2To32Minus1) {
  for (const std::int64_t rate : {std::int64_t{1}, std::int64_t{1000}, std::int64_t{4294967295}}) {
    EXPECT_EQ(CheckSamplingRate(rate, "samplingrate"), std::nullopt) << rate;
  }
  for (const std::int64_t rate : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4294967296},
                                  std::numeric_limits<std::int64_t>::min()}) {
    const auto problem = CheckSamplingRate(rate, "samplingrate");
    ASSERT_TRUE(problem) << rate;
    EXPECT_EQ(*problem, "samplingrate " + std::to_string(rate) +
                            " is no sampling rate: one packet in N is sampled, N from 1 to "
                            "4294967295");
  }
}

// A flow whose field prints one thing and sends another is named by number, name and field.
TEST(FlowValuesTest, NamesTheFirstEnabledFlowThatSendsOtherThanItShows) {
  const std::string good = "g,1,UDP,10.0.0.1,1,10.0.0.2,2,-1,0,0,100";
  const struct {
    const char* Label;
    std::string Lines;
    std::optional<std::string> Problem;  // a text of the message; none: no problem
  } cases[] = {
      {"good forms",
       good + "\r\nr,1,TCP,10.0.*.1-9,0-65535,10.0.0.0/8,65535,-1,0,0,0-2147483647\r\n"
              "six,1,UDP,2001:db8::1,1,2001:db8::/32,2,-1,0,0,1\r\n"
              "name,1,UDP,router1,any,localhost,none,-1,0,0,1",
       {}},
      {"address above 255", good + "\r\nb,1,UDP,192.168.5.300,1,10.0.0.2,2,-1,0,0,100",
       "flow 2 \"b\": the source address is unreadable"},
      {"three numbers", "b,1,UDP,10.0.0.1,1,1.2.3,2,-1,0,0,100",
       "flow 1 \"b\": the destination address is unreadable"},
      {"empty address", "b,1,UDP,,1,10.0.0.2,2,-1,0,0,100", "the source address is unreadable"},
      {"bad IPv6", "b,1,UDP,2001:::1,1,2001:db8::2,2,-1,0,0,100", "the source address"},
      {"port 65536", "b,1,UDP,10.0.0.1,65536,10.0.0.2,2,-1,0,0,100",
       "flow 1 \"b\": the source port 65536 goes above 65535"},
      {"port 99999", "b,1,UDP,10.0.0.1,1,10.0.0.2,99999,-1,0,0,100", "destination port 99999"},
      {"port range", "b,1,UDP,10.0.0.1,1,10.0.0.2,1-70000,-1,0,0,100", "port 1-70000"},
      {"size any", "b,1,UDP,10.0.0.1,1,10.0.0.2,2,-1,0,0,any", "flow 1 \"b\": the size \"any\""},
      {"size none", "b,1,UDP,10.0.0.1,1,10.0.0.2,2,-1,0,0,none", "the size \"none\""},
      {"disabled", "b,0,UDP,1.2.3,99999,10.0.0.2,99999,-1,0,0,any", {}},
      {"the first of two", "b,1,UDP,1.2.3,1,10.0.0.2,2,-1,0,0,100\r\nc,1,UDP,1.2.3,1,1.2.3,2,-1,0,0,1",
       "flow 1 \"b\""},
  };
  for (const auto& c : cases) {
    TSimFlowList flows;
    {
      TFlowListGuard lock(flows.Lock);
      flows.LoadFromText(c.Lines);
    }
    const std::optional<std::string> problem = CheckFlowValues(flows);
    if (!c.Problem) {
      EXPECT_EQ(problem, std::nullopt) << c.Label;
      continue;
    }
    ASSERT_TRUE(problem) << c.Label;
    EXPECT_NE(problem->find(*c.Problem), std::string::npos) << c.Label << ": " << *problem;
  }
}

// The more fields after the twelfth: each refused with the flow and the field named.
TEST(FlowValuesTest, RefusesMoreFieldsThatCannotBeSent) {
  const std::string flow = "f,1,UDP,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,";
  const std::string flow6 = "s,1,UDP,2001:db8::1,1,2001:db8::2,2,-1,0,0,100,";
  const struct {
    std::string Line;
    std::optional<std::string> Problem;  // a text of the message; none: no problem
  } cases[] = {
      {flow + ",in=4294967295,out=0,tos=255,smask=32,dmask=0,nexthop=10.0.0.254,sas=4294967295,"
              "das=1,bgpnexthop=192.0.2.1,vlan=4095,postvlan=0,mpls=1048575:7:1,direction=out,"
              "app=13:16777215,nat=1,xsrc=198.51.100.1,xdst=203.0.113.9,xsport=65535,xdport=0,"
              "fwevent=255",
       {}},
      {flow6 + ",smask=128,dmask=64,nexthop=2001:db8::fe,bgpnexthop=::1", {}},
      {flow + "4,in=4294967296", "flow 1 \"f\": the field \"in=4294967296\" is out of range"},
      {flow + ",out=-1", "the field \"out=-1\" is out of range: an interface index"},
      {flow + ",vlan=4096", "the field \"vlan=4096\" is out of range: a VLAN ID is 0 to 4095"},
      {flow + ",postvlan=5000", "\"postvlan=5000\" is out of range"},
      {flow + ",mpls=1048576", "\"mpls=1048576\" is out of range: an MPLS label"},
      {flow + ",mpls=16:8", "\"mpls=16:8\" is out of range"},
      {flow + ",mpls=16:0:2", "\"mpls=16:0:2\" is out of range"},
      {flow + ",tos=256", "\"tos=256\" is out of range: the ToS octet"},
      {flow + ",sas=4294967296", "\"sas=4294967296\" is out of range: an AS number"},
      {flow + ",xsport=65536", "\"xsport=65536\" is out of range: a port"},
      {flow + ",nat=256", "\"nat=256\" is out of range: a NAT event"},
      {flow + ",fwevent=x", "\"fwevent=x\" is out of range"},
      {flow + ",direction=up", "\"direction=up\" is out of range: a direction is in (0) or out"},
      {flow + ",app=256:1", "\"app=256:1\" is out of range: an application ID"},
      {flow + ",app=1", "\"app=1\" is out of range"},
      {flow + ",in=", "\"in=\" is out of range"},
      {flow + ",valn=5", "the field \"valn=5\" is unknown"},
      {flow + ",smask=33", "the field \"smask=33\" is out of range: an IPv4 flow's prefix length"},
      {flow + ",nexthop=2001:db8::1", "\"nexthop=2001:db8::1\" is of the other family"},
      {flow + ",nexthop=10.0.0", "\"nexthop=10.0.0\" is out of range: a next hop is one IPv4"},
      {flow + ",bgpnexthop=10.0.0.0/8", "\"bgpnexthop=10.0.0.0/8\" is out of range"},
      {flow + ",xsrc=10.0.0", "\"xsrc=10.0.0\" is out of range: a post-NAT address is one IPv4"},
      {flow + ",xsrc=2001:db8::1", "\"xsrc=2001:db8::1\" is of the other family: an IPv4 flow's "
                                  "post-NAT addresses are IPv4 addresses (NAT44)"},
      {flow6 + ",nexthop=10.0.0.1", "flow 1 \"s\": the field \"nexthop=10.0.0.1\" is of the other"},
      {flow6 + ",xdst=10.0.0.1", "\"xdst=10.0.0.1\" is of the other family: an IPv6 flow's "
                                 "post-NAT addresses are IPv6 addresses (NAT66)"},
      {flow6 + ",nat=1,xsrc=2001:db8::99,xdst=2001:db8::2,xsport=1,xdport=2", {}},
      // Enterprise elements: the bounds pass, what no record can carry is refused.
      {flow + ",e1.0=u1:0-255,e4294967295.32767=u8:18446744073709551615,e9.1=s:,e9.2=s65534:x",
       {}},
      {flow + ",e0.5=u4:1", "\"e0.5=u4:1\" cannot be sent: an enterprise element's PEN is 1 to"},
      {flow + ",e4294967296.1=u4:1", "\"e4294967296.1=u4:1\" cannot be sent: an enterprise "
                                     "element is e<PEN>.<ID>"},
      {flow + ",e9.32768=u4:1", "\"e9.32768=u4:1\" cannot be sent: an enterprise element's ID"},
      {flow + ",e9=u4:1", "\"e9=u4:1\" cannot be sent: an enterprise element is"},
      {flow + ",e9.1=u1:256", "cannot be sent: the value 256 does not fit u1's 1 octet (0 to 255)"},
      {flow + ",e9.1=u2:1-65536", "the value 65536 does not fit u2's 2 octets"},
      {flow + ",e9.1=u4:9-3", "\"e9.1=u4:9-3\" cannot be sent: a number's values are N or LO-HI"},
      {flow + ",e9.1=u9:1", "cannot be sent: the type \"u9\" is unknown"},
      {flow + ",e9.1=f4:1", "the type \"f4\" is unknown"},
      {flow + ",e9.1=s65535:x", "the type \"s65535\" is unknown"},
      {flow + ",e9.1=s0:x", "the type \"s0\" is unknown"},
      {flow + ",e9.1=u4", "cannot be sent: an enterprise element is"},
      {flow + ",e9.1=s4:abcd|abcde", "the string \"abcde\" has 5 bytes, more than the 4 of s4"},
      {flow + ",e9.1=s:" + std::string(65536, 'x'),
       "cannot be sent: a string is at most 65535 bytes: one has 65536"},
      // The first problem of a flow is named; a disabled flow is not looked at.
      {flow + ",vlan=1,vlan=9999,in=x", "\"vlan=9999\""},
      {"d,0,UDP,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,vlan=9999", {}},
  };
  for (const auto& c : cases) {
    TSimFlowList flows;
    {
      TFlowListGuard lock(flows.Lock);
      flows.LoadFromText(c.Line);
    }
    const std::optional<std::string> problem = CheckFlowValues(flows);
    if (!c.Problem) {
      EXPECT_EQ(problem, std::nullopt) << c.Line;
      continue;
    }
    ASSERT_TRUE(problem) << c.Line;
    EXPECT_NE(problem->find(*c.Problem), std::string::npos) << c.Line << ": " << *problem;
  }
}

}  // namespace
}  // namespace vandrel
