#include "flows/setupcheck.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace
}  // namespace vandrel
