// One run split between processes (--shard, --start-at) and their reports merged
// (--merge-reports): on loopback against a receiver of this test's own, and against nfcapd.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "childprocess.h"
#include "nfcapd.h"
#include "sendtool.h"
#include "support/flowsetup.h"
#include "support/loopbackreceiver.h"
#include "support/tempdir.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto RunTimeout = 30s;

const std::vector<std::string> Flows = {
    "web,1,tcp,10.1-9.*.*,1024-65535,192.168.0.1-200,80,-60,0,0,100-90000",
    "dns,1,udp,172.16.0.0/12,53,10.0.0.*,1024-65535,-5,0,3,40-400,1-3",
};

// The v5 records each exporter (by source address) sent, their time fields (first, last)
// blanked: the header is all time and sequence.
std::map<std::string, std::vector<std::uint8_t>> RecordsByExporter(
    const std::vector<TReceivedDatagram>& Got) {
  std::map<std::string, std::vector<std::uint8_t>> records;
  for (const auto& d : Got) {
    std::vector<std::uint8_t>& own = records[d.FromAddress];
    for (std::size_t at = 24; at + 48 <= d.Bytes.size(); at += 48) {
      std::vector<std::uint8_t> record(d.Bytes.begin() + at, d.Bytes.begin() + at + 48);
      std::fill_n(record.begin() + 24, 8, std::uint8_t{0});
      own.insert(own.end(), record.begin(), record.end());
    }
  }
  return records;
}

class ShardTest : public ::testing::Test {
 protected:
  ShardTest() {
    Receiver.SetReceiveBuffer(4 << 20);
    Receiver.StartDraining();
    File = WriteSetup(Dir.Path() / "setup.vdx", LoopbackSettings(Receiver.Port()), Flows).string();
  }

  // vandrel-send with four exporters on 127.0.0.2-5, seed 42, 400 packets, and Extra.
  TProcessResult Send(const std::vector<std::string>& Extra,
                      const std::vector<std::string>& Env = {}) {
    std::vector<std::string> args = {SendToolPath(), "--exporters", "4", "--bind",
                                     "127.0.0.2-127.0.0.5", "--seed", "42", "--packets", "400"};
    args.insert(args.end(), Extra.begin(), Extra.end());
    args.push_back(File);
    return RunProcess(args, RunTimeout, Env);
  }

  TTempDir Dir;
  TLoopbackReceiver Receiver;
  std::string File;
};

// Shards send, per exporter, the records one process with all the exporters sends for the same
// seed, whichever threads send them; auto/N takes the index from JOB_COMPLETION_INDEX.
TEST_F(ShardTest, ShardsSendWhatOneProcessSends) {
  ASSERT_EQ(Send({}).ExitCode, 0);
  const auto whole = RecordsByExporter(Receiver.Drain());
  ASSERT_EQ(whole.size(), 4u);
  for (const auto& [address, records] : whole) {
    // 100 datagrams each, of the two flows' records.
    EXPECT_EQ(records.size(), 100u * 2u * 48u) << address;
  }

  const struct {
    const char* Name;
    std::vector<std::vector<std::string>> Shards;  // the extra options of each process
    std::vector<std::vector<std::string>> Env;
  } cases[] = {
      {"two shards", {{"--shard", "0/2"}, {"--shard", "1/2"}}, {{}, {}}},
      {"two shards, two threads in the first", {{"--shard", "0/2", "--threads", "2"}, {"--shard", "1/2"}}, {{}, {}}},
      {"four shards", {{"--shard", "0/4"}, {"--shard", "1/4"}, {"--shard", "2/4"}, {"--shard", "3/4"}},
       {{}, {}, {}, {}}},
      {"one process on four threads", {{"--threads", "4"}}, {{}}},
      {"auto", {{"--shard", "auto/2"}, {"--shard", "auto/2"}},
       {{"JOB_COMPLETION_INDEX=0"}, {"JOB_COMPLETION_INDEX=1"}}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.Shards.size(); ++i) {
      const TProcessResult result = Send(c.Shards[i], c.Env[i]);
      ASSERT_EQ(result.ExitCode, 0) << c.Name << ": " << result.Err;
    }
    EXPECT_EQ(RecordsByExporter(Receiver.Drain()), whole) << c.Name;
  }

  // auto/2 with index 1 is 1/2: exporters 1 and 3 (127.0.0.3 and 127.0.0.5).
  ASSERT_EQ(Send({"--shard", "auto/2"}, {"JOB_COMPLETION_INDEX=1"}).ExitCode, 0);
  const auto second = RecordsByExporter(Receiver.Drain());
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second.at("127.0.0.3"), whole.at("127.0.0.3"));
  EXPECT_EQ(second.at("127.0.0.5"), whole.at("127.0.0.5"));
}

// The merged report of the shards counts what the report of one process with all the exporters
// counts, exporter by exporter.
TEST_F(ShardTest, MergedReportsAddUpToTheWholeRun) {
  const fs::path whole = Dir.Path() / "whole.json";
  const fs::path first = Dir.Path() / "shard0.json";
  const fs::path second = Dir.Path() / "shard1.json";
  const fs::path merged = Dir.Path() / "merged.json";
  ASSERT_EQ(Send({"--report", whole.string()}).ExitCode, 0);
  ASSERT_EQ(Send({"--shard", "1/2", "--report", second.string()}).ExitCode, 0);
  ASSERT_EQ(Send({"--shard", "0/2", "--report", first.string()}).ExitCode, 0);
  const TProcessResult merge = RunProcess(
      {SendToolPath(), "--merge-reports", merged.string(), second.string(), first.string()},
      RunTimeout);
  ASSERT_EQ(merge.ExitCode, 0) << merge.Err;
  const nlohmann::json all = nlohmann::json::parse(ReadFileBytes(whole));
  const nlohmann::json sum = nlohmann::json::parse(ReadFileBytes(merged));
  const nlohmann::json part = nlohmann::json::parse(ReadFileBytes(second));
  EXPECT_EQ(part["shard"], (nlohmann::json{{"index", 1}, {"count", 2}, {"exporters", 4}}));
  ASSERT_EQ(part["exporters"].size(), 2u);
  EXPECT_EQ(part["exporters"][1]["index"], 3);
  EXPECT_EQ(part["exporters"][1]["address"], "127.0.0.5");
  EXPECT_EQ(sum["shard"]["merged"], (nlohmann::json{0, 1}));
  EXPECT_EQ(sum["totals"], all["totals"]);
  EXPECT_EQ(sum["seed_text"], "42");
  ASSERT_EQ(sum["exporters"].size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    nlohmann::json mine = sum["exporters"][k];
    nlohmann::json theirs = all["exporters"][k];
    // The system picks the source ports.
    mine.erase("source_port");
    theirs.erase("source_port");
    EXPECT_EQ(mine, theirs) << "exporter " << k;
  }
  EXPECT_EQ(sum["flows"], all["flows"]);
}

// Reports that are not one run's shards are refused, naming the file and the difference.
TEST_F(ShardTest, MergeRefusesReportsOfOtherSetupsOrOverlappingExporters) {
  // A report of a run of Options (the file added).
  const auto report = [&](const std::string& name, std::vector<std::string> options) {
    const fs::path path = Dir.Path() / name;
    options.insert(options.begin(), SendToolPath());
    for (const std::string& more : {std::string("--packets"), std::string("40"),
                                    std::string("--report"), path.string(), File}) {
      options.push_back(more);
    }
    const TProcessResult result = RunProcess(options, RunTimeout);
    EXPECT_EQ(result.ExitCode, 0) << name << ": " << result.Err;
    return path.string();
  };
  const std::vector<std::string> four = {"--exporters", "4", "--bind", "127.0.0.2-127.0.0.5"};
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), four.begin(), four.end());
    return more;
  };
  const std::string first = report("first.json", with({"--seed", "42", "--shard", "0/2"}));
  const std::string second = report("second.json", with({"--seed", "42", "--shard", "1/2"}));
  const std::string otherSeed = report("seed.json", with({"--seed", "43", "--shard", "1/2"}));
  const std::string otherCount = report("count.json", with({"--seed", "42", "--shard", "1/4"}));
  const std::string whole = report("whole.json", with({"--seed", "42"}));
  // Exporters 1 and 3 with the IDs 2 and 4: the ID of first.json's exporter 2.
  const std::string otherIds =
      report("ids.json", with({"--seed", "42", "--shard", "1/2", "--domain-id", "1"}));
  const std::string single = report("single.json", {"--seed", "42"});
  const std::string garbage = (Dir.Path() / "garbage.json").string();
  std::FILE* out = std::fopen(garbage.c_str(), "w");
  std::fputs("{\"not\": \"a report\"}", out);
  std::fclose(out);
  const std::string merged = (Dir.Path() / "merged.json").string();
  const struct {
    std::vector<std::string> Inputs;
    int Status;
    std::string ErrorNames;
  } cases[] = {
      {{first, second}, 0, ""},
      {{first, otherSeed}, 2, "seed.json: another setup than " + first + "'s: its seed is 43"},
      {{first, otherCount}, 2, "its shard count is 4"},
      {{first, first}, 2, "shard 0 again"},
      {{first, otherIds}, 2, "ids.json: exporter ID 2 is also " + first + "'s"},
      {{whole, single}, 2, "single.json: exporter 0 is also in " + whole},
      {{first, whole}, 2, "shard"},
      {{first, garbage}, 2, "garbage.json: not a vandrel-send run report"},
      {{first, (Dir.Path() / "missing.json").string()}, 2, "cannot read"},
      {{}, 2, "at least one"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {SendToolPath(), "--merge-reports", merged};
    args.insert(args.end(), c.Inputs.begin(), c.Inputs.end());
    const TProcessResult result = RunProcess(args, RunTimeout);
    std::string label;
    for (const auto& input : c.Inputs) label += fs::path(input).filename().string() + " ";
    EXPECT_EQ(result.ExitCode, c.Status) << label << result.Err;
    EXPECT_NE(result.Err.find(c.ErrorNames), std::string::npos) << label << result.Err;
  }
}

// Bad --shard and --start-at texts are usage errors, found before anything is sent.
TEST_F(ShardTest, RefusesBadShardsAndStartTimes) {
  const auto inTwoDays = std::chrono::system_clock::now() + 48h;
  const std::time_t later = std::chrono::system_clock::to_time_t(inTwoDays);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&later));
  const struct {
    std::vector<std::string> Args;
    std::vector<std::string> Env;
    std::string ErrorNames;
  } cases[] = {
      {{"--shard", "2/2"}, {}, "--shard 2/2: the index must be below the count, 0 to 1"},
      {{"--shard", "0/0"}, {}, "--shard 0/0: not I/N"},
      {{"--shard", "1"}, {}, "--shard 1: not I/N"},
      {{"--shard", "-1/2"}, {}, "--shard -1/2: not I/N"},
      {{"--shard", "auto/2"}, {}, "JOB_COMPLETION_INDEX is not set"},
      {{"--shard", "auto/2"}, {"JOB_COMPLETION_INDEX=2"}, "JOB_COMPLETION_INDEX \"2\" is no shard index"},
      {{"--shard", "auto/2"}, {"JOB_COMPLETION_INDEX=x"}, "JOB_COMPLETION_INDEX \"x\""},
      {{"--shard", "0/5"}, {}, "more shards than the 4 exporters"},
      {{"--shard", "0/2", "--threads", "3"}, {}, "more threads than the 2 exporters of --shard 0/2"},
      {{"--start-at", "tomorrow"}, {}, "--start-at tomorrow: not an RFC 3339 time"},
      {{"--start-at", "2026-02-30T00:00:00Z"}, {}, "not an RFC 3339 time"},
      {{"--start-at", text}, {}, "more than a day ahead"},
  };
  for (const auto& c : cases) {
    const TProcessResult result = Send(c.Args, c.Env);
    const std::string label = c.Args[0] + " " + c.Args[1];
    EXPECT_EQ(result.ExitCode, 2) << label << result.Err;
    EXPECT_NE(result.Err.find(c.ErrorNames), std::string::npos) << label << result.Err;
  }
  // A run of fewer packets than shards.
  const TProcessResult few = RunProcess(
      {SendToolPath(), "--exporters", "4", "--shard", "0/4", "--packets", "3", File}, RunTimeout);
  EXPECT_EQ(few.ExitCode, 2);
  EXPECT_NE(few.Err.find("--packets 3: fewer packets than the 4 shards"), std::string::npos)
      << few.Err;
  EXPECT_TRUE(Receiver.Drain().empty());
}

// Shards started apart begin together at --start-at. How close their first datagrams come to
// it is printed, not asserted (it measures the machine); a second is a sanity bound.
TEST_F(ShardTest, ShardsStartTogetherAtTheStartTime) {
  const auto startAt = std::chrono::system_clock::now() + 1500ms;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          startAt.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::gmtime(&seconds));
  const std::string when = std::string(text) + "." + std::to_string(1000 + millis % 1000).substr(1) + "Z";
  std::vector<std::unique_ptr<TChildProcess>> shards;
  for (const char* shard : {"0/2", "1/2"}) {
    shards.push_back(std::make_unique<TChildProcess>(std::vector<std::string>{
        SendToolPath(), "--exporters", "4", "--bind", "127.0.0.2-127.0.0.5", "--seed", "42",
        "--packets", "40", "--shard", shard, "--start-at", when, File}));
  }
  std::map<std::string, std::chrono::system_clock::time_point> firstSeen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (firstSeen.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    const auto got = Receiver.Receive(100);
    if (!got) continue;
    firstSeen.emplace(got->FromAddress, std::chrono::system_clock::now());
  }
  for (auto& shard : shards) {
    const TProcessResult result = shard->Wait(RunTimeout);
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
  }
  ASSERT_EQ(firstSeen.size(), 4u);
  for (const auto& [address, seen] : firstSeen) {
    const double late = std::chrono::duration<double, std::milli>(seen - startAt).count();
    std::printf("first datagram of %s: %.2f ms after --start-at %s\n", address.c_str(), late,
                when.c_str());
    // Nothing goes before the start (a millisecond for the rounding of the time's text).
    EXPECT_GE(late, -1.0) << address;
    EXPECT_LT(late, 1000.0) << address;
  }
}

// Two shards at once to one nfcapd: it sees the four exporters without a sequence failure, and
// stores what the merged report and the report of one process with all four say.
TEST(ShardCollectorTest, NfcapdStoresWhatTheMergedReportSays) {
  TTempDir dir;
  const std::uint16_t port = FreeLoopbackPort();
  const std::string lab = (ExamplesDir() / "lab.vdx").string();
  const auto command = [&](const std::vector<std::string>& Extra) {
    std::vector<std::string> args = {SendToolPath(), "--collector", "127.0.0.1", "--port",
                                     std::to_string(port), "--exporters", "4", "--bind",
                                     "127.0.0.2-127.0.0.5", "--seed", "5", "--packets", "800",
                                     "--rate", "2000"};
    args.insert(args.end(), Extra.begin(), Extra.end());
    args.push_back(lab);
    return args;
  };
  // The whole run first, to a port nobody reads: only its report counts.
  const fs::path whole = dir.Path() / "whole.json";
  ASSERT_EQ(RunProcess(command({"--report", whole.string()}), RunTimeout).ExitCode, 0);

  // A roomy socket buffer: the test is of the shards, not of nfcapd on a loaded machine.
  TNfcapd nfcapd("127.0.0.1", port, dir.Path() / "capture", {"-t", "3600", "-B", "4000000"});
  ASSERT_TRUE(nfcapd.Listening()) << nfcapd.Wait(1s).Err;
  std::vector<std::string> reports;
  std::vector<std::unique_ptr<TChildProcess>> shards;
  for (const char* shard : {"0/2", "1/2"}) {
    reports.push_back((dir.Path() / (std::string("shard") + shard[0] + ".json")).string());
    shards.push_back(std::make_unique<TChildProcess>(
        command({"--shard", shard, "--report", reports.back()})));
  }
  for (auto& shard : shards) {
    const TProcessResult result = shard->Wait(RunTimeout);
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
  }
  EXPECT_TRUE(nfcapd.Drained());
  const TProcessResult collector = nfcapd.Stop(RunTimeout);
  ASSERT_EQ(collector.ExitCode, 0) << collector.Err;
  const std::vector<fs::path> files = nfcapd.Files();
  ASSERT_EQ(files.size(), 1u);
  const TProcessResult listed = RunProcess({"nfdump", "-E", files[0].string()}, RunTimeout);
  ASSERT_EQ(listed.ExitCode, 0) << listed.Err;
  const auto stored = NfdumpExporters(listed.Out);
  ASSERT_EQ(stored.size(), 4u) << listed.Out;

  const fs::path merged = dir.Path() / "merged.json";
  const TProcessResult merge = RunProcess(
      {SendToolPath(), "--merge-reports", merged.string(), reports[0], reports[1]}, RunTimeout);
  ASSERT_EQ(merge.ExitCode, 0) << merge.Err;
  const nlohmann::json sum = nlohmann::json::parse(ReadFileBytes(merged));
  const nlohmann::json all = nlohmann::json::parse(ReadFileBytes(whole));
  std::int64_t packets = 0;
  std::int64_t flows = 0;
  for (const auto& [address, counts] : stored) {
    EXPECT_EQ(counts.SequenceFailures, 0) << address << " sequence failures";
    packets += counts.Packets;
    flows += counts.Flows;
  }
  for (const auto& exporter : sum["exporters"]) {
    const auto& counts = stored.at(exporter["address"].get<std::string>());
    EXPECT_EQ(counts.Packets, exporter["datagrams_sent"].get<std::int64_t>())
        << exporter["address"];
    EXPECT_EQ(counts.Flows, exporter["records_sent"].get<std::int64_t>()) << exporter["address"];
  }
  EXPECT_EQ(packets, sum["totals"]["datagrams"].get<std::int64_t>());
  EXPECT_EQ(flows, sum["totals"]["records"].get<std::int64_t>());
  EXPECT_EQ(sum["totals"]["datagrams"], all["totals"]["datagrams"]);
  EXPECT_EQ(sum["totals"]["records"], all["totals"]["records"]);
  // The lab setup's sizes follow patterns in time: its packets and bytes differ from run to run.
}

}  // namespace
}  // namespace vandrel::testing
