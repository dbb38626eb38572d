// The packing shape (--records-per-set, --sets-per-message) read by decoders nobody here wrote:
// tshark decodes a firewall-like run of eight one-record data sets a message, libfixbuf's
// ipfixDump reads the same shape from an IPFIX file, and Debian's nfcapd stores every record of
// it without a sequence error, the same records as a run that fills its datagrams up.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "childprocess.h"
#include "flows/simfile.h"
#include "nfcapd.h"
#include "sendtool.h"
#include "support/loopbackreceiver.h"
#include "support/tempdir.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto ProcessTimeout = 30s;
constexpr int FlowCount = 20;  // a pass of 8 x 1: datagrams of 8, 8 and 4 one-record sets

// FlowCount IPv4 flows whose source ports 1000 + i tell them apart.
fs::path TwentyFlows(const fs::path& Folder) {
  TSimSettings settings;
  settings.Collector = "127.0.0.1";
  std::vector<std::string> lines;
  for (int i = 0; i < FlowCount; ++i) {
    lines.push_back("f" + std::to_string(i) + ",1,UDP,10.0." + std::to_string(i) + ".1," +
                    std::to_string(1000 + i) + ",10.1.0.1,53,-1,0,0,100-999");
  }
  return WriteSetup(Folder / "twenty.vdx", settings, lines);
}

nlohmann::json ReadReport(const fs::path& File) {
  return nlohmann::json::parse(ReadFileBytes(File));
}

const std::vector<std::string> EightByOne = {"--records-per-set", "1", "--sets-per-message", "8"};

// tshark decodes every frame of an 8 x 1 pcap output: data sets of one record each, at most 8 of
// them a message, 8 in every full one, nothing malformed, and as many records as the report says.
TEST(PackingCollector, TsharkDecodesEightSetsOfOneRecordAMessage) {
  TTempDir dir;
  const fs::path setup = TwentyFlows(dir.Path());
  const struct {
    const char* Format;
  } cases[] = {{"v9"}, {"ipfix"}};
  for (const auto& c : cases) {
    const fs::path pcap = dir.Path() / (std::string(c.Format) + ".pcap");
    const fs::path report = dir.Path() / "report.json";
    std::vector<std::string> command = {SendToolPath(), "--port",   "2055", "--format",
                                        c.Format,       "--packets", "9",   "--mode",
                                        "3",            "--output", pcap.string(), "--report",
                                        report.string(), "--seed",  "5"};
    command.insert(command.end(), EightByOne.begin(), EightByOne.end());
    command.push_back(setup.string());
    const TProcessResult send = RunProcess(command, ProcessTimeout);
    ASSERT_EQ(send.ExitCode, 0) << c.Format << ": " << send.Err;

    const TProcessResult decoded = RunProcess(
        {"tshark", "-n", "-r", pcap.string(), "-d", "udp.port==2055,cflow", "-T", "fields",
         "-E", "occurrence=a", "-E", "aggregator=,", "-e", "cflow.flowset_id", "-e",
         "cflow.srcport", "-e", "_ws.malformed"},
        ProcessTimeout);
    ASSERT_EQ(decoded.ExitCode, 0) << decoded.Err;
    const std::vector<std::string> frames = SplitLines(decoded.Out);
    ASSERT_EQ(frames.size(), 9u) << c.Format << "\n" << decoded.Out;
    std::size_t records = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      const std::string at = std::string(c.Format) + " frame " + std::to_string(f + 1) + ": " +
                             frames[f];
      const std::vector<std::string> fields = Split(frames[f], '\t');
      ASSERT_GE(fields.size(), 2u) << at;
      EXPECT_TRUE(fields.size() < 3 || fields[2].empty()) << at << ": malformed";
      std::size_t dataSets = 0;
      for (const std::string& id : Split(fields[0], ',')) {
        if (std::stoul(id) >= 256) ++dataSets;
      }
      const std::size_t frameRecords = Split(fields[1], ',').size();
      // One record a set; 8 sets, and 4 in the last datagram of each pass of 20.
      EXPECT_EQ(frameRecords, dataSets) << at;
      EXPECT_EQ(dataSets, f % 3 == 2 ? 4u : 8u) << at;
      records += frameRecords;
    }
    EXPECT_EQ(static_cast<std::int64_t>(records),
              ReadReport(report)["totals"]["records_sent"].get<std::int64_t>())
        << c.Format;
  }
}

// ipfixDump reads an IPFIX file of an 8 x 1 run strictly: it counts the messages and records the
// report counts, and each message's length is that of one set a record.
TEST(PackingCollector, IpfixDumpReadsThePackedShapeFromAnIpfixFile) {
  TTempDir dir;
  const fs::path setup = TwentyFlows(dir.Path());
  const fs::path file = dir.Path() / "run.ipfix";
  const fs::path report = dir.Path() / "report.json";
  std::vector<std::string> command = {SendToolPath(), "--port", "4739", "--format", "ipfix",
                                      "--packets", "6", "--mode", "3", "--output",
                                      "ipfix-file:" + file.string(), "--report", report.string()};
  command.insert(command.end(), EightByOne.begin(), EightByOne.end());
  command.push_back(setup.string());
  const TProcessResult send = RunProcess(command, ProcessTimeout);
  ASSERT_EQ(send.ExitCode, 0) << send.Err;
  const auto records = ReadReport(report)["totals"]["records_sent"].get<std::int64_t>();
  EXPECT_EQ(records, 2 * FlowCount);

  const TProcessResult stats =
      RunProcess({"ipfixDump", "--in", file.string(), "--stats"}, ProcessTimeout);
  ASSERT_EQ(stats.ExitCode, 0) << stats.Err;
  EXPECT_NE((stats.Out + stats.Err).find("6 Messages, " + std::to_string(records) +
                                          " Data Records, 1 Template Records"),
            std::string::npos)
      << stats.Out << stats.Err;

  // ipfixDump prints no set headers, but each message's length and records: a set of one record
  // takes 4 + 71 octets, so a message of R records in R sets is 16 + 75 R octets long (and 84
  // more with the template set), where one set of them all would be 16 + 4 + 71 R.
  const TProcessResult dump = RunProcess({"ipfixDump", "--in", file.string()}, ProcessTimeout);
  ASSERT_EQ(dump.ExitCode, 0) << dump.Err;
  struct TMessage {
    std::size_t Length = 0;
    bool Template = false;
    std::size_t Records = 0;
  };
  std::vector<TMessage> messages;
  const std::regex length(R"(message length: (\d+))");
  for (const std::string& line : SplitLines(dump.Out)) {
    std::smatch match;
    if (line.find("--- Message Header ---") != std::string::npos) {
      messages.emplace_back();
    } else if (messages.empty()) {
      continue;
    } else if (std::regex_search(line, match, length)) {
      messages.back().Length = std::stoul(match[1].str());
    } else if (line.find("--- template record ---") != std::string::npos) {
      messages.back().Template = true;
    } else if (line.find("--- data record ") != std::string::npos) {
      ++messages.back().Records;
    }
  }
  ASSERT_EQ(messages.size(), 6u) << dump.Out.substr(0, 4000);
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const TMessage& message = messages[m];
    EXPECT_EQ(message.Template, m == 0) << "message " << m;
    EXPECT_EQ(message.Records, m % 3 == 2 ? 4u : 8u) << "message " << m;
    EXPECT_EQ(message.Length, 16 + (message.Template ? 84 : 0) + 75 * message.Records)
        << "message " << m;
  }
}

// A stored record as nfdump prints it: the fields that come from the setup and its draws.
using TStored = std::multiset<std::string>;

// nfcapd stores every record of an 8 x 1 run with no sequence error, and the same records as a
// run that fills its datagrams up over as many passes.
TEST(PackingCollector, NfcapdStoresEveryRecordOfAPackedRunAsOfAFilledOne) {
  TTempDir dir;
  const fs::path setup = TwentyFlows(dir.Path());
  const struct {
    const char* Label;
    const char* Format;
    std::vector<std::string> Shape;
    const char* Packets;  // 5 passes: one datagram a pass filled up, three in 8 x 1
  } cases[] = {
      {"v9 filled", "v9", {}, "5"},
      {"v9 8 x 1", "v9", EightByOne, "15"},
      {"ipfix filled", "ipfix", {}, "5"},
      {"ipfix 8 x 1", "ipfix", EightByOne, "15"},
  };
  std::map<std::string, TStored> byFormat;
  for (const auto& c : cases) {
    const fs::path capture = dir.Path() / (std::string("capture-") + c.Format +
                                           std::to_string(c.Shape.size()));
    const fs::path report = dir.Path() / "report.json";
    const std::uint16_t port = FreeLoopbackPort();
    TNfcapd nfcapd("127.0.0.1", port, capture);
    ASSERT_TRUE(nfcapd.Listening()) << nfcapd.Wait(1s).Err;
    std::vector<std::string> command = {SendToolPath(), "--port", std::to_string(port),
                                        "--format", c.Format, "--packets", c.Packets,
                                        "--rate", "200", "--seed", "11",
                                        // A filled pass is one datagram of all 20 records.
                                        "--max-datagram", "4000", "--report", report.string()};
    command.insert(command.end(), c.Shape.begin(), c.Shape.end());
    command.push_back(setup.string());
    const TProcessResult send = RunProcess(command, ProcessTimeout);
    ASSERT_EQ(send.ExitCode, 0) << c.Label << ": " << send.Err;
    EXPECT_TRUE(nfcapd.Drained());
    const TProcessResult collector = nfcapd.Stop(ProcessTimeout);
    ASSERT_FALSE(collector.TimedOut);
    const auto records = ReadReport(report)["totals"]["records_sent"].get<std::int64_t>();
    EXPECT_EQ(records, 5 * FlowCount) << c.Label;
    EXPECT_NE(collector.Err.find("Flows: " + std::to_string(records) + ","), std::string::npos)
        << c.Label << "\n" << collector.Err;
    EXPECT_NE(collector.Err.find("Sequence Errors: 0,"), std::string::npos)
        << c.Label << "\n" << collector.Err;
    EXPECT_NE(collector.Err.find("Bad Packets: 0"), std::string::npos) << collector.Err;

    TStored stored;
    for (const fs::path& file : nfcapd.Files()) {
      const TProcessResult dump =
          RunProcess({"nfdump", "-q", "-N", "-r", file.string(), "-o",
                      "fmt:%pr,%sa,%sp,%da,%dp,%pkt,%byt"},
                     ProcessTimeout);
      ASSERT_EQ(dump.ExitCode, 0) << dump.Err;
      for (const std::string& line : SplitLines(dump.Out)) {
        std::string squeezed;
        for (const char ch : line) {
          if (ch != ' ') squeezed += ch;
        }
        if (!squeezed.empty()) stored.insert(squeezed);
      }
    }
    EXPECT_EQ(static_cast<std::int64_t>(stored.size()), records) << c.Label;
    const auto [earlier, first] = byFormat.emplace(c.Format, stored);
    if (!first) {
      EXPECT_EQ(stored, earlier->second) << c.Label << ": other records than filled";
    }
  }
}

}  // namespace
}  // namespace vandrel::testing
