// A real Prometheus (Debian's prometheus package, 2.42 when written) scrapes vandrel-send's
// metrics endpoint through a 20-second run on loopback; its query API must then hold what the
// run report says. Prometheus asks for OpenMetrics, so its parser reads that exposition.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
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

constexpr const char* PrometheusPath = "/usr/bin/prometheus";

// Count ports of 127.0.0.1 that no socket holds now, all different: each bound by the system's
// choice, and all let go together (one let go at once could come back as the next).
std::vector<std::uint16_t> FreePorts(std::size_t Count) {
  std::vector<int> sockets;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < Count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no free port");
    }
    sockets.push_back(fd);
    ports.push_back(ntohs(address.sin_port));
  }
  for (const int fd : sockets) ::close(fd);
  return ports;
}

// The one value an instant query answers, or none while it answers no series (or not at all).
std::optional<double> QueryValue(httplib::Client& Client, const std::string& Query) {
  const httplib::Params parameters{{"query", Query}};
  const auto response = Client.Get("/api/v1/query", parameters, httplib::Headers{});
  if (!response || response->status != 200) return std::nullopt;
  const nlohmann::json answer = nlohmann::json::parse(response->body, nullptr, false);
  if (answer.is_discarded() || answer["status"] != "success") return std::nullopt;
  const nlohmann::json& result = answer["data"]["result"];
  if (!result.is_array() || result.size() != 1) return std::nullopt;
  return std::stod(result[0]["value"][1].get<std::string>());
}

TEST(PrometheusCollectorTest, ScrapesARunAndEndsWithTheReportsRecords) {
  if (!fs::exists(PrometheusPath)) GTEST_SKIP() << "prometheus not installed (package prometheus)";
  TTempDir dir;
  TLoopbackReceiver receiver;
  receiver.SetReceiveBuffer(4 << 20);
  receiver.StartDraining(TDrainOptions{true, false, {}});
  const fs::path setup = WriteSetup(dir.Path() / "setup.vdx", LoopbackSettings(receiver.Port()),
                                    {"web,1,TCP,10.0.0.1,1000-2000,192.168.1.0/24,80,-60,0,0,"
                                     "100-1500",
                                     "dns,1,UDP,10.0.0.53,53,10.0.0.9,1024-65535,-5,-1,0,80"});
  const std::vector<std::uint16_t> ports = FreePorts(2);
  const std::uint16_t metricsPort = ports[0];
  const std::uint16_t prometheusPort = ports[1];
  const fs::path config = dir.Path() / "prometheus.yml";
  std::ofstream(config) << "global:\n"
                           "  scrape_interval: 1s\n"
                           "  scrape_timeout: 1s\n"
                           "scrape_configs:\n"
                           "  - job_name: vandrel\n"
                           "    static_configs:\n"
                           "      - targets: ['127.0.0.1:"
                        << metricsPort << "']\n";
  TChildProcess prometheus(
      {PrometheusPath, "--config.file=" + config.string(),
       "--storage.tsdb.path=" + (dir.Path() / "data").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort), "--log.level=warn"});
  httplib::Client api("127.0.0.1", prometheusPort);
  api.set_connection_timeout(2);
  api.set_read_timeout(5);
  ASSERT_TRUE(PollUntil(
      [&] {
        const auto ready = api.Get("/-/ready");
        return ready && ready->status == 200;
      },
      30s, 100ms))
      << "Prometheus did not become ready";

  const fs::path reportFile = dir.Path() / "report.json";
  TChildProcess send({SendToolPath(), "--exporters", "2", "--rate", "1000", "--seconds", "20",
                      "--metrics", "127.0.0.1:" + std::to_string(metricsPort),
                      "--metrics-linger", "30", "--quiet", "--report", reportFile.string(),
                      setup.string()});
  if (!PollUntil([&] { return fs::exists(reportFile); }, 40s, 100ms)) {
    FAIL() << "no report after 40 s: " << send.Wait(1s).Err;
  }
  // Prometheus has scraped the ended run when it holds the finished state.
  ASSERT_TRUE(PollUntil(
      [&] { return QueryValue(api, "vandrel_run_state{state=\"finished\"}") == 1.0; }, 15s,
      200ms))
      << "Prometheus holds no scrape of the ended run";
  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
  const double records = report["totals"]["records"];
  EXPECT_GT(records, 0);
  EXPECT_EQ(QueryValue(api, "vandrel_records_sent_total"), records);
  EXPECT_EQ(QueryValue(api, "vandrel_datagrams_sent_total"),
            report["totals"]["datagrams_sent"].get<double>());
  EXPECT_EQ(QueryValue(api, "up{job=\"vandrel\"}"), 1.0);
  // The run was watched while it went, a sample a second.
  const std::optional<double> samples =
      QueryValue(api, "count_over_time(vandrel_records_sent_total[1m])");
  ASSERT_TRUE(samples);
  EXPECT_GE(*samples, 15);
  const std::optional<double> info = QueryValue(api, "vandrel_info{format=\"v5\"}");
  EXPECT_EQ(info, 1.0);

  send.Signal(SIGTERM);
  const TProcessResult sent = send.Wait(10s);
  EXPECT_EQ(sent.ExitCode, 0) << sent.Err;
  prometheus.Signal(SIGTERM);
  prometheus.Wait(10s);
}

}  // namespace
}  // namespace vandrel::testing
