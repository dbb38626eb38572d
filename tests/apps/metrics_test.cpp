// vandrel-send's metrics endpoint scraped as Prometheus scrapes it, over HTTP on loopback with
// cpp-httplib's client; its quiet and paced statistics lines.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "childprocess.h"
#include "sendtool.h"
#include "support/flowsetup.h"
#include "support/loopbackreceiver.h"
#include "support/polling.h"
#include "support/tempdir.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto RunTimeout = 60s;

const std::vector<std::string> ThreeFlows = {
    "web,1,TCP,10.0-20.*.1,1000-2000,192.168.1.0/24,80,-60,0,0,100-1500",
    "dns,1,UDP,10.0.0.53,53,10.0.0.9,1024-65535,-5,-1,0,80",
    "ping,1,ICMP,172.16.0.1,0,172.16.0.2,2048,-1,0,0,84",
};

// A TCP socket listening on Address (IPv4 or IPv6 text) at a port the system picks: the port is
// free for the test once the socket is closed, or taken while it lives.
class TListener {
 public:
  explicit TListener(const std::string& Address) {
    const bool ipv6 = Address.find(':') != std::string::npos;
    FSocket = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (ipv6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      inet_pton(AF_INET6, Address.c_str(), &address->sin6_addr);
      size = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      inet_pton(AF_INET, Address.c_str(), &address->sin_addr);
      size = sizeof *address;
    }
    if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
        ::listen(FSocket, 1) != 0 ||
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
      throw std::runtime_error("cannot listen on " + Address);
    }
    FPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~TListener() { Close(); }
  void Close() {
    if (FSocket >= 0) ::close(FSocket);
    FSocket = -1;
  }
  std::uint16_t Port() const { return FPort; }

 private:
  int FSocket = -1;
  std::uint16_t FPort = 0;
};

// A port of Address that no socket holds now.
std::uint16_t FreePort(const std::string& Address) { return TListener(Address).Port(); }

// One scrape: the samples by name and labels ("vandrel_x_total{a=\"b\"}"), and the text.
struct TScrape {
  std::map<std::string, double> Samples;
  std::string Text;
};

std::optional<TScrape> Scrape(const std::string& Host, std::uint16_t Port) {
  httplib::Client client(Host, Port);
  client.set_connection_timeout(2);
  client.set_read_timeout(2);
  const auto response = client.Get("/metrics");
  if (!response || response->status != 200) return std::nullopt;
  TScrape scrape;
  scrape.Text = response->body;
  for (const std::string& line : SplitLines(response->body)) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.rfind(' ');
    scrape.Samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return scrape;
}

double Sample(const TScrape& Scrape, const std::string& Key) {
  const auto found = Scrape.Samples.find(Key);
  EXPECT_NE(found, Scrape.Samples.end()) << Key << " not in\n" << Scrape.Text;
  return found == Scrape.Samples.end() ? -1 : found->second;
}

std::vector<std::string> WithTool(std::vector<std::string> Args) {
  Args.insert(Args.begin(), SendToolPath());
  return Args;
}

class MetricsEndpoint : public ::testing::Test {
 protected:
  MetricsEndpoint() {
    Receiver.SetReceiveBuffer(4 << 20);
    Receiver.StartDraining();
  }
  fs::path SetupFile() {
    return WriteSetup(Dir.Path() / "setup.vdx", LoopbackSettings(Receiver.Port()), ThreeFlows);
  }

  TTempDir Dir;
  TLoopbackReceiver Receiver;
};

// Scrapes through a run of 2 threads and 4 exporters with every fault: no counter ever goes
// down, and the scrape after the run (the endpoint lingers) shows what the report says, exporter
// by exporter.
TEST_F(MetricsEndpoint, CountersOnlyGrowAndTheLastScrapeEqualsTheReport) {
  const std::uint16_t port = FreePort("127.0.0.1");
  const fs::path reportFile = Dir.Path() / "report.json";
  TChildProcess child(WithTool(
      {"--exporters", "4", "--threads", "2", "--bind", "127.0.0.2-127.0.0.5", "--format", "ipfix",
       "--rate", "3000", "--seconds", "2", "--drop", "0.05", "--duplicate", "0.05", "--reorder",
       "0.05", "--reboot-every", "0.5", "--seed", "3", "--domain-id", "40", "--metrics",
       "127.0.0.1:" + std::to_string(port), "--metrics-per-exporter", "--metrics-linger", "30",
       "--quiet", "--report", reportFile.string(), SetupFile().string()}));
  std::optional<TScrape> previous;
  std::optional<TScrape> during;
  std::size_t scrapes = 0;
  const bool ended = PollUntil(
      [&] {
        const bool reported = fs::exists(reportFile);
        const std::optional<TScrape> now = Scrape("127.0.0.1", port);
        if (!now) return false;
        ++scrapes;
        if (previous) {
          for (const auto& [key, value] : previous->Samples) {
            if (key.find("_total") == std::string::npos) continue;
            const auto found = now->Samples.find(key);
            EXPECT_NE(found, now->Samples.end()) << key << " went away";
            if (found != now->Samples.end()) {
              EXPECT_GE(found->second, value) << key;
            }
          }
        }
        if (!during && now->Samples.count("vandrel_run_state{state=\"running\"}") != 0 &&
            now->Samples.at("vandrel_run_state{state=\"running\"}") == 1) {
          during = now;
        }
        previous = now;
        return reported;
      },
      30s, 50ms);
  ASSERT_TRUE(ended) << "no report after 30 s";
  EXPECT_GT(scrapes, 10u);
  ASSERT_TRUE(during) << "no scrape while the run was running";
  const std::optional<TScrape> last = Scrape("127.0.0.1", port);
  ASSERT_TRUE(last);
  EXPECT_EQ(Sample(*last, "vandrel_run_state{state=\"finished\"}"), 1);
  EXPECT_EQ(Sample(*last, "vandrel_exporters"), 4);
  EXPECT_EQ(Sample(*last, "vandrel_sender_threads"), 2);
  EXPECT_EQ(Sample(*last, "vandrel_target_rate_packets_per_second"), 3000);

  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
  ASSERT_EQ(report["exporters"].size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    const nlohmann::json& exporter = report["exporters"][k];
    const std::string labels = "{exporter=\"127.0.0." + std::to_string(2 + k) + "\",domain=\"" +
                               std::to_string(40 + k) + "\",format=\"ipfix\"";
    const struct {
      const char* Name;
      std::uint64_t Reported;
    } counters[] = {
        {"vandrel_datagrams_built_total", exporter["datagrams"]},
        {"vandrel_datagrams_sent_total", exporter["datagrams_sent"]},
        {"vandrel_records_built_total", exporter["records"]},
        {"vandrel_records_sent_total", exporter["records_sent"]},
        {"vandrel_record_packets_total", exporter["packets"]},
        {"vandrel_record_bytes_total", exporter["bytes"]},
        {"vandrel_sequence_gaps_total", exporter["faults"]["gaps"]},
    };
    for (const auto& counter : counters) {
      EXPECT_EQ(Sample(*last, counter.Name + labels + "}"), counter.Reported)
          << counter.Name << " of exporter " << k;
    }
    const struct {
      const char* Kind;
      const char* Field;
    } faults[] = {{"drop", "dropped"},
                  {"duplicate", "duplicated"},
                  {"reorder", "reordered"},
                  {"reboot", "reboots"}};
    for (const auto& fault : faults) {
      const std::uint64_t reported = exporter["faults"][fault.Field];
      EXPECT_GT(reported, 0u) << fault.Field << " of exporter " << k;
      EXPECT_EQ(Sample(*last, "vandrel_faults_total" + labels + ",kind=\"" + fault.Kind + "\"}"),
                reported)
          << fault.Kind << " of exporter " << k;
    }
  }
  EXPECT_EQ(Sample(*last, "vandrel_packets_missed_total"), report["packets_missed"]);

  // Prometheus' own linter reads a scrape taken while the run sent.
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    const fs::path scraped = Dir.Path() / "scrape.txt";
    std::ofstream(scraped) << during->Text;
    const TProcessResult check = RunProcess(
        {"sh", "-c", "promtool check metrics < \"$0\"", scraped.string()}, 10s);
    EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
    EXPECT_EQ(check.Out + check.Err, "");
  }

  // A stop signal ends the lingering at once.
  const auto stop = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  const TProcessResult result = child.Wait(RunTimeout);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
  EXPECT_EQ(result.Out, "") << "--quiet";
}

// An IPv6 endpoint without --metrics-per-exporter: one series holds every exporter's counts, and
// the statistics line counts all of them too.
TEST_F(MetricsEndpoint, ServesOneSeriesForAllExportersOnIpv6) {
  const std::uint16_t port = FreePort("::1");
  TChildProcess child(WithTool({"--exporters", "3", "--packets", "20", "--metrics",
                                "[::1]:" + std::to_string(port), "--metrics-linger", "30",
                                SetupFile().string()}));
  std::optional<TScrape> last;
  ASSERT_TRUE(PollUntil(
      [&] {
        last = Scrape("::1", port);
        return last && last->Samples["vandrel_run_state{state=\"finished\"}"] == 1;
      },
      20s, 50ms));
  // NetFlow v5: one datagram a pass, three records in each.
  EXPECT_EQ(Sample(*last, "vandrel_datagrams_sent_total{format=\"v5\"}"), 20);
  EXPECT_EQ(Sample(*last, "vandrel_records_sent_total{format=\"v5\"}"), 60);
  EXPECT_EQ(last->Text.find("exporter="), std::string::npos);
  // Without --report the records' packets and bytes are not counted, and not shown.
  EXPECT_EQ(last->Text.find("vandrel_record_bytes_total"), std::string::npos);
  // The example dashboard queries only metrics the endpoint has.
  const nlohmann::json dashboard =
      nlohmann::json::parse(ReadFileBytes(ExamplesDir() / "grafana-dashboard.json"));
  const std::regex metricName("vandrel_[a-z_]+");
  std::size_t names = 0;
  for (const nlohmann::json& panel : dashboard["panels"]) {
    for (const nlohmann::json& target : panel["targets"]) {
      const std::string expr = target["expr"];
      for (auto it = std::sregex_iterator(expr.begin(), expr.end(), metricName);
           it != std::sregex_iterator(); ++it) {
        ++names;
        EXPECT_NE(last->Text.find("\n" + it->str()), std::string::npos)
            << it->str() << " in the dashboard's " << expr;
      }
    }
  }
  EXPECT_GT(names, 0u);
  child.Signal(SIGINT);
  const TProcessResult result = child.Wait(RunTimeout);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  // The scrapes took nothing from the statistics line's counts.
  const std::vector<std::string> lines = SplitLines(result.Out);
  ASSERT_FALSE(lines.empty());
  const std::optional<TStatisticsLine> final = ParseStatisticsLine(lines.back());
  ASSERT_TRUE(final) << lines.back();
  EXPECT_EQ(final->PacketsSent, 20);
  EXPECT_EQ(Receiver.Drain().size(), 20u);
}

// What the endpoint cannot have is refused before anything is sent, with exit status 2.
TEST_F(MetricsEndpoint, RefusesAnAddressItCannotServeBeforeSending) {
  const std::string file = SetupFile().string();
  TListener taken("127.0.0.1");
  const std::string takenAt = "127.0.0.1:" + std::to_string(taken.Port());
  const struct {
    std::vector<std::string> Args;
    std::string Says;
  } cases[] = {
      {{"--metrics", takenAt}, "--metrics " + takenAt + ": cannot listen there: Address already in use"},
      // A documentation address (RFC 5737) that no host of ours has: nothing goes to it.
      {{"--metrics", "192.0.2.1:9464"},
       "--metrics 192.0.2.1:9464: cannot listen there: Cannot assign requested address"},
      {{"--metrics", "127.0.0.1"}, "not ADDR:PORT"},
      {{"--metrics", "127.0.0.1:"}, "not ADDR:PORT"},
      {{"--metrics", "127.0.0.1:65536"}, "not ADDR:PORT"},
      {{"--metrics", "localhost:9464"}, "not ADDR:PORT"},
      {{"--metrics", "::1:9464"}, "not ADDR:PORT"},
      {{"--metrics", "[::1]"}, "not ADDR:PORT"},
      {{"--metrics", "[127.0.0.1]:9464"}, "not ADDR:PORT"},
      {{"--metrics-linger", "3"}, "--metrics-linger: only the metrics endpoint has it"},
      {{"--metrics-per-exporter"}, "--metrics-per-exporter: only the metrics endpoint has it"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"--packets", "100", file});
    const TProcessResult result = RunProcess(WithTool(args), RunTimeout);
    EXPECT_EQ(result.ExitCode, 2) << c.Args[0] << " " << c.Args.back() << "\n" << result.Err;
    EXPECT_NE(result.Err.find(c.Says), std::string::npos) << result.Err;
    EXPECT_EQ(result.Out, "") << c.Args.back();
  }
  EXPECT_TRUE(Receiver.Drain().empty());
}

// --quiet prints no line, --stats-interval paces them.
TEST_F(MetricsEndpoint, QuietAndPacedStatisticsLines) {
  const std::string file = SetupFile().string();
  const TProcessResult quiet =
      RunProcess(WithTool({"--quiet", "--rate", "100", "--seconds", "1.2", file}), RunTimeout);
  EXPECT_EQ(quiet.ExitCode, 0) << quiet.Err;
  EXPECT_EQ(quiet.Out, "");
  EXPECT_FALSE(Receiver.Drain().empty());

  const TProcessResult paced = RunProcess(
      WithTool({"--stats-interval", "0.25", "--rate", "100", "--seconds", "1.1", file}),
      RunTimeout);
  EXPECT_EQ(paced.ExitCode, 0) << paced.Err;
  const std::vector<std::string> lines = SplitLines(paced.Out);
  // Lines at 0.25, 0.5, 0.75 and 1 s, and the last one at the end.
  EXPECT_GE(lines.size(), 4u) << paced.Out;
  EXPECT_LE(lines.size(), 6u) << paced.Out;
  for (const std::string& line : lines) EXPECT_TRUE(ParseStatisticsLine(line)) << line;
  // Too short a period would never end a line's loop, too long a wait overflows the clocks.
  for (const auto& [option, value] : {std::pair<const char*, const char*>{"--stats-interval", "0"},
                                      {"--stats-interval", "1e-12"},
                                      {"--stats-interval", "1e300"},
                                      {"--metrics-linger", "-1"},
                                      {"--metrics-linger", "1e300"}}) {
    const TProcessResult refused = RunProcess(
        WithTool({option, value, "--metrics", "127.0.0.1:0", "--packets", "3", file}), RunTimeout);
    EXPECT_EQ(refused.ExitCode, 2) << option << " " << value;
    EXPECT_NE(refused.Err.find("is not a number of seconds from"), std::string::npos)
        << refused.Err;
  }
}

}  // namespace
}  // namespace vandrel::testing
