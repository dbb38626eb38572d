/*
 * Checks the conversion of an exporter's facts, held as text, into the numeric options, and back
 * again. One test converts a full set, the limits and an empty set; the other spoils one fact at a
 * time and expects a message that points at it. Both start from GoodFacts, so the refusal cases
 * depend on that setup being accepted: a fault in it would show up in their messages too.
 */
#include "flows/exporterfacts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vandrel {
namespace {

// A setup of a sampled exporter with two interfaces, every fact set.
TExporterFacts GoodFacts() {
  TExporterFacts facts;
  facts.SamplingInterval = "100";
  facts.SamplingAlgorithm = "random";
  facts.Sampler = "34+35";
  facts.NextHop = "192.0.2.1";
  // The order here is index, name, speed, description. The second entry has the highest index
  // accepted and leaves speed and description empty, which is allowed. The comma in the first
  // description is allowed too, while a name with a comma is refused.
  facts.Interfaces = {{"1", "Gi0/0", "1000000000", "Uplink, primary"},
                      {"4294967295", "Gi0/1", "", ""}};
  return facts;
}

TEST(ExporterFacts, GoodFactsBecomeTheNumbersSentAndBack) {
  TExporterOptions options;
  ASSERT_EQ(ExporterOptionsOf(GoodFacts(), options), std::nullopt);
  EXPECT_EQ(options.SamplingInterval, 100u);
  EXPECT_EQ(options.SamplingAlgorithm, 2);
  EXPECT_EQ(options.Sampler, TSamplerFields::IntervalAlgorithm);
  ASSERT_EQ(options.Interfaces.size(), 2u);
  // TInterfaceOption puts the speed before the name, unlike the facts, so the two texts come last
  // here.
  EXPECT_EQ(options.Interfaces[0], (TInterfaceOption{1, 1000000000, "Gi0/0", "Uplink, primary"}));
  EXPECT_EQ(options.Interfaces[1].Index, 4294967295u);
  // The way back must restore the exact text, including the empty speed and description of the
  // second interface.
  EXPECT_EQ(ExporterFactsOf(options), GoodFacts());

  // The limits themselves are taken.
  TExporterFacts longest;
  longest.SamplingInterval = "4294967295";
  // 65535 bytes is the longest name and description taken; the refusal cases use 65536, one more.
  longest.Interfaces = {{"7", std::string(65535, 'n'), "0", std::string(65535, 'd')}};
  EXPECT_EQ(ExporterOptionsOf(longest, options), std::nullopt);
  EXPECT_EQ(options.SamplingInterval, 4294967295u);

  // No facts: nothing to announce.
  EXPECT_EQ(ExporterOptionsOf(TExporterFacts{}, options), std::nullopt);
  EXPECT_FALSE(options.Any());
}

TEST(ExporterFacts, BadFactsAreRefusedNamingTheEntryAndField) {
  const struct {
    const char* Label;
    // Makes one edit to a fresh copy of the good facts, so a row's message can come only from that
    // edit. Clearing the interval, for example, leaves the sampler \"34+35\" behind without the
    // interval it needs.
    std::function<void(TExporterFacts&)> Change;
    const char* Problem;  // a text of the message
  } cases[] = {
      {"interval 0", [](auto& f) { f.SamplingInterval = "0"; }, "samplinginterval \"0\""},
      {"interval negative", [](auto& f) { f.SamplingInterval = "-5"; }, "samplinginterval \"-5\""},
      {"interval above 32 bits", [](auto& f) { f.SamplingInterval = "4294967296"; },
       "samplinginterval \"4294967296\" is no sampling interval"},
      {"interval text", [](auto& f) { f.SamplingInterval = "often"; }, "samplinginterval"},
      {"algorithm", [](auto& f) { f.SamplingAlgorithm = "sometimes"; },
       "samplingalgorithm \"sometimes\" is neither"},
      {"sampler", [](auto& f) { f.Sampler = "36"; }, "sampler \"36\" is none of"},
      {"sampler without interval", [](auto& f) { f.SamplingInterval.clear(); },
       "sampler without a samplinginterval"},
      {"next hop", [](auto& f) { f.NextHop = "192.0.2.300"; }, "nexthop \"192.0.2.300\""},
      {"ifIndex 0", [](auto& f) { f.Interfaces[1].Index = "0"; },
       "[interfaces] line 2 (ifIndex 0): the ifIndex is not a whole number from 1 to 4294967295"},
      {"ifIndex above 32 bits", [](auto& f) { f.Interfaces[0].Index = "4294967296"; },
       "line 1 (ifIndex 4294967296): the ifIndex"},
      {"ifIndex negative", [](auto& f) { f.Interfaces[0].Index = "-1"; },
       "(ifIndex -1): the ifIndex"},
      {"ifIndex missing", [](auto& f) { f.Interfaces[0].Index = ""; },
       "line 1 (ifIndex ): the ifIndex"},
      {"ifIndex twice", [](auto& f) { f.Interfaces[1].Index = "1"; },
       "line 2 (ifIndex 1): the ifIndex is listed twice"},
      {"name too long", [](auto& f) { f.Interfaces[1].Name = std::string(65536, 'n'); },
       "line 2 (ifIndex 4294967295): the name is 65536 bytes long"},
      {"description too long",
       [](auto& f) { f.Interfaces[0].Description = std::string(65536, 'd'); },
       "line 1 (ifIndex 1): the description is 65536 bytes long"},
      {"name with a comma", [](auto& f) { f.Interfaces[0].Name = "a,b"; }, "name holds a comma"},
      {"description with a line end", [](auto& f) { f.Interfaces[0].Description = "a\nb"; },
       "description holds a control character"},
      {"speed", [](auto& f) { f.Interfaces[0].Speed = "fast"; },
       "line 1 (ifIndex 1): the speed \"fast\""},
  };
  for (const auto& c : cases) {
    TExporterFacts facts = GoodFacts();
    c.Change(facts);
    TExporterOptions options;
    // A marker that no row's facts contain: if it is still 7 after the call, the refusal left the
    // caller's options alone.
    options.SamplingInterval = 7;
    const auto problem = ExporterOptionsOf(facts, options);
    // Must stop the test on failure, since the next line dereferences the message.
    ASSERT_TRUE(problem) << c.Label;
    EXPECT_NE(problem->find(c.Problem), std::string::npos) << c.Label << ": " << *problem;
    EXPECT_EQ(options.SamplingInterval, 7u) << c.Label << ": changed on a refusal";
  }
}

}  // namespace
}  // namespace vandrel
