// The metrics exposition: the text Prometheus and OpenMetrics scrapers read, written from a
// snapshot, and checked by promtool (Prometheus' own linter) where it is installed.

#include "engine/metricstext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/tempdir.h"

namespace vandrel {
namespace {

TMetricsSnapshot TwoExporters() {
  TMetricsSnapshot snapshot;
  snapshot.Version = "1.0";
  snapshot.Format = efIpfix;
  // A host name cannot hold these, but a label value must survive any text.
  snapshot.Collector = "col\"lec\\tor\n:4739";
  snapshot.Seed = 18446744073709551615ULL;
  snapshot.TargetRate = 2500.5;
  snapshot.Exporters = 2;
  snapshot.Threads = 1;
  snapshot.State = TRunState::Running;
  snapshot.StartTime = 1767225600.25;
  snapshot.PacketsMissed = 7;
  for (std::uint32_t k = 0; k < 2; ++k) {
    TMetricsExporter exporter;
    exporter.Name = "127.0.0." + std::to_string(2 + k);
    exporter.Domain = 10 + k;
    exporter.Tally.Datagrams = 100 + k;
    exporter.Tally.DatagramsSent = 90 + k;
    exporter.Tally.Records = 1000 + k;
    exporter.Tally.RecordsSent = 900 + k;
    exporter.Tally.Packets = 5000;
    exporter.Tally.Bytes = 1u << 20;
    exporter.Tally.Dropped = 3;
    exporter.Tally.Gaps = 2;
    exporter.Tally.Duplicated = 1;
    exporter.Tally.Reboots = 4;
    exporter.Tally.NotSent = k;
    snapshot.ExporterCounters.push_back(exporter);
  }
  return snapshot;
}

bool Has(const std::string& Text, const std::string& Line) {
  return Text.find("\n" + Line + "\n") != std::string::npos;
}

TEST(MetricsText, OneSeriesForAllExportersOrOnePerExporter) {
  TMetricsSnapshot snapshot = TwoExporters();
  const std::string all = MetricsText(snapshot, TExposition::Prometheus);
  const struct {
    const char* Line;
  } summed[] = {
      {"# TYPE vandrel_records_sent_total counter"},
      {"vandrel_datagrams_built_total{format=\"ipfix\"} 201"},
      {"vandrel_datagrams_sent_total{format=\"ipfix\"} 181"},
      {"vandrel_records_sent_total{format=\"ipfix\"} 1801"},
      {"vandrel_record_bytes_total{format=\"ipfix\"} 2097152"},
      {"vandrel_sequence_gaps_total{format=\"ipfix\"} 4"},
      {"vandrel_send_errors_total{format=\"ipfix\"} 1"},
      {"vandrel_faults_total{format=\"ipfix\",kind=\"drop\"} 6"},
      {"vandrel_faults_total{format=\"ipfix\",kind=\"reboot\"} 8"},
      {"vandrel_packets_missed_total 7"},
      {"vandrel_target_rate_packets_per_second 2500.5"},
      {"vandrel_run_state{state=\"running\"} 1"},
      {"vandrel_run_state{state=\"finished\"} 0"},
      {"vandrel_start_time_seconds 1767225600.25"},
      {"# TYPE vandrel_info gauge"},
      {"vandrel_info{version=\"1.0\",format=\"ipfix\",collector=\"col\\\"lec\\\\tor\\n:4739\","
       "seed=\"18446744073709551615\"} 1"},
  };
  for (const auto& line : summed) EXPECT_TRUE(Has(all, line.Line)) << line.Line << "\n" << all;
  EXPECT_EQ(all.find("exporter="), std::string::npos);
  EXPECT_EQ(all.find("# EOF"), std::string::npos);

  snapshot.PerExporter = true;
  const std::string each = MetricsText(snapshot, TExposition::Prometheus);
  for (const char* line :
       {"vandrel_records_sent_total{exporter=\"127.0.0.2\",domain=\"10\",format=\"ipfix\"} 900",
        "vandrel_records_sent_total{exporter=\"127.0.0.3\",domain=\"11\",format=\"ipfix\"} 901",
        "vandrel_faults_total{exporter=\"127.0.0.3\",domain=\"11\",format=\"ipfix\","
        "kind=\"duplicate\"} 1"}) {
    EXPECT_TRUE(Has(each, line)) << line << "\n" << each;
  }
  EXPECT_EQ(each.find("vandrel_records_sent_total{format="), std::string::npos);

  // A run that does not count its records' packets and bytes shows none of them.
  snapshot.RecordCounts = false;
  const std::string uncounted = MetricsText(snapshot, TExposition::Prometheus);
  EXPECT_EQ(uncounted.find("vandrel_record_"), std::string::npos);
  EXPECT_NE(uncounted.find("vandrel_records_sent_total"), std::string::npos);
}

TEST(MetricsText, OpenMetricsNamesCounterFamiliesWithoutTotalAndEnds) {
  const std::string text = MetricsText(TwoExporters(), TExposition::OpenMetrics);
  for (const char* line : {"# TYPE vandrel_records_sent counter",
                           "vandrel_records_sent_total{format=\"ipfix\"} 1801",
                           "# TYPE vandrel info", "# TYPE vandrel_run_state gauge"}) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
  ASSERT_GE(text.size(), 6u);
  EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
  EXPECT_EQ(text.find("_total counter"), std::string::npos);
}

TEST(MetricsText, TheScrapersAcceptHeaderChoosesTheFormat) {
  const struct {
    const char* Accept;
    TExposition Format;
  } cases[] = {
      // Prometheus 2.42's own scrape header.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       TExposition::OpenMetrics},
      {"application/openmetrics-text; version=1.0.0", TExposition::OpenMetrics},
      {"text/plain;version=0.0.4", TExposition::Prometheus},
      {"", TExposition::Prometheus},
      {"*/*", TExposition::Prometheus},
      {"application/openmetrics-text;q=0", TExposition::Prometheus},
      {"text/plain;q=0.9, application/openmetrics-text;q=0.5", TExposition::Prometheus},
      {"text/html, application/openmetrics-text;q=0.2", TExposition::OpenMetrics},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpositionFor(c.Accept), c.Format) << c.Accept;
}

// promtool check metrics parses the text format as Prometheus does and lints the names (units,
// _total on counters, help texts).
TEST(MetricsText, PromtoolAcceptsTheExposition) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not installed (package prometheus)";
  }
  testing::TTempDir dir;
  for (const bool perExporter : {false, true}) {
    TMetricsSnapshot snapshot = TwoExporters();
    snapshot.PerExporter = perExporter;
    const std::filesystem::path file = dir.Path() / "metrics.txt";
    const std::filesystem::path out = dir.Path() / "promtool.txt";
    std::ofstream(file) << MetricsText(snapshot, TExposition::Prometheus);
    const std::string command =
        "promtool check metrics < '" + file.string() + "' > '" + out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream said(out);
    const std::string text((std::istreambuf_iterator<char>(said)), {});
    EXPECT_EQ(status, 0) << "per exporter " << perExporter << ":\n" << text;
    EXPECT_EQ(text, "") << "per exporter " << perExporter;
  }
}

}  // namespace
}  // namespace vandrel
