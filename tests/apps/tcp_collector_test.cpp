// vandrel-send's IPFIX over TCP against decoders nobody here wrote: python3-ipfix's ipfix2csv
// collects the stream and stores one row a record, and tshark decodes a capture of a run whose
// collector goes away and comes back mid-run.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.h"
#include "loopbackcapture.h"
#include "flows/simfile.h"
#include "sendtool.h"
#include "support/polling.h"
#include "support/tempdir.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto ProcessTimeout = 30s;

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  socklen_t length = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  ::close(fd);
  return ntohs(in.sin_port);
}

// Whether a socket listens on 127.0.0.1:Port (/proc/net/tcp, state 0A).
bool Listening(std::uint16_t Port) {
  std::ifstream table("/proc/net/tcp");
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", Port);
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "0A") return true;
  }
  return false;
}

bool Installed(const char* Program) {
  return RunProcess({"sh", "-c", std::string("command -v ") + Program}, 10s).ExitCode == 0;
}

struct TCsvCase {
  const char* Name;
  const char* Setup;  // an example setup; none: 3,000 flows of the test's own
  std::vector<std::string> Options;
  std::vector<std::string> From;  // the exporters' addresses, as the collector names them
};

const TCsvCase CsvCases[] = {
    {"lab", "lab.vdx", {"--packets", "60", "--seed", "3"}, {"127.0.0.1"}},
    // Messages of 65 kB, the size of IPFIX's length field, from two exporters, each connecting
    // from its own address.
    {"large_messages",
     nullptr,
     {"--packets", "20", "--seed", "4", "--max-datagram", "65535", "--exporters", "2", "--bind",
      "127.0.0.2-127.0.0.3"},
     {"127.0.0.2", "127.0.0.3"}},
};

// A setup of Count flows of one line each, to PORT on loopback.
fs::path ManyFlows(const fs::path& Folder, int Count) {
  std::vector<std::string> lines;
  for (int i = 0; i < Count; ++i) {
    lines.push_back("f" + std::to_string(i) + ",1,tcp,10.0." + std::to_string(i / 250) + "." +
                    std::to_string(i % 250 + 1) + ",1000-2000,192.168.0.1,80,-60,0,0,100-1500");
  }
  TSimSettings settings;
  settings.Collector = "127.0.0.1";
  return WriteSetup(Folder / "many.vdx", settings, lines);
}

void PrintTo(const TCsvCase& Case, std::ostream* Out) { *Out << Case.Name; }

class Ipfix2csvTest : public ::testing::TestWithParam<TCsvCase> {};

// ipfix2csv stores a row for every record the report says was sent, and their packets and bytes
// add up to the report's.
TEST_P(Ipfix2csvTest, StoresOneRowPerRecordOfTheReport) {
  if (!Installed("ipfix2csv")) GTEST_SKIP() << "ipfix2csv (python3-ipfix) is not installed";
  const TCsvCase& c = GetParam();
  TTempDir dir;
  const fs::path reportFile = dir.Path() / "report.json";
  const std::uint16_t port = FreeTcpPort();
  // Unbuffered, so that its rows show as it stores them.
  TChildProcess collector({"ipfix2csv", "--collect", "tcp", "--bind", "127.0.0.1", "--port",
                           std::to_string(port), "packetDeltaCount", "octetDeltaCount"},
                          {"PYTHONUNBUFFERED=1"});
  ASSERT_TRUE(PollUntil([&] { return Listening(port); }, 20s, 10ms)) << collector.Wait(1s).Err;

  std::vector<std::string> command = {SendToolPath(), "--format", "ipfix", "--transport", "tcp",
                                      "--collector", "127.0.0.1", "--port", std::to_string(port),
                                      "--mode", "0", "--speed", "1", "--stats", "json",
                                      "--report", reportFile.string()};
  command.insert(command.end(), c.Options.begin(), c.Options.end());
  command.push_back(c.Setup != nullptr ? (ExamplesDir() / c.Setup).string()
                                       : ManyFlows(dir.Path(), 3000).string());
  const TProcessResult send = RunProcess(command, ProcessTimeout);
  ASSERT_EQ(send.ExitCode, 0) << send.Err;
  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
  const nlohmann::json& totals = report["totals"];
  EXPECT_EQ(report["transport"], "tcp");
  EXPECT_EQ(totals["datagrams_not_sent"], 0);
  EXPECT_EQ(totals["records_sent"], totals["records"]);
  const std::vector<std::string> statistics = SplitLines(send.Out);
  ASSERT_FALSE(statistics.empty());
  const nlohmann::json last = nlohmann::json::parse(statistics.back());
  EXPECT_EQ(last["transport"], "tcp") << statistics.back();
  EXPECT_EQ(last["packets_sent"], totals["datagrams"]) << statistics.back();
  EXPECT_FALSE(last.contains("packets_not_sent")) << statistics.back();
  const auto records = totals["records_sent"].get<std::size_t>();
  ASSERT_GT(records, 0u);

  // A header row for each connection, then one row a record.
  std::vector<std::string> rows;
  const std::size_t connections = report["exporters"].size();
  PollUntil(
      [&] {
        while (const auto line = collector.ReadOutLine(10ms)) rows.push_back(*line);
        return rows.size() >= records + connections;
      },
      20s, 10ms);
  collector.Signal(SIGINT);
  const TProcessResult collected = collector.Wait(ProcessTimeout);
  for (const std::string& address : c.From) {
    EXPECT_NE(collected.Err.find("connection from ('" + address + "'"), std::string::npos)
        << collected.Err;
  }
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::size_t stored = 0;
  for (const std::string& row : rows) {
    if (row.rfind("\"packetDeltaCount\"", 0) == 0) continue;
    const std::size_t comma = row.find(',');
    ASSERT_NE(comma, std::string::npos) << row;
    packets += std::stoull(row.substr(1, comma - 2));
    bytes += std::stoull(row.substr(comma + 2, row.size() - comma - 3));
    ++stored;
  }
  EXPECT_EQ(stored, records);
  EXPECT_EQ(packets, totals["packets"].get<std::uint64_t>());
  EXPECT_EQ(bytes, totals["bytes"].get<std::uint64_t>());
}

INSTANTIATE_TEST_SUITE_P(Runs, Ipfix2csvTest, ::testing::ValuesIn(CsvCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A collector of its own for the restart: it accepts on Port (again after a restart: the port
// is reused) and reads every connection, counting the bytes. Stop is a collector that goes away
// cleanly: it closes its listener, ends its side of each connection, and reads what is still on
// the way until the sender ends its side too (for up to 5 s).
class TRestartableCollector {
 public:
  explicit TRestartableCollector(std::uint16_t Port) : FPort(Port) { Open(); }
  ~TRestartableCollector() { Stop(); }
  TRestartableCollector(const TRestartableCollector&) = delete;
  TRestartableCollector& operator=(const TRestartableCollector&) = delete;

  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  void Open() {
    FStop = false;
    Listening = false;
    FThread = std::thread([this] { Run(); });
  }
  std::atomic<std::size_t> Bytes{0};
  std::atomic<bool> Listening{false};

 private:
  void Run() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(FPort);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
        ::listen(listener, 4) != 0) {
      ::close(listener);
      return;
    }
    Listening = true;
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<std::uint8_t> buffer(65536);
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    const auto open = [&fds] {
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].fd >= 0) return true;
      }
      return false;
    };
    while (until == std::chrono::steady_clock::time_point::max() ||
           (open() && std::chrono::steady_clock::now() < until)) {
      if (FStop && until == std::chrono::steady_clock::time_point::max()) {
        ::close(listener);
        fds[0].fd = -1;
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].fd >= 0) ::shutdown(fds[i].fd, SHUT_WR);
        }
        until = std::chrono::steady_clock::now() + 5s;
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].fd >= 0 && (fds[0].revents & POLLIN)) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0 || fds[i].fd < 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
          Bytes += static_cast<std::size_t>(n);
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;  // poll skips it
        }
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd >= 0) ::close(fds[i].fd);
    }
    if (fds[0].fd >= 0) ::close(listener);
    Listening = false;
  }

  std::uint16_t FPort;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// A collector that goes away mid-run and comes back gets the templates first on the new
// connection, and tshark decodes every data set after them, with nothing malformed.
TEST(TcpTransportRun, ARestartedCollectorGetsTheTemplatesAgain) {
  if (!Installed("tshark")) GTEST_SKIP() << "tshark is not installed";
  TTempDir dir;
  const fs::path pcap = dir.Path() / "run.pcapng";
  const fs::path reportFile = dir.Path() / "report.json";
  const std::uint16_t port = FreeTcpPort();

  TLoopbackCapture tshark(pcap, "tcp port " + std::to_string(port), ProcessTimeout);
  // The capture has started once a connection attempt to the port shows in its file.
  const auto probe = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);  // refused: nothing listens yet
    ::close(fd);
  };
  if (!tshark.Started(probe)) {
    const TProcessResult failed = tshark.Stop();
    GTEST_SKIP() << "tshark cannot capture on lo here: " << failed.Err;
  }

  TRestartableCollector collector(port);
  ASSERT_TRUE(PollUntil([&] { return collector.Listening.load(); }, 10s));
  TChildProcess send({SendToolPath(), "--format", "ipfix", "--transport", "tcp", "--collector",
                      "127.0.0.1", "--port", std::to_string(port), "--rate", "100", "--seconds",
                      "3", "--seed", "11", "--report", reportFile.string(),
                      (ExamplesDir() / "lab.vdx").string()});
  ASSERT_TRUE(PollUntil([&] { return collector.Bytes.load() > 5000; }, 20s));
  collector.Stop();
  std::this_thread::sleep_for(300ms);  // a while without a collector: attempts are refused
  collector.Open();
  ASSERT_TRUE(PollUntil([&] { return collector.Listening.load(); }, 10s));
  const TProcessResult run = send.Wait(ProcessTimeout);
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
  const nlohmann::json& connection = report["exporters"][0]["connection"];
  ASSERT_EQ(connection["connects"], 2) << report.dump(1);
  EXPECT_GE(connection["connections_lost"].get<int>(), 1) << report.dump(1);

  // The capture holds the run once the second connection's end (a FIN to the collector) shows.
  const auto decoded = [&](const std::string& Filter, const std::vector<std::string>& Fields) {
    std::vector<std::string> command = {"tshark", "-r", pcap.string(), "-d",
                                        "tcp.port==" + std::to_string(port) + ",cflow", "-Y",
                                        Filter, "-T", "fields", "-E", "separator=|"};
    for (const std::string& field : Fields) {
      command.push_back("-e");
      command.push_back(field);
    }
    return SplitLines(RunProcess(command, ProcessTimeout).Out);
  };
  PollUntil(
      [&] {
        return decoded("tcp.flags.fin==1 && tcp.dstport==" + std::to_string(port), {"tcp.stream"})
                   .size() >= 2;
      },
      20s, 200ms);
  tshark.Stop();

  EXPECT_TRUE(decoded("_ws.malformed || _ws.expert.severity==error", {"frame.number"}).empty());
  // Per TCP connection, in order, the set IDs of each IPFIX message tshark decoded.
  // Per TCP connection, in order, the set IDs of the IPFIX messages tshark decoded.
  std::map<int, std::vector<std::string>> sets;
  for (const std::string& line : decoded("cflow", {"tcp.stream", "cflow.flowset_id"})) {
    const std::size_t bar = line.find('|');
    std::stringstream ids(line.substr(bar + 1));
    for (std::string id; std::getline(ids, id, ',');) {
      sets[std::stoi(line.substr(0, bar))].push_back(id);
    }
  }
  ASSERT_EQ(sets.size(), 2u) << "two connections carried IPFIX";
  for (const auto& [stream, ids] : sets) {
    ASSERT_GT(ids.size(), 2u);
    EXPECT_EQ(ids.front(), "2") << "connection " << stream << " starts with the template set";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "2"), 1) << "connection " << stream;
  }
  // Every data record sent was decoded with its template.
  std::int64_t decodedRecords = 0;
  for (const std::string& line : decoded("cflow.od_id", {"cflow.srcaddr"})) {
    std::stringstream fields(line);
    for (std::string value; std::getline(fields, value, ',');) ++decodedRecords;
  }
  EXPECT_EQ(decodedRecords, report["totals"]["records_sent"].get<std::int64_t>());
}

}  // namespace
}  // namespace vandrel::testing
