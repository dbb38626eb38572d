#include "engine/senderrun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/memorytransport.h"
#include "engine/runreport.h"
#include "flows/simfile.h"
#include "support/flowsetup.h"
#include "support/tempdir.h"
#include "values/errors.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

TEST(BindAddresses, OneAddressARangeOrAPrefixForEachExporter) {
  const struct {
    const char* Text;
    std::size_t Count;
    std::vector<std::string> Addresses;  // empty: a problem, which names Problem
    const char* Problem;
  } cases[] = {
      {"127.0.0.2", 1, {"127.0.0.2"}, ""},
      {"collector-side.example", 1, {"collector-side.example"}, ""},  // a name with a dash
      {"::1", 1, {"::1"}, ""},
      {"127.0.0.2-127.0.0.4", 3, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, ""},
      {"127.0.0.2-127.0.0.101", 2, {"127.0.0.2", "127.0.0.3"}, ""},
      {"10.0.0.255-10.0.1.1", 3, {"10.0.0.255", "10.0.1.0", "10.0.1.1"}, ""},
      {"127.0.0.9-127.0.0.9", 1, {"127.0.0.9"}, ""},
      // Without the network and broadcast addresses, except in /31 and /32.
      {"127.0.1.0/24", 2, {"127.0.1.1", "127.0.1.2"}, ""},
      {"127.0.1.0/30", 2, {"127.0.1.1", "127.0.1.2"}, ""},
      {"127.0.1.0/31", 2, {"127.0.1.0", "127.0.1.1"}, ""},
      {"127.0.1.7/32", 1, {"127.0.1.7"}, ""},
      {"127.0.0.2", 2, {}, "one address for 2 exporters"},
      {"127.0.0.2-127.0.0.6", 6, {}, "5 addresses for 6 exporters"},
      {"127.0.1.0/30", 3, {}, "2 addresses for 3 exporters"},
      {"127.0.1.0/32", 2, {}, "1 address for 2 exporters"},
      {"127.0.0.6-127.0.0.2", 1, {}, "ends before it starts"},
      {"127.0.0.2-127.0.0", 1, {}, "not an IPv4 range"},
      {"127.0.0.2-127.0.0.256", 1, {}, "not an IPv4 range"},
      {"127.0.1.0/33", 1, {}, "not an IPv4 prefix"},
      {"127.0.1.0/", 1, {}, "not an IPv4 prefix"},
      {"127.0.1.0/+8", 1, {}, "not an IPv4 prefix"},
      {"host/24", 1, {}, "not an IPv4 prefix"},
      {"127.0.1.5/24", 1, {}, "127.0.1.0/24"},
      {"", 1, {}, "no address"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.Text) + " for " + std::to_string(c.Count);
    const TBindAddresses got = ExpandBindAddresses(c.Text, c.Count);
    EXPECT_EQ(got.Addresses, c.Addresses) << label;
    if (c.Addresses.empty()) {
      EXPECT_NE(got.Problem.find(c.Problem), std::string::npos) << label << ": " << got.Problem;
      EXPECT_EQ(got.Problem.rfind("--bind " + std::string(c.Text), 0), 0u) << label;
    } else {
      EXPECT_EQ(got.Problem, "") << label;
    }
  }
}

TEST(BindAddresses, ASenderTakesOneAddressAsBeforeAndAListForSeveralExporters) {
  TSenderOverrides overrides;
  overrides.BindAddress = "127.0.0.2";
  TSenderSettings run = MakeSenderSettings(TSimSettings{}, overrides);
  EXPECT_EQ(run.BindAddress, "127.0.0.2");
  EXPECT_TRUE(run.BindAddresses.empty());
  EXPECT_EQ(run.Exporters, 1);

  overrides.BindAddress = "127.0.0.2-127.0.0.9";
  overrides.Exporters = 2;
  run = MakeSenderSettings(TSimSettings{}, overrides);
  EXPECT_EQ(run.BindAddresses, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(run.Exporters, 2);

  overrides.BindAddress = "127.0.0.2";
  EXPECT_THROW(MakeSenderSettings(TSimSettings{}, overrides), Exception);
}

// A front end that applied the overrides and expanded --bind hands both on: the run takes the
// settings and the addresses as they are, without applying or expanding a second time.
TEST(RunSettings, TakeTheAppliedSettingsAndTheExpandedAddressesAsGiven) {
  TSenderOverrides overrides;
  overrides.Collector = "collector.invalid";
  overrides.Format = efIpfix;
  overrides.BindAddress = "127.0.0.2-127.0.0.9";
  overrides.Exporters = 2;
  TSimSettings applied = WithOverrides(TSimSettings{}, overrides);
  applied.Collector = "127.0.0.1";  // the front end's word is final
  TBindAddresses bind;  // other than the text expands to, to show they are not expanded again
  bind.Addresses = {"127.0.0.7", "127.0.0.8"};
  const TSenderSettings run = RunSettingsOf(applied, overrides, bind);
  EXPECT_EQ(run.Host, "127.0.0.1");
  EXPECT_EQ(run.Export.Format, efIpfix);
  EXPECT_EQ(run.Exporters, 2);
  EXPECT_EQ(run.BindAddresses, bind.Addresses);

  TBindAddresses refused;
  refused.Problem = "--bind names too few addresses";
  EXPECT_THROW(RunSettingsOf(applied, overrides, refused), Exception);
}

// The file's sampling rate makes the run's unless --sampling replaces it; one that is no rate
// fails the run's making rather than sending some other rate.
TEST(RunSettings, TakeTheFilesSamplingRateUnlessReplaced) {
  const struct {
    std::int64_t File;
    std::optional<std::uint32_t> Option;
    std::optional<std::uint32_t> Run;  // nothing: refused
  } cases[] = {
      {1000, std::nullopt, 1000u},
      {64, std::nullopt, 64u},
      {4294967295, std::nullopt, 4294967295u},
      {64, 7u, 7u},
      {0, 9u, 9u},
      {0, std::nullopt, std::nullopt},
      {-1, std::nullopt, std::nullopt},
      {4294967296, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TSimSettings file;
    file.Version = 105;
    file.SamplingRate = c.File;
    TSenderOverrides overrides;
    overrides.SamplingRate = c.Option;
    if (c.Run) {
      EXPECT_EQ(MakeSenderSettings(file, overrides).Export.SamplingRate, *c.Run) << c.File;
    } else {
      EXPECT_THROW(MakeSenderSettings(file, overrides), Exception) << c.File;
    }
  }
}

// Each thread has the exporters t, t + T, ..., and their share of the rate and the packets; the
// shares add up to the run's.
TEST(SplitBetweenThreads, SharesTheExportersTheRateAndThePackets) {
  struct {
    const char* label;
    int exporters, threads;
    std::uint64_t packets;
    std::vector<std::uint64_t> threadPackets;  // per thread; its size is the number of threads
  } cases[] = {
      {"one thread", 3, 1, 10, {10}},
      {"no limit", 4, 2, 0, {0, 0}},
      {"two threads, three exporters", 3, 2, 10, {7, 3}},  // exporters 0, 2: 4 + 3; exporter 1: 3
      {"three of three", 3, 3, 10, {4, 3, 3}},
      {"fewer packets than threads", 4, 4, 2, {1, 1}},
  };
  for (const auto& c : cases) {
    TSenderSettings run;
    run.Exporters = c.exporters;
    run.RatePerSecond = 1200;
    run.MaxPackets = c.packets;
    const std::vector<TSenderSettings> split = SplitBetweenThreads(run, c.threads);
    ASSERT_EQ(split.size(), c.threadPackets.size()) << c.label;
    const auto threads = static_cast<int>(split.size());
    double rate = 0;
    for (int t = 0; t < threads; ++t) {
      const TSenderSettings& thread = split[static_cast<std::size_t>(t)];
      const int own = (c.exporters - t + threads - 1) / threads;
      EXPECT_EQ(thread.Exporters, c.exporters) << c.label;
      EXPECT_EQ(thread.FirstExporter, threads == 1 ? 0 : t) << c.label;
      EXPECT_EQ(thread.ExporterStep, threads == 1 ? 1 : threads) << c.label;
      EXPECT_EQ(thread.MaxPackets, c.threadPackets[static_cast<std::size_t>(t)]) << c.label;
      EXPECT_DOUBLE_EQ(thread.RatePerSecond, 1200.0 * own / c.exporters) << c.label;
      rate += thread.RatePerSecond;
    }
    EXPECT_DOUBLE_EQ(rate, 1200) << c.label;
  }
}

// Shards (and the threads within one) deal the run's exporters, rate and packets as one process's
// threads do: their shares add up to the run's, and each exporter keeps its run-wide number.
TEST(ShardOf, SharesTheRunsExportersTheRateAndThePackets) {
  struct {
    const char* label;
    int exporters, shards;
    std::uint64_t packets;
    std::vector<std::uint64_t> shardPackets;  // per shard
    int threads;                              // within each shard
  } cases[] = {
      {"two of four", 4, 2, 400, {200, 200}, 1},
      {"two of three, 10 packets", 3, 2, 10, {7, 3}, 1},  // exporters 0, 2: 4 + 3; exporter 1: 3
      {"three of seven, two threads each", 7, 3, 100, {43, 29, 28}, 2},
      {"no limit", 5, 2, 0, {0, 0}, 2},
  };
  for (const auto& c : cases) {
    TSenderSettings run;
    run.Exporters = c.exporters;
    run.RatePerSecond = 1400;
    run.MaxPackets = c.packets;
    double rate = 0;
    std::vector<int> seen(static_cast<std::size_t>(c.exporters), 0);
    for (int i = 0; i < c.shards; ++i) {
      const TSenderSettings shard = ShardOf(run, i, c.shards);
      const std::string label = std::string(c.label) + ", shard " + std::to_string(i);
      const std::size_t own = ExportersOfShare(shard);
      EXPECT_EQ(shard.FirstExporter, i) << label;
      EXPECT_EQ(shard.ExporterStep, c.shards) << label;
      EXPECT_EQ(shard.MaxPackets, c.shardPackets[static_cast<std::size_t>(i)]) << label;
      EXPECT_DOUBLE_EQ(shard.RatePerSecond, 1400.0 * static_cast<double>(own) / c.exporters)
          << label;
      rate += shard.RatePerSecond;
      std::uint64_t packets = 0;
      std::size_t exporters = 0;
      for (const TSenderSettings& thread : SplitBetweenThreads(shard, c.threads)) {
        packets += thread.MaxPackets;
        for (std::size_t k = static_cast<std::size_t>(thread.FirstExporter);
             k < static_cast<std::size_t>(c.exporters);
             k += static_cast<std::size_t>(thread.ExporterStep)) {
          ++seen[k];
          ++exporters;
        }
      }
      EXPECT_EQ(packets, shard.MaxPackets) << label;
      EXPECT_EQ(exporters, own) << label;
    }
    EXPECT_DOUBLE_EQ(rate, 1400) << c.label;
    // Every exporter of the run in exactly one thread of one shard.
    EXPECT_EQ(seen, std::vector<int>(static_cast<std::size_t>(c.exporters), 1)) << c.label;
  }
}

TRunReport SampleReport() {
  TRunReport report;
  report.Version = "9.8";
  report.Format = efIpfix;
  report.Collector = "collector.example";
  report.Port = 2055;
  report.Start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797398095051));
  report.End = report.Start + std::chrono::milliseconds(1500);
  report.Seed = 18446744073709551615ULL;
  report.Faults.Drop = 0.25;
  report.Ending = "signal";
  TExporterTally first;
  first.Address = "127.0.0.2";
  first.SourcePort = 40000;
  first.Id = 7;
  first.Datagrams = 10;
  first.Records = 30;
  first.DatagramsSent = 9;  // two dropped, one duplicated
  first.RecordsSent = 27;
  first.Packets = 45;
  first.Bytes = 6000;
  first.FirstSequence = 0;
  first.LastSequence = 27;
  first.Dropped = 2;
  first.DroppedRecords = 6;
  first.Gaps = 1;
  first.Duplicated = 1;
  TExporterTally idle;  // never sent: no sequence numbers, the system's address
  idle.Id = 8;
  report.Exporters = {first, idle};
  report.FlowNames = {"web", "caf\xC3\xA9", "bad \xFF"};
  report.Flows = {{30, 6000}};
  return report;
}

// A reader on another thread (a metrics scrape) sees each exporter's live tally only grow while
// the run sends, and, once the run has ended, the numbers of the tallies the report is made of.
TEST(LiveTallies, OnlyGrowWhileTheRunSendsAndEndAsTheTallies) {
  TSimFlowList flows;
  testing::FillFlows(flows, 5);
  TSenderSettings run;
  run.SpeedMode = 3;
  run.Exporters = 3;
  run.MaxPackets = 30000;
  run.CountRecords = true;
  run.Faults.Drop = 0.05;
  run.Faults.Duplicate = 0.05;
  run.Faults.Reorder = 0.05;
  run.Faults.Seed = 9;
  run.Export.Format = efIpfix;
  TMemoryWire wire;
  TSenderRun sender(run, flows, 1, nullptr, TMemoryTransport::Maker(wire));
  const auto fields = [](const TExporterTally& Tally) {
    return std::vector<std::uint64_t>{Tally.Datagrams,  Tally.Records,   Tally.DatagramsSent,
                                      Tally.RecordsSent, Tally.Packets,  Tally.Bytes,
                                      Tally.Dropped,     Tally.Gaps,     Tally.Duplicated,
                                      Tally.Reordered,   Tally.NotSent};
  };
  std::vector<std::vector<std::uint64_t>> previous(3);
  std::size_t readings = 0;
  while (!sender.Finished()) {
    const std::vector<TExporterTally> live = sender.LiveTallies();
    ASSERT_EQ(live.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      const std::vector<std::uint64_t> now = fields(live[k]);
      if (!previous[k].empty()) {
        for (std::size_t f = 0; f < now.size(); ++f) {
          ASSERT_GE(now[f], previous[k][f]) << "exporter " << k << ", field " << f;
        }
      }
      previous[k] = now;
    }
    ++readings;
  }
  sender.WaitFor();
  ASSERT_EQ(sender.FailureMessage(), "");
  EXPECT_GT(readings, 0u);
  const std::vector<TExporterTally> live = sender.LiveTallies();
  const std::vector<TExporterTally> tallies = sender.ExporterTallies();
  ASSERT_EQ(tallies.size(), 3u);
  std::uint64_t datagrams = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(fields(live[k]), fields(tallies[k])) << "exporter " << k;
    EXPECT_GT(tallies[k].Dropped, 0u) << "exporter " << k;
    datagrams += tallies[k].Datagrams;
  }
  EXPECT_EQ(datagrams, 30000u);
}

TEST(RunReport, HoldsTheRunPerExporterAndPerFlow) {
  const nlohmann::json got = nlohmann::json::parse(RunReportText(SampleReport()));
  const nlohmann::json expected = R"({
    "version": "9.8", "format": "ipfix",
    "collector": {"host": "collector.example", "port": 2055}, "transport": "udp",
    "start": "2026-12-16T05:14:55.051Z", "end": "2026-12-16T05:14:56.551Z",
    "seed": 18446744073709551615, "seed_text": "18446744073709551615", "ending": "signal", "failure": null,
    "faults": {"drop": 0.25, "duplicate": 0.0, "reorder": 0.0, "reboot_every": 0.0,
               "template_late": false},
    "totals": {"datagrams": 10, "records": 30, "datagrams_sent": 9, "records_sent": 27,
               "packets": 45, "bytes": 6000, "dropped": 2, "dropped_records": 6},
    "exporters": [
      {"index": 0, "address": "127.0.0.2", "source_port": 40000, "id": 7, "datagrams": 10,
       "records": 30, "datagrams_sent": 9, "records_sent": 27, "packets": 45, "bytes": 6000, "first_sequence": 0, "last_sequence": 27,
       "faults": {"dropped": 2, "dropped_records": 6, "gaps": 1, "duplicated": 1,
                  "reordered": 0, "reboots": 0, "templates_late": 0}},
      {"index": 1, "address": null, "source_port": 0, "id": 8, "datagrams": 0, "records": 0,
       "datagrams_sent": 0, "records_sent": 0, "packets": 0, "bytes": 0, "first_sequence": null, "last_sequence": null,
       "faults": {"dropped": 0, "dropped_records": 0, "gaps": 0, "duplicated": 0,
                  "reordered": 0, "reboots": 0, "templates_late": 0}}],
    "flows": [{"index": 0, "name": "web", "records": 30, "bytes": 6000},
              {"index": 1, "name": "café", "records": 0, "bytes": 0},
              {"index": 2, "name": "bad \uFFFD", "records": 0, "bytes": 0}]
  })"_json;
  EXPECT_EQ(got, expected) << got.dump(2);
}

// An sFlow run's report adds the samples and what collectors count of them, per exporter and in
// the totals; the other formats' reports have none of these fields.
TEST(RunReport, SflowRunsAddTheirSamples) {
  TRunReport report = SampleReport();
  report.Format = efSflow;
  report.Exporters[0].CounterSamples = 3;
  report.Exporters[0].SampledPackets = 30000;
  report.Exporters[0].SampledBytes = 45000000;
  report.Exporters[1].CounterSamples = 1;
  const nlohmann::json got = nlohmann::json::parse(RunReportText(report));
  EXPECT_EQ(got["format"], "sflow");
  const nlohmann::json& totals = got["totals"];
  EXPECT_EQ(totals["flow_samples"], 30) << totals.dump();
  EXPECT_EQ(totals["counter_samples"], 4) << totals.dump();
  EXPECT_EQ(totals["sampled_packets"], 30000) << totals.dump();
  EXPECT_EQ(totals["sampled_bytes"], 45000000) << totals.dump();
  EXPECT_EQ(totals["records"], 30) << totals.dump();  // the other totals stay as they are
  EXPECT_EQ(got["exporters"][0]["flow_samples"], 30);
  EXPECT_EQ(got["exporters"][0]["sampled_bytes"], 45000000);
  EXPECT_EQ(got["exporters"][1]["counter_samples"], 1);
  EXPECT_EQ(got["exporters"][1]["sampled_packets"], 0);
  const nlohmann::json ipfix = nlohmann::json::parse(RunReportText(SampleReport()));
  EXPECT_FALSE(ipfix["totals"].contains("flow_samples"));
  EXPECT_FALSE(ipfix["exporters"][0].contains("sampled_packets"));
}

// A TCP run's report names its transport and adds each exporter's connections and what it gave
// up without one, per exporter and in the totals; a UDP run's report has none of these fields.
TEST(RunReport, TcpRunsAddTheirConnections) {
  TRunReport report = SampleReport();
  report.Transport = TTransportKind::Tcp;
  report.Exporters[0].Connects = 2;
  report.Exporters[0].ConnectFailures = 3;
  report.Exporters[0].ConnectionsLost = 1;
  report.Exporters[0].LastConnectFailure = "Connection refused";
  report.Exporters[0].NotSent = 4;
  report.Exporters[0].NotSentRecords = 12;
  report.Exporters[1].ConnectFailures = 5;
  const nlohmann::json got = nlohmann::json::parse(RunReportText(report));
  EXPECT_EQ(got["transport"], "tcp");
  EXPECT_EQ(got["exporters"][0]["connection"], R"({"connects": 2, "connect_failures": 3,
      "connections_lost": 1, "last_failure": "Connection refused", "datagrams_not_sent": 4,
      "records_not_sent": 12})"_json);
  EXPECT_EQ(got["exporters"][1]["connection"]["last_failure"], nullptr);
  const nlohmann::json& totals = got["totals"];
  EXPECT_EQ(totals["connects"], 2) << totals.dump();
  EXPECT_EQ(totals["connect_failures"], 8) << totals.dump();
  EXPECT_EQ(totals["datagrams_not_sent"], 4) << totals.dump();
  EXPECT_EQ(totals["records_not_sent"], 12) << totals.dump();
  EXPECT_EQ(totals["records_sent"], 27) << totals.dump();  // the other totals stay as they are
  const nlohmann::json udp = nlohmann::json::parse(RunReportText(SampleReport()));
  EXPECT_FALSE(udp["totals"].contains("datagrams_not_sent"));
  EXPECT_FALSE(udp["exporters"][0].contains("connection"));
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file is replaced whole, by a rename: a reader holding the old file keeps it whole, and no
// temporary file stays behind, also when the write fails.
TEST(RunReport, IsWrittenAtomically) {
  testing::TTempDir dir;
  const fs::path file = dir.Path() / "report.json";
  std::ofstream(file) << "old";
  std::ifstream reader(file);  // opened before the write
  WriteTextFile(file.string(), "new text\n");
  EXPECT_EQ(ReadAll(file), "new text\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old");
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir.Path())) names.push_back(entry.path());
  EXPECT_EQ(names, std::vector<fs::path>{file});
  // Readable as any file the process makes (the temporary file's own mode is the owner's only).
  const mode_t mask = ::umask(022);
  WriteTextFile(file.string(), "again");
  ::umask(mask);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  const fs::path folder = dir.Path() / "folder";
  fs::create_directory(folder);
  EXPECT_THROW(WriteTextFile(folder.string(), "x"), EFileError);  // a folder in the way
  EXPECT_THROW(WriteTextFile((dir.Path() / "missing" / "r.json").string(), "x"), EFileError);
  names.clear();
  for (const auto& entry : fs::directory_iterator(dir.Path())) names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<fs::path>{folder, file}));
}

TEST(RunReport, StatisticsAsOneJsonObjectALine) {
  const std::string line = StatisticsJson(TSenderCounters{1234, 500, 1500}, 2.5);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(line),
            R"({"elapsed": 2.5, "packets_per_second": 500, "flows_per_second": 1500,
                "packets_sent": 1234})"_json);
  // Packets a rate's schedule missed show only when there are some, in both forms.
  const TSenderCounters missed{1234, 500, 1500, 17};
  EXPECT_EQ(nlohmann::json::parse(StatisticsJson(missed, 2.5))["packets_missed"], 17);
  EXPECT_EQ(StatisticsTexts(missed).PacketsMissed, "17 packets missed");
  EXPECT_EQ(StatisticsTexts(TSenderCounters{1234, 500, 1500}).PacketsMissed, "");
  // So do the packets a TCP transport gave up, and the transport when it is named.
  const TSenderCounters notSent{1234, 500, 1500, 0, 40};
  const nlohmann::json tcp = nlohmann::json::parse(StatisticsJson(notSent, 2.5, {}, "tcp"));
  EXPECT_EQ(tcp["packets_not_sent"], 40);
  EXPECT_EQ(tcp["transport"], "tcp");
  EXPECT_FALSE(tcp.contains("packets_missed"));
  EXPECT_EQ(StatisticsTexts(notSent).PacketsNotSent, "40 packets not sent");
  EXPECT_EQ(StatisticsTexts(missed).PacketsNotSent, "");
}

}  // namespace
}  // namespace vandrel
