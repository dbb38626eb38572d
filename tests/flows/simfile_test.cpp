#include "flows/simfile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/tempdir.h"
#include "values/errors.h"
#include "values/textutil.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::FileErrorOf;
using testing::FolderEntries;
using testing::ReadBytes;
using testing::WriteBytes;

constexpr const char* kDefaultLine = "New,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000";

std::vector<std::string> Names(const TSimFlowList& list) {
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) {
    names.push_back(list.Flows(i).Name);
  }
  return names;
}

// Shows control characters of a test input in a failure message.
std::string Shown(std::string_view text) {
  std::string shown;
  for (char c : text) {
    if (c == '\r') {
      shown += "<CR>";
    } else if (c == '\n') {
      shown += "<LF>";
    } else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) {
      shown += "<" + std::to_string(static_cast<unsigned char>(c)) + ">";
    } else {
      shown += c;
    }
  }
  return shown;
}

// A list holding a mix of flows whose text forms lose nothing.
void FillMixedFlows(TSimFlowList& flows) {
  TFlowListGuard lock(flows.Lock);
  flows.LoadFromText(
      "Web,1,TCP,192.168.1.2-254,1024-65535,10.0.0.80 ;web server,443,-60,0,0,800-150000\r\n"
      "DNS,0,UDP,192.168.1.*,any,10.0.0.53,53,-5,-1,3,60-120\r\n"
      "Ping,1,ICMP,10.0.0.0/255.0.255.0,0,10.1.0.0/16,2048,2147483647,-2147483648,1,84\r\n"
      "Odd,1,47,none,none,router1,6-17,0,0,2,none\r\n"
      "Bulk,1,TCP,192.168.1.9,20,10.0.0.21,1024-65535,-600,0,1,100000-900000,70-700\r\n");
}

class SimFileTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTextFileWriteCall(nullptr); }

  // Expects WriteSimulationFile(name) to fail with message.
  void ExpectWriteError(const std::string& name, const std::string& message) {
    TSimFlowList flows;
    TFlowListGuard lock(flows.Lock);
    flows.Add(std::make_unique<TSimFlow>());
    try {
      WriteSimulationFile(name, TSimSettings{}, flows);
      ADD_FAILURE() << "writing " << name << " did not fail";
    } catch (const EFileError& e) {
      EXPECT_EQ(std::string(e.what()), message) << name;
    }
  }

  testing::TTempDir Dir{"flows-"};
  const fs::path Folder = Dir.Path();
};

TEST_F(SimFileTest, WritesTheExactLayout) {
  TSimFlowList flows;
  TFlowListGuard lock(flows.Lock);
  flows.Add(std::make_unique<TSimFlow>());
  const TSimSettings settings{"127.0.0.1", 9001, 1000, 0};
  const std::string expected = "[system]\r\ncollector=127.0.0.1\r\ncollectorport=9001\r\n"
                               "speed=1000\r\nspeedmode=0\r\n\r\n[flows]\r\n" +
                               std::string(kDefaultLine) + "\r\n\r\n";
  EXPECT_EQ(SimulationFileText(settings, flows), expected);

  const fs::path file = Folder / "one.vdx";
  WriteSimulationFile(file.string(), settings, flows);
  EXPECT_EQ(ReadBytes(file), expected);
  EXPECT_EQ(FolderEntries(Folder), std::vector<std::string>{"one.vdx"});
}

TEST_F(SimFileTest, WritesNumbersInDecimalAndTheCollectorUnchanged) {
  TSimFlowList none;
  const TSimSettings settings{" my host ", -1, -2147483648, 2147483647};
  EXPECT_EQ(SimulationFileText(settings, none),
            "[system]\r\ncollector= my host \r\ncollectorport=-1\r\nspeed=-2147483648\r\n"
            "speedmode=2147483647\r\n\r\n[flows]\r\n\r\n");
}

// The export version has a key of its own, written only when it is not NetFlow v5, so that v5
// files keep their bytes; anything but 9 or 10 reads as 5.
TEST_F(SimFileTest, TheExportVersionKeyIsWrittenOnlyWhenItIsNotFive) {
  TSimFlowList none;
  const std::string v5 = "[system]\r\ncollector=h\r\ncollectorport=1\r\nspeed=2\r\nspeedmode=3\r\n";
  const struct {
    std::int32_t version;
    std::string keys;
  } writes[] = {
      {5, ""}, {9, "version=9\r\n"}, {10, "version=10\r\n"}, {7, ""}, {-1, ""},
      {105, "version=105\r\n"}, {104, ""},
  };
  for (const auto& c : writes) {
    TSimSettings settings{"h", 1, 2, 3};
    settings.Version = c.version;
    EXPECT_EQ(SimulationFileText(settings, none), v5 + c.keys + "\r\n[flows]\r\n\r\n")
        << c.version;
  }

  const struct {
    const char* line;
    std::int32_t version;
  } reads[] = {
      {"", 5},           {"version=9", 9},  {"Version = 10", 10}, {"version=5", 5},
      {"version=11", 5}, {"version=x", 5},  {"version=", 5},      {"version=9;v9", 5},
      {"version=105", 105}, {"version=106", 5},
  };
  for (const auto& c : reads) {
    TSimSettings settings;
    TSimFlowList flows;
    ReadSimulationText("[system]\r\n"s + c.line + "\r\n", settings, flows);
    EXPECT_EQ(settings.Version, c.version) << c.line;
  }
}

// The pattern period has a key of its own too, written only when it is not 300 seconds; anything
// but a positive number reads as 300.
TEST_F(SimFileTest, ThePatternPeriodKeyIsWrittenOnlyWhenItIsNot300) {
  TSimFlowList none;
  const std::string head =
      "[system]\r\ncollector=h\r\ncollectorport=1\r\nspeed=2\r\nspeedmode=3\r\n";
  const struct {
    std::int32_t version, period;
    std::string keys;
  } writes[] = {
      {5, 300, ""},
      {5, 60, "patternperiod=60\r\n"},
      {9, 86400, "version=9\r\npatternperiod=86400\r\n"},
      {5, 1, "patternperiod=1\r\n"},
      {5, 0, ""},
      {5, -60, ""},
  };
  for (const auto& c : writes) {
    TSimSettings settings{"h", 1, 2, 3, c.version};
    settings.PatternPeriod = c.period;
    EXPECT_EQ(SimulationFileText(settings, none), head + c.keys + "\r\n[flows]\r\n\r\n")
        << c.period;
  }

  const struct {
    const char* line;
    std::int32_t period;
  } reads[] = {
      {"", 300},  {"patternperiod=60", 60}, {"PatternPeriod = 7", 7}, {"patternperiod=0", 300},
      {"patternperiod=-5", 300}, {"patternperiod=1.5", 300}, {"patternperiod=", 300},
      {"patternperiod=2147483647", 2147483647},
  };
  for (const auto& c : reads) {
    TSimSettings settings;
    TSimFlowList flows;
    ReadSimulationText("[system]\r\n"s + c.line + "\r\n", settings, flows);
    EXPECT_EQ(settings.PatternPeriod, c.period) << c.line;
  }
}

// sFlow's sampling rate: written only when it is not 1000, after the other keys; any 64-bit
// number reads as it is (the front ends refuse those that are no rate), other text as 1000.
TEST_F(SimFileTest, TheSamplingRateKeyIsWrittenOnlyWhenItIsNot1000) {
  TSimFlowList none;
  const std::string head =
      "[system]\r\ncollector=h\r\ncollectorport=1\r\nspeed=2\r\nspeedmode=3\r\n";
  const struct {
    std::int32_t version;
    std::int64_t rate;
    std::string keys;
  } writes[] = {
      {5, 1000, ""},
      {105, 1000, "version=105\r\n"},
      {105, 512, "version=105\r\nsamplingrate=512\r\n"},
      {5, 1, "samplingrate=1\r\n"},
      {105, 4294967295, "version=105\r\nsamplingrate=4294967295\r\n"},
      {105, 0, "version=105\r\nsamplingrate=0\r\n"},
      {105, -7, "version=105\r\nsamplingrate=-7\r\n"},
      {105, 4294967296, "version=105\r\nsamplingrate=4294967296\r\n"},
  };
  for (const auto& c : writes) {
    TSimSettings settings{"h", 1, 2, 3, c.version};
    settings.PatternPeriod = 300;
    settings.SamplingRate = c.rate;
    EXPECT_EQ(SimulationFileText(settings, none), head + c.keys + "\r\n[flows]\r\n\r\n")
        << c.rate;
  }
  TSimSettings both{"h", 1, 2, 3, 105};
  both.PatternPeriod = 60;
  both.SamplingRate = 64;
  EXPECT_EQ(SimulationFileText(both, none),
            head + "version=105\r\npatternperiod=60\r\nsamplingrate=64\r\n\r\n[flows]\r\n\r\n");

  const struct {
    const char* line;
    std::int64_t rate;
  } reads[] = {
      {"", 1000},
      {"samplingrate=64", 64},
      {"SamplingRate = 7", 7},
      {"samplingrate=+9", 9},
      {"samplingrate=4294967295", 4294967295},
      {"samplingrate=4294967296", 4294967296},
      {"samplingrate=0", 0},
      {"samplingrate=-5", -5},
      {"samplingrate=99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"samplingrate=-99999999999999999999999", std::numeric_limits<std::int64_t>::min()},
      {"samplingrate=1.5", 1000},
      {"samplingrate=x", 1000},
      {"samplingrate=", 1000},
      {"samplingrate=-", 1000},
      {"samplingrate=0x10", 1000},
  };
  for (const auto& c : reads) {
    TSimSettings settings;
    TSimFlowList flows;
    ReadSimulationText("[system]\r\n"s + c.line + "\r\n", settings, flows);
    EXPECT_EQ(settings.SamplingRate, c.rate) << c.line;
  }

  // What a file holds, in range or not, saves back as it was.
  for (const char* key : {"samplingrate=64\r\n", "samplingrate=0\r\n",
                          "samplingrate=-5\r\n", "samplingrate=4294967296\r\n"}) {
    const std::string text = head + "version=105\r\n" + key + "\r\n[flows]\r\n\r\n";
    TSimSettings settings;
    TSimFlowList flows;
    ReadSimulationText(text, settings, flows);
    EXPECT_EQ(SimulationFileText(settings, flows), text) << key;
  }
}

TEST_F(SimFileTest, RoundTripGivesTheSameBytes) {
  TSimFlowList flows;
  FillMixedFlows(flows);
  TSimSettings settings{"collector.example", 2055, -3, 2, 10};
  settings.PatternPeriod = 45;
  settings.SamplingRate = 4096;
  const fs::path first = Folder / "first.vdx";
  const fs::path second = Folder / "second.vdx";
  WriteSimulationFile(first.string(), settings, flows);

  TSimSettings read{"x", 1, 2, 3};
  TSimFlowList readFlows;
  ReadSimulationFile(first.string(), read, readFlows);
  EXPECT_EQ(read.Collector, "collector.example");
  EXPECT_EQ(read.CollectorPort, 2055);
  EXPECT_EQ(read.Speed, -3);
  EXPECT_EQ(read.SpeedMode, 2);
  EXPECT_EQ(read.Version, 10);
  EXPECT_EQ(read.PatternPeriod, 45);
  EXPECT_EQ(read.SamplingRate, 4096);
  EXPECT_EQ(readFlows.SaveToText(), flows.SaveToText());

  WriteSimulationFile(second.string(), read, readFlows);
  EXPECT_EQ(ReadBytes(second), ReadBytes(first));
}

// The exporter's facts go into [exporter] and [interfaces] between [system] and [flows], each
// section only when it holds something, and come back from the file as they were written.
TEST_F(SimFileTest, ExporterFactsAreWrittenOnlyWhenSetAndRoundTrip) {
  TSimFlowList flows;
  {
    TFlowListGuard lock(flows.Lock);
    flows.Add(std::make_unique<TSimFlow>());
  }
  const std::string head =
      "[system]\r\ncollector=127.0.0.1\r\ncollectorport=9001\r\nspeed=1000\r\nspeedmode=0\r\n"
      "version=9\r\n\r\n";
  const std::string tail = "[flows]\r\n" + std::string(kDefaultLine) + "\r\n\r\n";
  TExporterFacts full;
  full.SamplingInterval = "100";
  full.SamplingAlgorithm = "random";
  full.Sampler = "table";
  full.NextHop = "2001:db8::1";
  full.Interfaces = {{"3", "Gi0/3", "1000000000", "Uplink, to AS 64500"}, {"9", "", "", ""}};
  TExporterFacts sampled;
  sampled.SamplingInterval = "512";
  TExporterFacts tableOnly;
  tableOnly.Interfaces = {{"1", "eth0", "", "LAN"}};
  const struct {
    const char* Label;
    TExporterFacts Facts;
    std::string Sections;  // what comes between [system] and [flows]
  } cases[] = {
      {"none", {}, ""},
      {"every fact", full,
       "[exporter]\r\nsamplinginterval=100\r\nsamplingalgorithm=random\r\nsampler=table\r\n"
       "nexthop=2001:db8::1\r\n\r\n[interfaces]\r\n3=Gi0/3,1000000000,Uplink, to AS 64500\r\n"
       "9=,,\r\n\r\n"},
      {"interval alone", sampled, "[exporter]\r\nsamplinginterval=512\r\n\r\n"},
      {"interfaces alone", tableOnly, "[interfaces]\r\n1=eth0,,LAN\r\n\r\n"},
  };
  for (const auto& c : cases) {
    TSimSettings settings{"127.0.0.1", 9001, 1000, 0, 9};
    settings.Exporter = c.Facts;
    const std::string text = SimulationFileText(settings, flows);
    EXPECT_EQ(Shown(text), Shown(head + c.Sections + tail)) << c.Label;

    TSimSettings read;
    TSimFlowList readFlows;
    TSimFileSections found;
    ReadSimulationText(text, read, readFlows, &found);
    EXPECT_EQ(read.Exporter, c.Facts) << c.Label;
    EXPECT_TRUE(found.System && found.Flows) << c.Label;
    EXPECT_EQ(readFlows.SaveToText(), flows.SaveToText()) << c.Label;
    EXPECT_EQ(SimulationFileText(read, readFlows), text) << c.Label;
  }
}

// The interface lines as a hand-written file may hold them: blanks around the parts, a
// description with commas, parts left out. The rest of the file reads as without the sections,
// as a reader that knows only [system] and [flows] reads it.
TEST_F(SimFileTest, InterfaceLinesAndTheOtherSectionsReadAsWritten) {
  const std::string system = "[system]\r\ncollector=10.1.1.1\r\nsamplingrate=64\r\n";
  const std::string flowSection = "[flows]\r\n" + std::string(kDefaultLine) + "\r\n";
  const std::string facts =
      "[Exporter]\r\n SamplingInterval = 64 \r\nsamplinginterval=128\r\n"
      "[interfaces]\r\n; a comment\r\n 7 = Gi0/7 , 10000 , Core, north, rack 4 \r\n"
      "8=Gi0/8\r\n9\r\n";
  TSimSettings plain;
  TSimFlowList plainFlows;
  ReadSimulationText(system + flowSection, plain, plainFlows);
  for (const std::string& text : {system + facts + flowSection, system + flowSection + facts}) {
    TSimSettings read;
    TSimFlowList readFlows;
    ReadSimulationText(text, read, readFlows);
    EXPECT_EQ(read.Exporter.SamplingInterval, "128") << Shown(text);  // the last key counts
    const std::vector<TInterfaceEntry> expected = {
        {"7", "Gi0/7", "10000", "Core, north, rack 4"}, {"8", "Gi0/8", "", ""}, {"9", "", "", ""}};
    EXPECT_EQ(read.Exporter.Interfaces, expected) << Shown(text);
    read.Exporter = {};
    EXPECT_EQ(SimulationFileText(read, readFlows), SimulationFileText(plain, plainFlows));
  }
}

TEST_F(SimFileTest, EveryExampleReadsAndWritesBackByteIdentical) {
  const fs::path examples = VANDREL_EXAMPLES_DIR;
  for (const char* name : {"lab.vdx", "subnet-sweep.vdx", "many-flows.vdx", "edge-router.vdx",
                           "ipv6.vdx", "nat-firewall.vdx", "mpls-core.vdx", "vendor-enterprise.vdx"}) {
    const fs::path example = examples / name;
    const std::string original = ReadBytes(example);
    ASSERT_FALSE(original.empty()) << example;

    TSimSettings settings;
    TSimFlowList flows;
    ReadSimulationFile(example.string(), settings, flows);
    EXPECT_EQ(settings.Collector, "127.0.0.1") << name;
    EXPECT_EQ(settings.CollectorPort, 9001) << name;
    int enabled = 0;
    for (int i = 0; i < flows.Count(); ++i) {
      enabled += std::as_const(flows).Flows(i).Enabled ? 1 : 0;
    }
    // A NetFlow v5 packet holds at most 30 records.
    EXPECT_GT(enabled, 0) << name;
    EXPECT_LE(enabled, 30) << name;

    const fs::path copy = Folder / name;
    WriteSimulationFile(copy.string(), settings, flows);
    EXPECT_EQ(ReadBytes(copy), original) << name;
  }
}

TEST_F(SimFileTest, TextFormsLoseWhatTheReadingRulesDrop) {
  TSimFlowList flows;
  TFlowListGuard lock(flows.Lock);
  flows.LoadFromText(" lead,1\r\na = b,1\r\n  ;hidden,1\r\ntrail  ,1\r\n");
  const TSimSettings settings{"  host\t", 1, 2, 3};
  TSimSettings read;
  TSimFlowList readFlows;
  ReadSimulationText(SimulationFileText(settings, flows), read, readFlows);
  EXPECT_EQ(read.Collector, "host");
  // Names lose their leading blanks, the blanks around the first "=" go, and a name that
  // begins with ";" reads as a comment line.
  EXPECT_EQ(Names(readFlows), (std::vector<std::string>{"lead", "a=b", "trail  "}));
}

struct ReadCase {
  const char* label;
  std::string text;
  std::string collector;
  std::int32_t port;
  std::int32_t speed;
  std::int32_t mode;
  std::vector<std::string> flows;
};

TEST_F(SimFileTest, ReadingRules) {
  const std::string kFallback = "10.0.0.230";
  const ReadCase cases[] = {
      {"zero bytes", "", kFallback, 2048, 1000, 0, {}},
      {"written layout",
       "[system]\r\ncollector=h\r\ncollectorport=9001\r\nspeed=5\r\nspeedmode=1\r\n\r\n[flows]\r\n"
       "a\r\nb\r\n\r\n",
       "h", 9001, 5, 1, {"a", "b"}},
      {"empty [flows]", "[system]\r\ncollector=h\r\n[flows]\r\n", "h", 2048, 1000, 0, {}},
      {"no [flows]", "[system]\r\ncollector=h\r\n", "h", 2048, 1000, 0, {}},
      {"no [system]", "[flows]\r\na\r\n", kFallback, 2048, 1000, 0, {"a"}},
      {"port not a number", "[system]\r\ncollectorport=abc", kFallback, 2048, 1000, 0, {}},
      {"port empty", "[system]\r\ncollectorport=", kFallback, 2048, 1000, 0, {}},
      {"port hex with blanks", "[system]\r\ncollectorport = 0x2329", kFallback, 9001, 1000, 0, {}},
      {"port unchecked", "[system]\r\ncollectorport=99999", kFallback, 99999, 1000, 0, {}},
      {"port with trailing letter", "[system]\r\ncollectorport=90a", kFallback, 2048, 1000, 0, {}},
      {"speed above 32 bits", "[system]\r\nspeed=2147483648", kFallback, 2048, 1000, 0, {}},
      {"speedmode 7", "[system]\r\nspeedmode=7", kFallback, 2048, 1000, 7, {}},
      {"speedmode -1", "[system]\r\nspeedmode=-1", kFallback, 2048, 1000, -1, {}},
      {"collector empty", "[system]\r\ncollector=", "", 2048, 1000, 0, {}},
      {"collector without =", "[system]\r\ncollector\r\n", kFallback, 2048, 1000, 0, {}},
      {"value holds =", "[system]\r\ncollector=a=b", "a=b", 2048, 1000, 0, {}},
      {"blanks only around first =", "[system]\r\ncollector \t= a = b ", "a = b", 2048, 1000, 0,
       {}},
      {"last key wins", "[system]\r\ncollector=a\r\nspeed=3\r\ncollector=b", "b", 2048, 3, 0, {}},
      {"two [system]: last only, not merged",
       "[system]\r\ncollector=a\r\nspeed=5\r\n[flows]\r\nf\r\n[system]\r\ncollector=b\r\n", "b",
       2048, 1000, 0, {"f"}},
      {"two [flows]: last only", "[flows]\r\na\r\nb\r\n[system]\r\n[flows]\r\nc\r\n", kFallback,
       2048, 1000, 0, {"c"}},
      {"other order and letter case",
       "[FLOWS]\r\nx\r\n[System]\r\nCOLLECTOR=h\r\nSpeed=7\r\nSpeedMode=2\r\nCollectorPort=1",
       "h", 1, 7, 2, {"x"}},
      {"header with a comment is no header",
       "[system]\r\nspeed=4\r\n[flows] ;all flows\r\na\r\nb\r\n", kFallback, 2048, 4, 0, {}},
      {"header with a comment, then a real one",
       "[flows] ;all flows\r\na\r\n[flows]\r\nb\r\n", kFallback, 2048, 1000, 0, {"b"}},
      // A UTF-8 byte-order mark at the start is skipped.
      {"byte-order mark",
       "\xEF\xBB\xBF[system]\r\ncollector=h\r\ncollectorport=9001\r\nspeed=5\r\n[flows]\r\na\r\n",
       "h", 9001, 5, 0, {"a"}},
      {"byte-order mark before a blank line", "\xEF\xBB\xBF\r\n[system]\r\ncollector=h\r\n", "h",
       2048, 1000, 0, {}},
      {"NUL ends the text", "[system]\r\ncollector=h\0\r\nspeed=5\r\n[flows]\r\na"s, "h", 2048,
       1000, 0, {}},
      {"lone LF and lone CR", "[system]\ncollector=h\rspeed=5\n\r[flows]\ra\nb", "h", 2048, 5, 0,
       {"a", "b"}},
      {"blank, comment and padded lines",
       "  [system]  \r\n\r\n ; collector=x\r\n\t collector = h \t\r\n;speed=1\r\n[flows]\r\n"
       "\r\n ;hidden\r\n  a , 1 \r\n",
       "h", 2048, 1000, 0, {"a "}},
      {"lines before the first section", "collector=x\r\nflow\r\n[system]\r\n[flows]\r\n",
       kFallback, 2048, 1000, 0, {}},
      {"section name trimmed", "[ \tsystem ]\r\ncollector=h\r\n[\tflows\t]\r\na", "h", 2048, 1000,
       0, {"a"}},
      {"empty section name", "[system]\r\nspeed=5\r\n[]\r\ncollector=h\r\n", kFallback, 2048, 5,
       0, {}},
      {"'[' alone or unclosed is no header", "[system]\r\n[\r\n[flows\r\ncollector=h\r\n", "h",
       2048, 1000, 0, {}},
      {"flow lines with =", "[flows]\r\na = b,1\r\n=x\r\n", kFallback, 2048, 1000, 0,
       {"a=b", "=x"}},
      {"a header as the last line", "[flows]\r\na\r\n[system]\r\ncollector=h\r\n[flows]", "h",
       2048, 1000, 0, {}},
      {"a header after a lone CR, then lone LFs", "[system]\rcollector=h\n[flows]\n\na\rb", "h",
       2048, 1000, 0, {"a", "b"}},
  };
  for (const auto& c : cases) {
    TSimSettings settings{"before", 1, 2, 3};
    TSimFlowList flows;
    TFlowListGuard lock(flows.Lock);
    flows.LoadFromText("old\r\n");
    ReadSimulationText(c.text, settings, flows);
    const std::string label = std::string(c.label) + ": '" + Shown(c.text) + "'";
    EXPECT_EQ(settings.Collector, c.collector) << label;
    EXPECT_EQ(settings.CollectorPort, c.port) << label;
    EXPECT_EQ(settings.Speed, c.speed) << label;
    EXPECT_EQ(settings.SpeedMode, c.mode) << label;
    EXPECT_EQ(Names(flows), c.flows) << label;
  }
}

// The reader tells which sections it found, so that a caller can tell a setup from any text.
TEST_F(SimFileTest, TellsWhichSectionsTheTextHolds) {
  const struct {
    const char* Text;
    bool System;
    bool Flows;
  } cases[] = {
      {"", false, false},
      {"[sytem]\r\ncollector=h\r\n[flow]\r\na\r\n", false, false},
      {"\xEF\xBB\xBF[System]\r\n", true, false},
      {"[flows]\r\n", false, true},
      {"[flows]\r\n[ system ]\r\n", true, true},
  };
  for (const auto& c : cases) {
    TSimSettings settings;
    TSimFlowList flows;
    TSimFileSections found{true, true};
    ReadSimulationText(c.Text, settings, flows, &found);
    EXPECT_EQ(found.System, c.System) << Shown(c.Text);
    EXPECT_EQ(found.Flows, c.Flows) << Shown(c.Text);
  }
  const fs::path file = Folder / "flows-only.vdx";
  WriteBytes(file, "[flows]\r\n");
  TSimSettings settings;
  TSimFlowList flows;
  TSimFileSections found;
  ReadSimulationFile(file.string(), settings, flows, &found);
  EXPECT_FALSE(found.System);
  EXPECT_TRUE(found.Flows);
}

TEST_F(SimFileTest, FlowLinesAreReadAfterTrimming) {
  TSimSettings settings;
  TSimFlowList flows;
  ReadSimulationText("[flows]\r\n  Web ,1,tcp,10.0.0.1 ;Gw,1000,10.0.0.2,80,-60,0,0,1000\t\r\n",
                     settings, flows);
  ASSERT_EQ(flows.Count(), 1);
  EXPECT_EQ(std::as_const(flows).Flows(0).SaveToString(),
            "Web ,1,TCP,10.0.0.1 ;gw,1000,10.0.0.2,80,-60,0,0,1000");
}

TEST_F(SimFileTest, NothingToReadGivesFallbacksAndNoFlows) {
  const fs::path regular = Folder / "regular.vdx";
  WriteBytes(regular, "x");
  fs::create_directory(Folder / "sub");
  const std::string names[] = {
      "",
      (Folder / "missing.vdx").string(),
      (Folder / "missing" / "x.vdx").string(),
      (Folder / "sub").string(),
      (regular / "under-a-file.vdx").string(),
  };
  for (const auto& name : names) {
    TSimSettings settings{"before", 1, 2, 3};
    TSimFlowList flows;
    TFlowListGuard lock(flows.Lock);
    flows.LoadFromText("a\r\nb\r\n");
    ReadSimulationFile(name, settings, flows);
    EXPECT_EQ(settings.Collector, "10.0.0.230") << "'" << name << "'";
    EXPECT_EQ(settings.CollectorPort, 2048) << name;
    EXPECT_EQ(settings.Speed, 1000) << name;
    EXPECT_EQ(settings.SpeedMode, 0) << name;
    EXPECT_EQ(flows.Count(), 0) << name;
  }
}

TEST_F(SimFileTest, AFileThatCannotBeReadChangesNothing) {
  // A symbolic link to itself cannot be opened, not even by root; /proc/self/mem opens but
  // fails on reading its first byte.
  const fs::path loop = Folder / "loop.vdx";
  fs::create_symlink(loop, loop);
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {loop.string(), "Cannot open file \"" + loop.string() + "\". " + SysErrorMessage(ELOOP)},
      {"/proc/self/mem", "Cannot open file \"/proc/self/mem\". " + SysErrorMessage(EIO)},
  };
  for (const auto& c : cases) {
    TSimSettings settings{"before", 1, 2, 3};
    TSimFlowList flows;
    TFlowListGuard lock(flows.Lock);
    flows.LoadFromText("a\r\n");
    try {
      ReadSimulationFile(c.name, settings, flows);
      ADD_FAILURE() << "reading " << c.name << " did not fail";
    } catch (const EFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(settings.Collector, "before") << c.name;
    EXPECT_EQ(settings.CollectorPort, 1) << c.name;
    EXPECT_EQ(settings.Speed, 2) << c.name;
    EXPECT_EQ(settings.SpeedMode, 3) << c.name;
    EXPECT_EQ(Names(flows), std::vector<std::string>{"a"}) << c.name;
  }
}

// A setup file holds at most MaxSimulationFileBytes: a larger one is refused before it is read
// (a sparse file of 100 GB once ended the program for want of memory), and so is a stream that
// goes on past the limit.
TEST_F(SimFileTest, AFileOverTheLimitIsRefusedAndChangesNothing) {
  const std::string tooLarge = SysErrorMessage(EFBIG);
  const struct {
    const char* Label;
    std::uintmax_t Size;
    bool Refused;
  } cases[] = {
      {"one byte over the limit", MaxSimulationFileBytes + 1, true},
      {"100 GB", 100ull << 30, true},
      // All NULs, which end the text at once: the fallbacks.
      {"exactly the limit", MaxSimulationFileBytes, false},
  };
  for (const auto& c : cases) {
    const fs::path file = Folder / "sparse.vdx";
    WriteBytes(file, "");
    std::error_code error;
    fs::resize_file(file, c.Size, error);
    ASSERT_FALSE(error) << c.Label << ": " << error.message();
    TSimSettings settings{"before", 1, 2, 3};
    TSimFlowList flows;
    {
      TFlowListGuard lock(flows.Lock);
      flows.LoadFromText("a\r\n");
    }
    const std::string message =
        FileErrorOf([&] { ReadSimulationFile(file.string(), settings, flows); });
    if (c.Refused) {
      EXPECT_EQ(message, "Cannot open file \"" + file.string() + "\". " + tooLarge) << c.Label;
      EXPECT_EQ(settings.Collector, "before") << c.Label;
      EXPECT_EQ(Names(flows), std::vector<std::string>{"a"}) << c.Label;
    } else {
      EXPECT_EQ(message, "no error") << c.Label;
      EXPECT_EQ(settings.Collector, "10.0.0.230") << c.Label;
      EXPECT_EQ(flows.Count(), 0) << c.Label;
    }
  }

  // A pipe has no size to refuse it by: it is read up to the limit and no further.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::thread writer([fd = pipeFds[1]] {
    const std::string chunk(1 << 20, 'x');
    std::uint64_t left = MaxSimulationFileBytes + 1;
    while (left > 0) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      const ssize_t n = ::write(fd, chunk.data(), size);
      if (n <= 0) break;
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  });
  TSimSettings settings{"before", 1, 2, 3};
  TSimFlowList flows;
  const std::string message = FileErrorOf(
      [&] { ReadSimulationDescriptor(pipeFds[0], (Folder / "pipe").string(), settings, flows); });
  writer.join();
  ::close(pipeFds[0]);
  EXPECT_EQ(message, "Cannot open file \"" + (Folder / "pipe").string() + "\". " + tooLarge);
  EXPECT_EQ(settings.Collector, "before");
}

// A descriptor may be no file of the name it is read under: its messages quote the name as the
// caller gives it ("standard input", a name as typed), elided when long.
TEST_F(SimFileTest, AFailingDescriptorIsNamedAsTheCallerNamesIt) {
  const std::string longName = std::string(5'000, 'n') + ".vdx";
  const struct {
    std::string Name;
    std::string Shown;
  } cases[] = {
      {"standard input", "standard input"},
      {"setup.vdx", "setup.vdx"},
      {longName, ElideText(longName, QuotedTextChars)},
  };
  for (const auto& c : cases) {
    // A folder opens, but fails the first read.
    const int fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TSimSettings settings{"before", 1, 2, 3};
    TSimFlowList flows;
    const std::string message =
        FileErrorOf([&] { ReadSimulationDescriptor(fd, c.Name, settings, flows); });
    ::close(fd);
    EXPECT_EQ(message, "Cannot open file \"" + c.Shown + "\". " + SysErrorMessage(EISDIR))
        << c.Shown;
    EXPECT_EQ(settings.Collector, "before") << c.Shown;
  }
}

TEST_F(SimFileTest, ReplacesTheFlowsOnlyWhileHoldingLock) {
  TSimFlowList flows;
  {
    TFlowListGuard lock(flows.Lock);
    flows.LoadFromText("old\r\n");
  }
  std::atomic<bool> done{false};
  std::unique_lock held(flows.Lock);
  std::thread reader([&] {
    TSimSettings settings;
    ReadSimulationText("[flows]\r\nnew\r\n", settings, flows);
    done = true;
  });
  // The read must wait for Lock: after a while it has still not finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  EXPECT_EQ(std::as_const(flows).Flows(0).Name, "old");
  held.unlock();
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(Names(flows), std::vector<std::string>{"new"});
}

TEST_F(SimFileTest, ReplacingAFileKeepsItsPermissionsAndLinks) {
  TSimFlowList flows;
  TFlowListGuard lock(flows.Lock);
  flows.Add(std::make_unique<TSimFlow>());
  const TSimSettings settings{"127.0.0.1", 9001, 1000, 0};

  const fs::path file = Folder / "kept.vdx";
  WriteBytes(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  WriteSimulationFile(file.string(), settings, flows);
  EXPECT_EQ(ReadBytes(file), SimulationFileText(settings, flows));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const fs::path link = Folder / "link.vdx";
  const fs::path real = Folder / "real.vdx";
  WriteBytes(real, "old");
  fs::create_symlink(real, link);
  WriteSimulationFile(link.string(), settings, flows);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadBytes(real), SimulationFileText(settings, flows));

  EXPECT_EQ(FolderEntries(Folder), (std::vector<std::string>{"kept.vdx", "link.vdx", "real.vdx"}));
}

TEST_F(SimFileTest, AFileThatCannotBeCreatedIsReportedWithItsFullPath) {
  const fs::path regular = Folder / "regular";
  WriteBytes(regular, "keep");
  const fs::path directory = Folder / "directory.vdx";
  fs::create_directory(directory);
  WriteBytes(directory / "inside", "keep");

  ExpectWriteError((Folder / "missing" / "x.vdx").string(),
                   "Cannot create file \"" + (Folder / "missing" / "x.vdx").string() + "\". " +
                       SysErrorMessage(ENOENT));
  ExpectWriteError((regular / "x.vdx").string(), "Cannot create file \"" +
                                                     (regular / "x.vdx").string() + "\". " +
                                                     SysErrorMessage(ENOTDIR));
  ExpectWriteError(directory.string(), "Cannot create file \"" + directory.string() + "\". " +
                                           SysErrorMessage(EISDIR));
  ExpectWriteError("", "Cannot create file \"\". " + SysErrorMessage(ENOENT));
  // A relative name is shown with the working folder in front, "." and ".." steps resolved.
  const std::string relative = "no-such-folder-for-flows-tests/./x/../x.vdx";
  ExpectWriteError(relative, "Cannot create file \"" +
                                 (fs::current_path() / "no-such-folder-for-flows-tests/x.vdx")
                                     .string() +
                                 "\". " + SysErrorMessage(ENOENT));

  // A pipe is no regular file: it is opened in place, and one without a reader fails at once.
  const fs::path pipe = Folder / "pipe.vdx";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ExpectWriteError(pipe.string(),
                   "Cannot create file \"" + pipe.string() + "\". " + SysErrorMessage(ENXIO));
  EXPECT_TRUE(fs::is_fifo(pipe));

  EXPECT_EQ(ReadBytes(regular), "keep");
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_EQ(ReadBytes(directory / "inside"), "keep");
  EXPECT_EQ(FolderEntries(Folder),
            (std::vector<std::string>{"directory.vdx", "pipe.vdx", "regular"}));
}

// Acts out a disk that fills up: the first bytes go, then ENOSPC.
std::atomic<long> gBytesLeft{0};
long FullDiskWrite(int fd, const void* data, std::size_t size) {
  const long left = gBytesLeft.load();
  if (left <= 0) {
    errno = ENOSPC;
    return -1;
  }
  const auto n = static_cast<long>(std::min<std::size_t>(size, static_cast<std::size_t>(left)));
  gBytesLeft -= n;
  return ::write(fd, data, static_cast<std::size_t>(n));
}
long NoProgressWrite(int, const void*, std::size_t) { return 0; }
long ByteByByteWrite(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, std::min<std::size_t>(size, 3));
}

TEST_F(SimFileTest, AWriteThatFallsShortLeavesTheOldFileExactlyAsItWas) {
  TSimFlowList flows;
  FillMixedFlows(flows);
  const TSimSettings settings{"127.0.0.1", 9001, 1000, 0};
  const fs::path file = Folder / "setup.vdx";
  const std::string old = "[system]\r\ncollector=old\r\n\r\n[flows]\r\nkeep me\r\n\r\n";

  struct {
    const char* label;
    TTextFileWriteCall call;
    long bytes;
  } cases[] = {{"disk full after 20 bytes", &FullDiskWrite, 20},
               {"disk full at once", &FullDiskWrite, 0},
               {"write makes no progress", &NoProgressWrite, 0}};
  for (const auto& c : cases) {
    WriteBytes(file, old);
    gBytesLeft = c.bytes;
    SetTextFileWriteCall(c.call);
    try {
      WriteSimulationFile(file.string(), settings, flows);
      ADD_FAILURE() << c.label << ": the write did not fail";
    } catch (const EFileError& e) {
      EXPECT_EQ(std::string(e.what()), "Stream write error") << c.label;
    }
    EXPECT_EQ(ReadBytes(file), old) << c.label;
    EXPECT_EQ(FolderEntries(Folder), std::vector<std::string>{"setup.vdx"}) << c.label;
  }

  // Short writes are no failure: the writer goes on with the rest.
  SetTextFileWriteCall(&ByteByByteWrite);
  WriteSimulationFile(file.string(), settings, flows);
  SetTextFileWriteCall(nullptr);
  EXPECT_EQ(ReadBytes(file), SimulationFileText(settings, flows));
  EXPECT_EQ(FolderEntries(Folder), std::vector<std::string>{"setup.vdx"});
}

constexpr uid_t kNobody = 65534;

// FileErrorOf(Action) in the hands of a user to whom permissions apply: root, who may write and
// read anything, runs it in a child process that has become the user "nobody" first, a member
// of Groups besides its own.
std::string FileErrorWithoutRoot(const std::function<void()>& Action,
                                 const std::vector<gid_t>& Groups = {}) {
  if (::geteuid() != 0) return FileErrorOf(Action);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string answer;
    if (::setgroups(Groups.size(), Groups.data()) != 0 || ::setgid(kNobody) != 0 ||
        ::setuid(kNobody) != 0) {
      answer = "cannot become nobody: " + SysErrorMessage(errno);
    } else {
      answer = FileErrorOf(Action);
    }
    [[maybe_unused]] const auto written = ::write(pipeFds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

TEST_F(SimFileTest, AFolderOrFileWithoutPermissionKeepsEverythingAsItWas) {
  const std::string old = "[system]\r\ncollector=old\r\n\r\n[flows]\r\nkeep me\r\n\r\n";
  const fs::path locked = Folder / "locked";
  fs::create_directory(locked);
  const fs::path inLocked = locked / "setup.vdx";
  WriteBytes(inLocked, old);
  const fs::path readOnly = locked / "readonly.vdx";
  WriteBytes(readOnly, old);
  const fs::path unreadable = Folder / "unreadable.vdx";
  WriteBytes(unreadable, old);
  // The file itself may be written and the folder passed through; only the folder is closed.
  ASSERT_EQ(::chmod(inLocked.c_str(), 0666), 0);
  // Nobody may write readonly.vdx, its owner neither: a package's build runs the tests as the
  // user who owns the files.
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  ASSERT_EQ(::chmod(Folder.c_str(), 0755), 0);

  TSimFlowList flows;
  FillMixedFlows(flows);
  const std::string saveError =
      FileErrorWithoutRoot([&] { WriteSimulationFile(readOnly.string(), TSimSettings{}, flows); });
  // A file that may be written but not replaced is written in place.
  const std::string inPlaceError =
      FileErrorWithoutRoot([&] { WriteSimulationFile(inLocked.string(), TSimSettings{}, flows); });
  const std::string openError = FileErrorWithoutRoot([&] {
    TSimSettings settings;
    TSimFlowList read;
    ReadSimulationFile(unreadable.string(), settings, read);
  });
  ::chmod(locked.c_str(), 0755);  // for TearDown

  EXPECT_EQ(saveError,
            "Cannot create file \"" + readOnly.string() + "\". " + SysErrorMessage(EACCES));
  EXPECT_EQ(ReadBytes(readOnly), old);
  EXPECT_EQ(inPlaceError, "no error");
  EXPECT_EQ(ReadBytes(inLocked), SimulationFileText(TSimSettings{}, flows));
  EXPECT_EQ(FolderEntries(locked), (std::vector<std::string>{"readonly.vdx", "setup.vdx"}));
  EXPECT_EQ(openError,
            "Cannot open file \"" + unreadable.string() + "\". " + SysErrorMessage(EACCES));
}

// An inode number: the same after a save in place, another after a replacement.
ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(SimFileTest, ASaveKeepsOtherLinksAndExtendedAttributes) {
  TSimFlowList flows;
  FillMixedFlows(flows);
  const std::string text = SimulationFileText(TSimSettings{}, flows);

  // Both names keep naming one file, which holds the new text.
  const fs::path file = Folder / "linked.vdx";
  const fs::path other = Folder / "other-name.vdx";
  WriteBytes(file, "old and longer than nothing");
  fs::create_hard_link(file, other);
  WriteSimulationFile(file.string(), TSimSettings{}, flows);
  EXPECT_EQ(ReadBytes(file), text);
  EXPECT_EQ(ReadBytes(other), text);
  EXPECT_EQ(fs::hard_link_count(file), 2u);
  // A longer old text is cut to the new one's length.
  WriteBytes(file, text + text);
  WriteSimulationFile(other.string(), TSimSettings{}, flows);
  EXPECT_EQ(ReadBytes(file), text);

  const fs::path tagged = Folder / "tagged.vdx";
  WriteBytes(tagged, "old");
  constexpr std::string_view value = "kept \0 with a NUL";
  if (::setxattr(tagged.c_str(), "user.vandrel", value.data(), value.size(), 0) != 0) {
    GTEST_SKIP() << "the test folder's file system refuses user attributes: "
                 << SysErrorMessage(errno);
  }
  ASSERT_EQ(::setxattr(tagged.c_str(), "user.empty", "", 0, 0), 0);
  const ino_t before = InodeOf(tagged);
  WriteSimulationFile(tagged.string(), TSimSettings{}, flows);
  EXPECT_NE(InodeOf(tagged), before);  // replaced, not written in place
  EXPECT_EQ(ReadBytes(tagged), text);
  char read[64] = {};
  EXPECT_EQ(::getxattr(tagged.c_str(), "user.vandrel", read, sizeof read),
            static_cast<ssize_t>(value.size()));
  EXPECT_EQ(std::string_view(read, value.size()), value);
  EXPECT_EQ(::getxattr(tagged.c_str(), "user.empty", read, sizeof read), 0);
  EXPECT_EQ(FolderEntries(Folder),
            (std::vector<std::string>{"linked.vdx", "other-name.vdx", "tagged.vdx"}));
}

// A user who may write a file that another user owns, or that sits in a sticky folder, saves it
// without taking it over.
TEST_F(SimFileTest, AUserKeepsTheOwnerAndGroupOfAFileTheyMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  constexpr gid_t shared = 54321;  // a group that "nobody" is made a member of
  TSimFlowList flows;
  FillMixedFlows(flows);
  const std::string text = SimulationFileText(TSimSettings{}, flows);
  const auto owned = [](const fs::path& path, uid_t owner, gid_t group, mode_t mode) {
    WriteBytes(path, "old");
    EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const auto statusOf = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  };
  ASSERT_EQ(::chmod(Folder.c_str(), 0777), 0);
  const fs::path sticky = Folder / "sticky";
  fs::create_directory(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);

  const struct {
    const char* Label;
    fs::path Path;
    uid_t Owner;
    gid_t Group;
    bool Replaced;  // the user's own file is still replaced
  } cases[] = {
      {"a group-shared file of root's", Folder / "shared.vdx", 0, shared, false},
      {"a file of root's in a sticky folder", sticky / "tmp.vdx", 0, 0, false},
      {"the user's own file in a shared group", Folder / "own.vdx", kNobody, shared, true},
  };
  for (const auto& c : cases) {
    owned(c.Path, c.Owner, c.Group, c.Owner == 0 ? 0666 : 0664);
    const ino_t before = InodeOf(c.Path);
    EXPECT_EQ(FileErrorWithoutRoot(
                  [&] { WriteSimulationFile(c.Path.string(), TSimSettings{}, flows); }, {shared}),
              "no error")
        << c.Label;
    EXPECT_EQ(ReadBytes(c.Path), text) << c.Label;
    const struct stat after = statusOf(c.Path);
    EXPECT_EQ(after.st_uid, c.Owner) << c.Label;
    EXPECT_EQ(after.st_gid, c.Group) << c.Label;
    EXPECT_EQ(after.st_mode & 07777, c.Owner == 0 ? 0666u : 0664u) << c.Label;
    EXPECT_EQ(after.st_ino != before, c.Replaced) << c.Label;
  }
  EXPECT_EQ(FolderEntries(Folder),
            (std::vector<std::string>{"own.vdx", "shared.vdx", "sticky"}));
  EXPECT_EQ(FolderEntries(sticky), std::vector<std::string>{"tmp.vdx"});
}

// /dev/full takes the open and refuses every byte with ENOSPC, as a full disk does. It is no
// regular file, so it is written in place, and stays what it is.
TEST_F(SimFileTest, ASaveToAFullDeviceFails) {
  if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";
  ExpectWriteError("/dev/full", "Stream write error");
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// Any bytes read without an error, and what they gave reads back the same from the saved file.
// (The fuzz target simulation_file checks this in depth.)
TEST_F(SimFileTest, AFileOfRandomBytesReadsAndSavesBack) {
  std::mt19937 random(20240601);
  const fs::path file = Folder / "random.vdx";
  const fs::path saved = Folder / "saved.vdx";
  for (int round = 0; round < 24; ++round) {
    // Half the files hold a [flows] section, so that their lines become flows; in a third of
    // them a NUL ends the text early.
    std::string bytes = round % 2 == 0 ? "[flows]\r\n" : "";
    for (int i = 0; i < 8192; ++i) {
      bytes += static_cast<char>(round % 3 == 0 ? random() % 256 : 1 + random() % 255);
    }
    WriteBytes(file, bytes);
    const std::string label = "round " + std::to_string(round);

    TSimSettings settings;
    TSimFlowList flows;
    ASSERT_NO_THROW(ReadSimulationFile(file.string(), settings, flows)) << label;
    WriteSimulationFile(saved.string(), settings, flows);
    TSimSettings again;
    TSimFlowList flowsAgain;
    ReadSimulationFile(saved.string(), again, flowsAgain);

    EXPECT_EQ(again.Collector, settings.Collector) << label;
    EXPECT_EQ(again.CollectorPort, settings.CollectorPort) << label;
    EXPECT_EQ(again.Speed, settings.Speed) << label;
    EXPECT_EQ(again.SpeedMode, settings.SpeedMode) << label;
    ASSERT_EQ(flowsAgain.Count(), flows.Count()) << label;
    for (int i = 0; i < flows.Count(); ++i) {
      const TSimFlow& read = std::as_const(flowsAgain).Flows(i);
      const TSimFlow& written = std::as_const(flows).Flows(i);
      EXPECT_EQ(Shown(read.Name), Shown(written.Name)) << label;
      EXPECT_EQ(read.Enabled, written.Enabled) << label;
    }
  }
}

}  // namespace
}  // namespace vandrel
