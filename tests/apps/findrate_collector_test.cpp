// vandrel-send --find-rate against collectors on loopback: a test collector of known capacity,
// Debian's nfcapd with a shrunk socket buffer, and sfcapd; and the searches it refuses or cuts
// short. The searches time their trials, so these tests run one at a time (RUN_SERIAL), and a
// search that misses is run once more before the test fails: a loaded machine may stall either
// side for a moment.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/findrate.h"
#include "childprocess.h"
#include "nfacctd.h"
#include "nfcapd.h"
#include "sendtool.h"
#include "support/loopbackreceiver.h"
#include "support/polling.h"
#include "support/tempdir.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto SearchTimeout = 300s;

// A collector that reads at most Capacity datagrams a second from a loopback socket with a small
// receive buffer, and so loses what comes faster once the buffer is full. Reading is paced by a
// token bucket that may catch up a short stall of its own (BurstSeconds), so that its capacity
// stays Capacity on a busy machine. With CountFile it writes the datagrams read so far into
// that file every 20 ms, for a count command to print.
class TCapacityCollector {
 public:
  static constexpr double BurstSeconds = 0.1;

  explicit TCapacityCollector(double Capacity, fs::path CountFile = {})
      : FCapacity(Capacity), FCountFile(std::move(CountFile)) {
    FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffer = 65536;  // the system doubles it
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the test collector");
    }
    socklen_t length = sizeof address;
    ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    timeval timeout{0, 20000};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    FThread = std::thread([this] { Read(); });
  }
  ~TCapacityCollector() {
    FStop = true;
    FThread.join();
    ::close(FSocket);
  }
  TCapacityCollector(const TCapacityCollector&) = delete;
  TCapacityCollector& operator=(const TCapacityCollector&) = delete;

  std::uint16_t Port() const { return FPort; }

 private:
  void Read() {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / FCapacity));
    const auto burst = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(BurstSeconds));
    Clock::time_point allowed = Clock::now();
    Clock::time_point written = Clock::now();
    std::uint64_t count = 0;
    char datagram[65536];
    while (!FStop) {
      if (!FCountFile.empty() && Clock::now() - written > 20ms) {
        std::ofstream(FCountFile.string() + ".new") << count << "\n";
        fs::rename(FCountFile.string() + ".new", FCountFile);
        written = Clock::now();
      }
      if (::recv(FSocket, datagram, sizeof datagram, 0) < 0) continue;
      ++count;
      const Clock::time_point now = Clock::now();
      allowed = std::max(allowed, now - burst) + period;
      if (allowed > now) std::this_thread::sleep_until(allowed);
    }
  }

  double FCapacity;
  fs::path FCountFile;
  int FSocket = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

struct TSearch {
  TProcessResult Process;
  nlohmann::json Report;  // null when none was written
  // The highest rate without loss, datagrams/s; 0 when none.
  double Highest() const {
    if (!Report.is_object() || Report["search"]["highest"].is_null()) return 0;
    return Report["search"]["highest"]["datagrams_per_second"].get<double>();
  }
};

TSearch RunSearch(const fs::path& Dir, const std::string& Setup, std::uint16_t Port,
                  const std::vector<std::string>& Options) {
  const fs::path report = Dir / "search.json";
  fs::remove(report);
  std::vector<std::string> command = {SendToolPath(),
                                      (ExamplesDir() / Setup).string(),
                                      "--find-rate",
                                      "--collector",
                                      "127.0.0.1",
                                      "--port",
                                      std::to_string(Port),
                                      "--report",
                                      report.string()};
  command.insert(command.end(), Options.begin(), Options.end());
  TSearch search;
  search.Process = RunProcess(command, SearchTimeout);
  if (fs::exists(report)) search.Report = nlohmann::json::parse(ReadFileBytes(report));
  return search;
}

// Short trials: a search of some ten trials and a verification stays within half a minute.
const std::vector<std::string> ShortTrials = {"--trial-seconds",  "1.5", "--warm-up", "0.5",
                                              "--settle",         "0.5", "--precision", "0.04",
                                              "--verify-seconds", "3"};

std::vector<std::string> With(std::vector<std::string> Options,
                              const std::vector<std::string>& More) {
  Options.insert(Options.end(), More.begin(), More.end());
  return Options;
}

bool Within(double Value, double Target, double Share) {
  return std::fabs(Value - Target) <= Share * Target;
}

TEST(FindRateCollector, FindsTheCapacityOfATestCollector) {
  TTempDir dir("vandrel-findrate-");
  for (const double capacity : {2000.0, 5000.0}) {
    TCapacityCollector collector(capacity);
    const auto search = [&] {
      return RunSearch(dir.Path(), "lab.vdx", collector.Port(),
                       With(ShortTrials, {"--start-rate", "1000"}));
    };
    TSearch first = search();
    if (!Within(first.Highest(), capacity, 0.10)) first = search();
    ASSERT_EQ(first.Process.ExitCode, 0) << first.Process.Err;
    EXPECT_TRUE(Within(first.Highest(), capacity, 0.10))
        << "capacity " << capacity << ", found " << first.Highest() << "\n"
        << first.Process.Out;
    EXPECT_EQ(first.Report["search"]["oracle"], "socket");
    EXPECT_NE(first.Process.Out.find("highest rate without loss: "), std::string::npos);
    EXPECT_TRUE(fs::exists(dir.Path() / "search.svg"));
    if (capacity != 2000) continue;
    // A second search agrees with the first.
    TSearch second = search();
    if (!Within(second.Highest(), first.Highest(), 0.10)) second = search();
    EXPECT_TRUE(Within(second.Highest(), first.Highest(), 0.10))
        << "first " << first.Highest() << ", second " << second.Highest() << "\n"
        << second.Process.Out;
  }
}

// nfcapd's exit line: "Ident: 'none' Flows: F, Packets: P, Bytes: B, Sequence Errors: E, ...",
// added up over the lines.
std::optional<std::uint64_t> SequenceErrors(const std::string& Err) {
  static const std::regex line("Sequence Errors: ([0-9]+)");
  std::optional<std::uint64_t> total;
  for (auto it = std::sregex_iterator(Err.begin(), Err.end(), line); it != std::sregex_iterator();
       ++it) {
    total = total.value_or(0) + std::stoull((*it)[1].str());
  }
  return total;
}

// nfcapd on a free port with its socket buffer set by -B, rotating its files every Rotation
// seconds. Its capacity here is the CPU it gets; the buffer decides how long a stall of its own
// (a file rotation, other work on the machine) it rides out: 2 MiB, which the system doubles
// (as far as net.core.rmem_max allows: 4 MiB here), holds some 1,800 of these datagrams, tens of
// milliseconds at the rates found, where 512 KiB held 400 and a 10-second run at 0.8 times the
// found rate lost some 0.02 % now and then on a 2-core machine. A trial well above the capacity
// still fills it within a second.
class TRotatingNfcapd {
 public:
  // Rotation 0: files rotated every 5 seconds and deleted once closed, as nfcapd stores some
  // 100 MB a second at the rates found here and a search's trials would fill tens of GB.
  explicit TRotatingNfcapd(const fs::path& Dir, int Rotation = 0)
      : FNfcapd("127.0.0.1", FreeLoopbackPort(), Dir,
                {"-t", std::to_string(Rotation == 0 ? 5 : Rotation), "-B", "2097152"}) {
    if (Rotation == 0) {
      FCleaner = std::thread([this, Dir] {
        while (!FStop.load()) {
          std::error_code error;
          for (const auto& entry : fs::directory_iterator(Dir, error)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("nfcapd.") && !name.starts_with("nfcapd.current")) {
              fs::remove(entry.path(), error);
            }
          }
          std::this_thread::sleep_for(200ms);
        }
      });
    }
  }
  ~TRotatingNfcapd() {
    FStop = true;
    if (FCleaner.joinable()) FCleaner.join();
  }
  std::uint16_t Port() const { return FNfcapd.Port(); }
  bool Bound() const { return FNfcapd.Listening(); }
  bool Drained() const { return FNfcapd.Drained(); }
  TProcessResult Wait(std::chrono::milliseconds Timeout) { return FNfcapd.Wait(Timeout); }
  TProcessResult Stop() {
    FNfcapd.Drained();
    return FNfcapd.Stop(30s);
  }

 private:
  TNfcapd FNfcapd;
  std::atomic<bool> FStop{false};
  std::thread FCleaner;
};

// What a plain run at Rate for Seconds did to a fresh nfcapd: the drops of its socket and the
// sequence errors it counted.
struct TFixedRun {
  std::uint64_t Drops = 0;
  std::optional<std::uint64_t> SequenceErrors;
  std::string Shown;
};

TFixedRun RunAtRate(const fs::path& Dir, double Rate, int Seconds) {
  const fs::path folder = Dir / ("fixed-" + std::to_string(std::lround(Rate)));
  fs::create_directories(folder);
  TRotatingNfcapd nfcapd(folder);
  TFixedRun result;
  if (!nfcapd.Bound()) {
    result.Shown = "nfcapd did not bind";
    return result;
  }
  // A fresh nfcapd is first warmed up as the search's first trials warmed up the one it
  // measured: a second at a quarter of the rate, from another exporter (its own domain ID, so
  // that its sequence numbers are apart).
  RunProcess({SendToolPath(), (ExamplesDir() / "many-flows.vdx").string(), "--format", "ipfix",
              "--collector", "127.0.0.1", "--port", std::to_string(nfcapd.Port()), "--domain-id",
              "99", "--rate", std::to_string(Rate / 4), "--seconds", "1"},
             60s);
  nfcapd.Drained();
  TSocketOracle oracle(*ResolveCollector("127.0.0.1", nfcapd.Port()));
  std::string problem;
  const std::uint64_t before = oracle.Read(problem).value_or(0);
  const TProcessResult send = RunProcess(
      {SendToolPath(), (ExamplesDir() / "many-flows.vdx").string(), "--format", "ipfix",
       "--collector", "127.0.0.1", "--port", std::to_string(nfcapd.Port()), "--rate",
       std::to_string(Rate), "--seconds", std::to_string(Seconds)},
      60s);
  const std::uint64_t after = oracle.Read(problem).value_or(before);
  const TProcessResult collector = nfcapd.Stop();
  result.Drops = after - before;
  result.SequenceErrors = SequenceErrors(collector.Err);
  result.Shown = "rate " + std::to_string(Rate) + ": drops " + std::to_string(result.Drops) +
                 ", sender exit " + std::to_string(send.ExitCode) + " " + send.Err + "\n" +
                 collector.Err;
  return result;
}

// nfcapd's capacity is the CPU it gets, which other work on the machine changes from minute to
// minute: an attempt that misses is tried again, up to Attempts in all, and the test fails only
// when none holds. An attempt cannot tell when this sender could not outrun nfcapd (a slow or
// instrumented build, a busy machine): when no attempt could, the test is skipped, as there was
// no loss to find.
constexpr int Attempts = 3;

enum class EAttempt { Holds, Misses, CannotTell };

void ExpectOneAttemptHolds(const std::function<EAttempt(const fs::path&, std::string&)>& Attempt) {
  TTempDir dir("vandrel-findrate-");
  std::string shown;
  int cannotTell = 0;
  for (int round = 1; round <= Attempts; ++round) {
    const fs::path folder = dir.Path() / ("round" + std::to_string(round));
    fs::create_directories(folder);
    std::string attemptShown;
    const EAttempt outcome = Attempt(folder, attemptShown);
    // What nfcapd stored for the attempt can fill tens of GB at these rates: the next attempt
    // would find the disk full (its nfcapd then stores nothing, and its count is 0).
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (outcome == EAttempt::Holds) return;
    if (outcome == EAttempt::CannotTell) ++cannotTell;
    shown += "attempt " + std::to_string(round) + ":\n" + attemptShown + "\n";
    std::cerr << "attempt " << round << " missed; trying again:\n" << attemptShown << "\n";
  }
  if (cannotTell == Attempts) {
    GTEST_SKIP() << "vandrel-send reached its own limit before nfcapd lost anything:\n" << shown;
  }
  ADD_FAILURE() << shown;
}

const std::vector<std::string> NfcapdSearch = {"--format", "ipfix", "--start-rate", "2000"};

TEST(FindRateCollector, FindsWhereNfcapdStartsToLose) {
  ExpectOneAttemptHolds([](const fs::path& Folder, std::string& Shown) {
    double found = 0;
    {
      TRotatingNfcapd nfcapd(Folder);
      if (!nfcapd.Bound()) {
        Shown = "nfcapd did not bind: " + nfcapd.Wait(1s).Err;
        return EAttempt::Misses;
      }
      // Trials of 5 seconds and a verification of 30: a shorter trial rides out in the buffer
      // a loss that a longer run at the same rate shows.
      const TSearch search =
          RunSearch(Folder, "many-flows.vdx", nfcapd.Port(),
                    With(NfcapdSearch, {"--trial-seconds", "5", "--warm-up", "1", "--settle", "1",
                                        "--precision", "0.04", "--verify-seconds", "30"}));
      found = search.Highest();
      Shown = "socket oracle: " + std::to_string(found) + "\n" + search.Process.Out +
              search.Process.Err;
      if (search.Process.ExitCode != 0 || found <= 0 ||
          search.Report["search"]["oracle"] != "socket") {
        return EAttempt::Misses;
      }
      if (search.Report["search"]["ending"] == "sender limit") return EAttempt::CannotTell;
    }
    // Below the found rate nothing is lost: a 30-second run at 0.8 times it grows the socket's
    // drop counter by nothing and nfcapd counts no sequence error. Well above it the counter
    // grows: the oracle is not blind.
    const TFixedRun below = RunAtRate(Folder, 0.8 * found, 30);
    const TFixedRun above = RunAtRate(Folder, 1.5 * found, 10);
    Shown += below.Shown + "\n" + above.Shown;
    return below.Drops == 0 && below.SequenceErrors == std::uint64_t{0} && above.Drops > 0
               ? EAttempt::Holds
               : EAttempt::Misses;
  });
}

TEST(FindRateCollector, NfdumpsCountAgreesWithTheSocket) {
  ExpectOneAttemptHolds([](const fs::path& Folder, std::string& Shown) {
    TRotatingNfcapd nfcapd(Folder, 2);
    if (!nfcapd.Bound()) {
      Shown = "nfcapd did not bind: " + nfcapd.Wait(1s).Err;
      return EAttempt::Misses;
    }
    // What nfdump finds in nfcapd's files, rotated every 2 seconds: the settle time waits for
    // the rotation.
    const std::string count =
        "nfdump -R '" + Folder.string() + "' -I 2>/dev/null | grep '^Flows:' || echo 'Flows: 0'";
    // nfcapd's capacity drifts with the machine's load while the searches run: the socket's
    // search runs before and after the count's, and the count's agrees when it is within 15 %
    // of either or between them.
    const auto bySocket = [&] {
      return RunSearch(Folder, "many-flows.vdx", nfcapd.Port(), With(ShortTrials, NfcapdSearch));
    };
    const TSearch socketBefore = bySocket();
    const TSearch byCount = RunSearch(
        Folder, "many-flows.vdx", nfcapd.Port(),
        With(NfcapdSearch, {"--trial-seconds", "1.5", "--warm-up", "0.5", "--settle", "3",
                            "--precision", "0.04", "--verify-seconds", "3", "--count-command",
                            count}));
    const TSearch socketAfter = bySocket();
    const double counted = byCount.Highest();
    const double low = std::min(socketBefore.Highest(), socketAfter.Highest());
    const double high = std::max(socketBefore.Highest(), socketAfter.Highest());
    Shown = "count command: " + std::to_string(counted) + "\n" + byCount.Process.Out +
            byCount.Process.Err + "socket before: " + std::to_string(socketBefore.Highest()) +
            ", after: " + std::to_string(socketAfter.Highest()) + "\n" +
            socketBefore.Process.Out + socketAfter.Process.Out;
    return byCount.Process.ExitCode == 0 && socketBefore.Process.ExitCode == 0 &&
                   socketAfter.Process.ExitCode == 0 &&
                   byCount.Report["search"]["oracle"] == "count-command" && low > 0 &&
                   (Within(counted, low, 0.15) || Within(counted, high, 0.15) ||
                    (counted >= low && counted <= high))
               ? EAttempt::Holds
               : EAttempt::Misses;
  });
}

TEST(FindRateCollector, SfcapdCompletesASearch) {
  TTempDir dir("vandrel-findrate-");
  const std::uint16_t port = FreeLoopbackPort();
  TNfcapd sfcapd("127.0.0.1", port, dir.Path(), {"-t", "3600", "-B", "65536"}, "sfcapd");
  ASSERT_TRUE(sfcapd.Listening()) << sfcapd.Wait(1s).Err;
  const TSearch search =
      RunSearch(dir.Path(), "lab.vdx", port,
                With(ShortTrials, {"--format", "sflow", "--start-rate", "1000", "--max-rate",
                                   "64000"}));
  EXPECT_EQ(search.Process.ExitCode, 0) << search.Process.Err;
  EXPECT_GT(search.Highest(), 0) << search.Process.Out;
  EXPECT_EQ(search.Report["search"]["oracle"], "socket");
  EXPECT_GE(search.Report["search"]["trials"].size(), 2u);
  sfcapd.Stop(30s);
}

TEST(FindRateCollector, SfacctdCompletesASearch) {
  TTempDir dir("vandrel-findrate-");
  TNfacctd sfacctd("127.0.0.1", 4000, 60s, TPmacctCollector::Sfacctd);
  const TSearch search =
      RunSearch(dir.Path(), "lab.vdx", sfacctd.Port(),
                With(ShortTrials, {"--format", "sflow", "--start-rate", "1000", "--max-rate",
                                   "16000"}));
  EXPECT_EQ(search.Process.ExitCode, 0) << search.Process.Err;
  EXPECT_GT(search.Highest(), 0) << search.Process.Out;
  EXPECT_EQ(search.Report["search"]["oracle"], "socket");
  EXPECT_GE(search.Report["search"]["trials"].size(), 2u);
}

TEST(FindRateCollector, RefusesWhatItCannotMeasure) {
  TTempDir dir("vandrel-findrate-");
  const std::uint16_t freePort = FreeLoopbackPort();
  struct {
    const char* Name;
    const char* Collector;
    std::vector<std::string> Options;
    const char* Message;
  } cases[] = {
      // 192.0.2.1 (TEST-NET-1) is no address of this host: nothing is sent to it.
      {"a collector elsewhere", "192.0.2.1", {}, "--count-command CMD"},
      {"nothing listening", "127.0.0.1", {}, "no UDP socket on this host receives on 127.0.0.1:"},
      {"a fixed rate", "127.0.0.1", {"--rate", "100"}, "--rate: --find-rate chooses"},
      {"a fixed length", "127.0.0.1", {"--seconds", "5"}, "--seconds: --find-rate chooses"},
      {"faults", "127.0.0.1", {"--drop", "0.1"}, "faults"},
      {"a file", "127.0.0.1", {"--output", "run.pcap"}, "--output: --find-rate measures"},
      {"TCP", "127.0.0.1", {"--format", "ipfix", "--transport", "tcp"}, "--transport tcp: --find-rate"},
      {"a loss above all", "127.0.0.1", {"--loss", "150%"}, "--loss"},
      {"a precision of nothing", "127.0.0.1", {"--precision", "0"}, "--precision"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> command = {SendToolPath(), (ExamplesDir() / "lab.vdx").string(),
                                        "--find-rate",  "--collector", c.Collector,
                                        "--port",       std::to_string(freePort)};
    command.insert(command.end(), c.Options.begin(), c.Options.end());
    const TProcessResult result = RunProcess(command, 30s);
    EXPECT_EQ(result.ExitCode, 2) << c.Name << "\n" << result.Err;
    EXPECT_NE(result.Err.find(c.Message), std::string::npos) << c.Name << "\n" << result.Err;
    EXPECT_EQ(result.Out.find("trial"), std::string::npos) << c.Name << "\n" << result.Out;
  }
}

TEST(FindRateCollector, StopsWithTheLastGoodResultWhenTheCountCommandFails) {
  TTempDir dir("vandrel-findrate-");
  const fs::path countFile = dir.Path() / "count";
  TCapacityCollector collector(1e6, countFile);
  ASSERT_TRUE(PollUntil([&] { return fs::exists(countFile); }, 10s, 10ms));
  struct {
    const char* Name;
    const char* Fifth;  // what the fifth call does (the reading before the third trial)
    const char* Message;
  } cases[] = {
      {"fails", "exit 3", "--count-command failed (exit status 3)"},
      {"prints no number", "echo none; exit 0", "--count-command printed no number"},
  };
  for (const auto& c : cases) {
    const fs::path calls = dir.Path() / (std::string("calls-") + c.Name);
    const std::string command = "n=$(( $(cat '" + calls.string() + "' 2>/dev/null || echo 0) + 1 ));"
                                " echo $n > '" + calls.string() + "';"
                                " if [ $n -ge 5 ]; then " + c.Fifth + "; fi; cat '" +
                                countFile.string() + "'";
    const TSearch search = RunSearch(
        dir.Path(), "lab.vdx", collector.Port(),
        With(ShortTrials, {"--start-rate", "500", "--count-command", command, "--count-unit",
                           "datagrams"}));
    EXPECT_EQ(search.Process.ExitCode, 1) << c.Name << "\n" << search.Process.Err;
    EXPECT_NE(search.Process.Err.find(c.Message), std::string::npos)
        << c.Name << "\n" << search.Process.Err;
    EXPECT_NE(search.Process.Out.find("highest rate without loss: 1000 datagrams/s"),
              std::string::npos)
        << c.Name << "\n" << search.Process.Out;
    EXPECT_EQ(search.Report["search"]["trials"].size(), 2u) << c.Name;
    EXPECT_EQ(search.Report["search"]["ending"], "failure") << c.Name;
    EXPECT_EQ(search.Report["ending"], "failure") << c.Name;
    EXPECT_NE(search.Report["failure"].get<std::string>().find(c.Message), std::string::npos)
        << c.Name;
  }
}

TEST(FindRateCollector, StopsAtSigintWithTheResultSoFar) {
  TTempDir dir("vandrel-findrate-");
  TCapacityCollector collector(1e6);
  const fs::path report = dir.Path() / "stopped.json";
  TChildProcess send({SendToolPath(), (ExamplesDir() / "lab.vdx").string(), "--find-rate",
                      "--collector", "127.0.0.1", "--port", std::to_string(collector.Port()),
                      "--trial-seconds", "0.5", "--warm-up", "0.2", "--settle", "0.2",
                      "--start-rate", "500", "--report", report.string()});
  int trials = 0;
  while (trials < 2) {
    const std::optional<std::string> line = send.ReadOutLine(30s);
    ASSERT_TRUE(line) << send.Wait(1s).Err;
    if (line->find("    ", 0) == 0) ++trials;
  }
  send.Signal(SIGINT);
  const TProcessResult result = send.Wait(30s);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_NE(result.Out.find("highest rate without loss: 1000 datagrams/s"), std::string::npos)
      << result.Out;
  EXPECT_NE(result.Out.find("stopped by a signal"), std::string::npos) << result.Out;
  const nlohmann::json written = nlohmann::json::parse(ReadFileBytes(report));
  EXPECT_EQ(written["search"]["ending"], "signal");
  EXPECT_EQ(written["ending"], "signal");
  EXPECT_GE(written["search"]["trials"].size(), 2u);
  EXPECT_TRUE(fs::exists(dir.Path() / "stopped.svg"));
}

}  // namespace
}  // namespace vandrel::testing
