// vandrel-send driven as a user drives it: through its command line, its output, its exit status
// and the datagrams it sends to a receiver on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "childprocess.h"
#include "flows/simfile.h"
#include "flows/simflow.h"
#include "sendtool.h"
#include "support/flowsetup.h"
#include "support/loopbackreceiver.h"
#include "support/polling.h"
#include "support/wire.h"
#include "values/errors.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto RunTimeout = 30s;

const std::vector<std::string> ThreeEnabledFlows = {
    "web,1,TCP,10.0-20.*.1,1000-2000,192.168.1.0/24,80,-60,0,0,100-1500",
    "off,0,UDP,10.9.9.9,53,10.8.8.8,53,-10,0,0,64",
    "dns,1,UDP,10.0.0.53,53,10.0.0.9,1024-65535,-5,-1,0,80",
    "ping,1,ICMP,172.16.0.1,0,172.16.0.2,2048,-1,0,0,84",
};

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> Args(std::initializer_list<std::string> items) { return items; }

std::vector<std::string> WithTool(std::vector<std::string> args) {
  args.insert(args.begin(), SendToolPath());
  return args;
}

std::vector<TStatisticsLine> StatisticsOf(const std::string& out) {
  std::vector<TStatisticsLine> lines;
  for (const auto& line : SplitLines(out)) {
    const auto parsed = ParseStatisticsLine(line);
    EXPECT_TRUE(parsed) << "not a statistics line: '" << line << "'";
    if (parsed) lines.push_back(*parsed);
  }
  return lines;
}

class SendToolTest : public ::testing::Test {
 protected:
  // The receiver reads on a thread of its own, into a roomy buffer: vandrel-send at full speed
  // is faster than the test.
  SendToolTest() {
    Receiver.SetReceiveBuffer(4 << 20);
    Receiver.StartDraining();
  }

  TTempDir Dir;
  TLoopbackReceiver Receiver;

  fs::path SetupFile(const std::vector<std::string>& flowLines = ThreeEnabledFlows) {
    return WriteSetup(Dir.Path() / "setup.vdx", LoopbackSettings(Receiver.Port()), flowLines);
  }
};

TEST_F(SendToolTest, ExitStatus) {
  const std::string file = SetupFile().string();
  const std::string missing = (Dir.Path() / "missing.vdx").string();
  const std::string folder = Dir.Path().string();
  // A sparse file of 100 GB: far over the 256 MiB that a setup file may hold.
  const std::string huge = (Dir.Path() / "huge.vdx").string();
  std::ofstream(huge).close();
  fs::resize_file(huge, 100ull << 30);
  const struct {
    std::vector<std::string> Args;
    int Status;
    std::string ErrorNames;  // a text that standard error must hold
  } cases[] = {
      {Args({"--packets", "3", file}), 0, ""},
      {Args({"--help"}), 0, ""},
      {Args({}), 2, "FILE"},
      {Args({"--bogus", file}), 2, "--bogus"},
      {Args({file, "second.vdx"}), 2, ""},
      {Args({"--port", "65536", file}), 2, "--port"},
      {Args({"--port", "0", file}), 2, "--port"},
      {Args({"--port", "-1", file}), 2, "--port"},
      {Args({"--port", "9001x", file}), 2, "--port"},
      {Args({"--speed", "abc", file}), 2, "--speed"},
      {Args({"--mode", "2147483648", file}), 2, "--mode"},
      {Args({"--rate", "0", file}), 2, "--rate"},
      {Args({"--burst", "8", file}), 2, "--burst"},
      {Args({"--rate", "1000", "--burst", "0", file}), 2, "--burst"},
      {Args({"--rate", "1000", "--burst", "1001", file}), 2, "--burst"},
      {Args({"--rate", "1000", "--burst", "8", "--packets", "16", file}), 0, ""},
      {Args({"--packets", "0", file}), 2, "--packets"},
      {Args({"--seconds", "-1", file}), 2, "--seconds"},
      {Args({"--packets", "3", missing}), 2, missing},
      {Args({"--packets", "3", folder}), 2, folder},
      {Args({"--print", missing}), 2, missing},
      {Args({"--print", huge}), 2, "File too large"},
      {Args({"--packets", "3", huge}), 2, "File too large"},
      {Args({"--format", "IPFIX", "--packets", "3", file}), 0, ""},
      {Args({"--format", "v7", file}), 2, "--format"},
      {Args({"--template-packets", "-1", file}), 2, "--template-packets"},
      {Args({"--template-seconds", "-1", file}), 2, "--template-seconds"},
      {Args({"--template-packets", "0", "--template-seconds", "0", "--packets", "3", file}), 0, ""},
      {Args({"--domain-id", "4294967296", file}), 2, "--domain-id"},
      {Args({"--pattern-period", "0", file}), 2, "--pattern-period"},
      {Args({"--seed", "-1", file}), 2, "--seed"},
      {Args({"--seed", "7", "--pattern-period", "60", "--packets", "3", file}), 0, ""},
      {Args({"--max-datagram", "65508", file}), 2, "--max-datagram"},
      // Too small for the header, the templates and one record of the format.
      {Args({"--format", "v9", "--max-datagram", "155", file}), 2, "--max-datagram"},
      {Args({"--format", "ipfix", "--max-datagram", "174", file}), 2, "175"},
      {Args({"--format", "v9", "--max-datagram", "156", "--packets", "3", file}), 0, ""},
      // v5 takes no datagram size.
      {Args({"--max-datagram", "100", "--packets", "3", file}), 0, ""},
      // A failing sender ends the run at once, long before --seconds.
      {Args({"--collector", "nothing.invalid", "--seconds", "600", file}), 1, "nothing.invalid"},
      {Args({"--bind", "192.0.2.1", "--seconds", "600", file}), 1, ""},
      // Mode 1 divides by the pacing number: 0 ends the sender before its first packet.
      {Args({"--mode", "1", "--speed", "0", "--seconds", "600", file}), 1, ""},
      // Exporters, their addresses and the faults.
      {Args({"--exporters", "3", "--packets", "3", file}), 0, ""},
      {Args({"--exporters", "0", file}), 2, "--exporters"},
      {Args({"--exporters", "1001", file}), 2, "--exporters"},
      {Args({"--threads", "2", file}), 2, "--threads 2: more threads than the 1 exporters"},
      {Args({"--exporters", "3", "--threads", "4", file}), 2, "--threads"},
      {Args({"--threads", "0", file}), 2, "--threads"},
      {Args({"--exporters", "3", "--threads", "3", "--packets", "3", file}), 0, ""},
      {Args({"--exporters", "2", "--bind", "127.0.0.2", file}), 2, "--bind"},
      {Args({"--exporters", "3", "--bind", "127.0.0.2-127.0.0.3", file}), 2, "2 addresses"},
      {Args({"--exporters", "2", "--bind", "127.0.1.0/31", "--packets", "2", file}), 0, ""},
      {Args({"--bind", "127.0.1.1/24", file}), 2, "127.0.1.0/24"},
      {Args({"--bind", "127.0.0.3-127.0.0.2", file}), 2, "--bind"},
      {Args({"--drop", "1.5", file}), 2, "--drop"},
      {Args({"--drop", "-0.1", file}), 2, "--drop"},
      {Args({"--duplicate", "nan", file}), 2, "--duplicate"},
      // Numbers out of their type's range are refused, not saturated or wrapped, and the message
      // quotes what was typed.
      {Args({"--seed", "18446744073709551616", file}), 2, "Value 18446744073709551616 is not"},
      {Args({"--seed", "-1", file}), 2, "Value -1 is not a whole number from 0 up"},
      {Args({"--seed", "18446744073709551615", "--packets", "3", file}), 0, ""},
      {Args({"--packets", "18446744073709551616", file}), 2, "--packets"},
      {Args({"--packets", "-1", file}), 2, "Value -1 is not"},
      {Args({"--max-datagram", "-1", file}), 2, "Value -1 is not"},
      // A dotted number that is no address is no host name either.
      {Args({"--bind", "127.0.0.256", file}), 2, "--bind 127.0.0.256: not an IPv4 address"},
      {Args({"--bind", "1.2.3", file}), 2, "not an IPv4 address"},
      {Args({"--exporters", "2", "--bind", "::1-::2", file}), 2, "IPv6 bind ranges"},
      {Args({"--exporters", "2", "--bind", "::1", file}), 2, "IPv6 bind ranges"},
      {Args({"--bind", "::1/128", file}), 2, "IPv6 bind ranges"},
      // A period that rounds to nothing would restart the exporters without end.
      {Args({"--reboot-every", "1e-10", file}), 2, "--reboot-every"},
      {Args({"--reboot-every", "0.0009", file}), 2, "a millisecond"},
      {Args({"--reboot-every", "0.001", "--packets", "3", file}), 0, ""},
      // A report that cannot be written is refused before the run.
      {Args({"--report", "/proc/self/report.json", "--packets", "3", file}), 2, "--report"},
      {Args({"--collector", " ", file}), 2, "--collector"},
      {Args({"--reorder", "x", file}), 2, "--reorder"},
      {Args({"--drop", "0", "--duplicate", "1", "--reorder", "1", "--packets", "3", file}), 0, ""},
      {Args({"--reboot-every", "0", file}), 2, "--reboot-every"},
      {Args({"--template-late", file}), 2, "--template-late"},
      {Args({"--template-late", "--format", "ipfix", "--packets", "2", file}), 0, ""},
      {Args({"--stats", "xml", file}), 2, "--stats"},
      // The packing shape: 1 to 65535 each, v9 and IPFIX only.
      {Args({"--format", "v9", "--records-per-set", "0", file}), 2,
       "Value 0 is not a whole number from 1 to 65535"},
      {Args({"--format", "v9", "--sets-per-message", "0", file}), 2, "--sets-per-message"},
      {Args({"--format", "ipfix", "--records-per-set", "65536", file}), 2, "--records-per-set"},
      {Args({"--format", "ipfix", "--sets-per-message", "-1", file}), 2, "Value -1 is not"},
      {Args({"--format", "v9", "--records-per-set", "x", file}), 2, "--records-per-set"},
      {Args({"--records-per-set", "1", file}), 2,
       "--records-per-set: only NetFlow v9 and IPFIX have data sets, and this run sends NetFlow v5"},
      {Args({"--format", "sflow", "--sets-per-message", "8", file}), 2,
       "--sets-per-message: only NetFlow v9 and IPFIX"},
      {Args({"--format", "v9", "--records-per-set", "1", "--sets-per-message", "8", "--packets",
             "2", file}),
       0, ""},
      {Args({"--format", "ipfix", "--records-per-set", "65535", "--sets-per-message", "65535",
             "--packets", "2", file}),
       0, ""},
      // sFlow's options: a rate of 1 or more, an interval of 0 or more, an address; only with
      // sFlow.
      {Args({"--format", "sflow", "--sampling", "0", file}), 2, "--sampling"},
      {Args({"--format", "sflow", "--sampling", "-5", file}), 2, "--sampling"},
      {Args({"--format", "sflow", "--sampling", "4294967296", file}), 2,
       "Value 4294967296 is not a whole number from 1 to 4294967295"},
      {Args({"--format", "sflow", "--sampling", "4294967295", "--packets", "2", file}), 0, ""},
      {Args({"--format", "sflow", "--counter-interval", "-1", file}), 2, "--counter-interval"},
      {Args({"--format", "sflow", "--counter-interval", "0", "--packets", "2", file}), 0, ""},
      {Args({"--format", "sflow", "--agent", "router.example", file}), 2,
       "Value router.example is not an IPv4 or IPv6 address"},
      {Args({"--format", "sflow", "--agent", "10.0.0.0/8", file}), 2, "--agent"},
      {Args({"--format", "sflow", "--agent", "2001:db8::1", "--packets", "2", file}), 0, ""},
      {Args({"--sampling", "100", file}), 2, "--sampling: only sFlow has it"},
      {Args({"--format", "ipfix", "--agent", "192.0.2.1", file}), 2, "--agent: only sFlow"},
      {Args({"--format", "sflow", "--template-late", file}), 2, "--template-late"},
      {Args({"--format", "sflow", "--max-datagram", "391", file}), 2, "392"},
      {Args({"--format", "sflow", "--max-datagram", "392", "--packets", "2", file}), 0, ""},
      {Args({"--format", "sflow", "--sflow-expanded", "--max-datagram", "411", file}), 2, "412"},
      {Args({"--format", "sflow", "--sflow-expanded", "--max-datagram", "412", "--packets", "2",
             file}),
       0, ""},
      {Args({"--format", "v9", "--sflow-expanded", file}), 2, "--sflow-expanded: only sFlow"},
      {Args({"--report", missing + "/report.json", file}), 2, "--report"},
      {Args({"--report", folder, file}), 2, "--report"},
      // TCP carries IPFIX alone, in messages of up to 65,535 bytes; UDP keeps its limit.
      {Args({"--transport", "tcp", file}), 2, "--transport tcp: only IPFIX"},
      {Args({"--transport", "sctp", file}), 2, "--transport"},
      {Args({"--format", "ipfix", "--transport", "tcp", "--output", folder + "/run.ipfix", file}),
       2, "--transport tcp: a file output"},
      {Args({"--format", "ipfix", "--transport", "tcp", "--max-datagram", "65536", file}), 2,
       "65535"},
      {Args({"--format", "ipfix", "--max-datagram", "65535", file}), 2, "65507"},
      // Nothing listens on the setup's TCP port: every attempt is refused, nothing is ever sent.
      {Args({"--format", "ipfix", "--transport", "tcp", "--seconds", "1", file}), 1,
       "Cannot connect to 127.0.0.1:"},
      {Args({"--format", "ipfix", "--transport", "tcp", "--collector", "nothing.invalid",
             "--seconds", "600", file}),
       1, "nothing.invalid"},
      {Args({"--format", "ipfix", "--transport", "tcp", "--bind", "192.0.2.1", "--seconds", "600",
             file}),
       1, "cannot bind"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.Args) label += a + " ";
    const TProcessResult result = RunProcess(WithTool(c.Args), RunTimeout);
    ASSERT_FALSE(result.TimedOut) << label;
    EXPECT_FALSE(result.Signaled) << label;
    EXPECT_EQ(result.ExitCode, c.Status) << label << "\nstderr: " << result.Err;
    if (c.Status != 0) {
      EXPECT_FALSE(result.Err.empty()) << label;
    }
    if (!c.ErrorNames.empty()) {
      EXPECT_NE(result.Err.find(c.ErrorNames), std::string::npos)
          << label << "\nstderr: " << result.Err;
    }
  }
  Receiver.Drain();
}

TEST_F(SendToolTest, HelpDocumentsTheOptions) {
  const TProcessResult result = RunProcess(WithTool({"--help"}), RunTimeout);
  ASSERT_EQ(result.ExitCode, 0);
  for (const char* option :
       {"--collector", "--port", "--speed", "--mode", "--rate", "--bind", "--seconds", "--packets",
        "--print", "--format", "--template-packets", "--template-seconds", "--max-datagram",
        "--domain-id", "--exporters", "--report", "--stats", "--drop", "--duplicate", "--reorder",
        "--reboot-every", "--template-late", "--sampling", "--counter-interval", "--agent",
        "--sflow-expanded", "sflow", "--transport", "--records-per-set", "--sets-per-message",
        "--quiet", "--stats-interval", "--metrics", "--metrics-per-exporter", "--metrics-linger",
        "vandrel_records_sent_total", "FILE"}) {
    EXPECT_NE(result.Out.find(option), std::string::npos) << option;
  }
}

// The help fits an 80-column terminal, as help2man's manual page and a plain terminal both want,
// and breaks no word: every word of the footer's prose stays whole on one line.
TEST_F(SendToolTest, HelpFitsEightyColumns) {
  const TProcessResult result = RunProcess(WithTool({"--help"}), RunTimeout);
  ASSERT_EQ(result.ExitCode, 0);
  std::istringstream lines(result.Out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_LE(line.size(), 80u) << "line " << count << ": " << line;
  }
  EXPECT_GT(count, 100);
  for (const char* whole : {"--template-packets", "127.0.0.2-127.0.0.101",
                            "2026-01-02T04:04:05.250+01:00", "/proc/net/udp6"}) {
    EXPECT_NE(result.Out.find(whole), std::string::npos) << whole;
  }
}

// -V is --version; a misspelt or unknown option is named as such (with the nearest option when
// one is near), whatever else the command line lacks, rather than the FILE or the arguments it
// leaves over.
TEST_F(SendToolTest, NamesTheOptionThatIsWrong) {
  const std::string file = SetupFile().string();
  const struct {
    std::vector<std::string> Args;
    int Status;
    std::string Out;  // the whole of standard output
    std::string Err;  // the first line of standard error
  } cases[] = {
      {Args({"-V"}), 0, "vandrel-send " VANDREL_VERSION "\n", ""},
      {Args({"--version"}), 0, "vandrel-send " VANDREL_VERSION "\n", ""},
      {Args({"--colector", "127.0.0.1", file}), 2, "",
       "vandrel-send: unknown option --colector; did you mean --collector?"},
      {Args({file, "--pakets=3"}), 2, "",
       "vandrel-send: unknown option --pakets; did you mean --packets?"},
      {Args({"--coll", "127.0.0.1", file}), 2, "",
       "vandrel-send: unknown option --coll; did you mean --collector?"},
      {Args({"--xyzzy"}), 2, "", "vandrel-send: unknown option --xyzzy"},
      {Args({"-x", file}), 2, "", "vandrel-send: unknown option -x"},
      // A value that begins with a dash is the option's value, not an option.
      {Args({"--speed", "-5", "--prnt", file}), 2, "",
       "vandrel-send: unknown option --prnt; did you mean --print?"},
      {Args({}), 2, "", "FILE"},
  };
  for (const auto& c : cases) {
    const TProcessResult result = RunProcess(WithTool(c.Args), RunTimeout);
    const std::string shown = ::testing::PrintToString(c.Args);
    EXPECT_EQ(result.ExitCode, c.Status) << shown << "\nstderr: " << result.Err;
    if (c.Status == 0) {
      EXPECT_EQ(result.Out, c.Out) << shown;
    } else if (c.Err == "FILE") {
      EXPECT_EQ(result.Err.find("unknown option"), std::string::npos) << shown << result.Err;
    } else {
      EXPECT_EQ(result.Err.substr(0, result.Err.find('\n')), c.Err) << shown;
    }
  }
}

// Every packet is one datagram of 24 + 48 n bytes, the run ends after exactly N of them, and the
// statistics lines add up to what was sent.
TEST_F(SendToolTest, SendsExactlyThePacketLimit) {
  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i)
    thirty.push_back("f" + std::to_string(i) + ",1,UDP,10.0.0.*,1-9,10.1.0.1,9,-1,0,0,1-99");
  const struct {
    const char* Label;
    std::vector<std::string> Flows;
    std::size_t Enabled;
    std::vector<std::string> Pace;
    std::int64_t Packets;
  } cases[] = {
      {"no flows", {}, 0, {}, 5},
      {"three of four enabled, paced", ThreeEnabledFlows, 3, {"--rate", "500"}, 600},
      {"thirty flows, no wait", thirty, 30, {}, 250},
  };
  for (const auto& c : cases) {
    const std::string file = SetupFile(c.Flows).string();
    std::vector<std::string> args = {"--packets", std::to_string(c.Packets)};
    args.insert(args.end(), c.Pace.begin(), c.Pace.end());
    args.push_back(file);
    const TProcessResult result = RunProcess(WithTool(args), RunTimeout);
    ASSERT_FALSE(result.TimedOut) << c.Label;
    ASSERT_EQ(result.ExitCode, 0) << c.Label << "\nstderr: " << result.Err;

    // Loopback delivers during sendto: everything sent has arrived by the time the sender ended.
    const auto datagrams = Receiver.Drain();
    ASSERT_EQ(static_cast<std::int64_t>(datagrams.size()), c.Packets) << c.Label;
    for (const auto& d : datagrams) {
      ASSERT_EQ(d.Bytes.size(), 24 + 48 * c.Enabled) << c.Label;
      EXPECT_EQ(d.Bytes[0] * 256 + d.Bytes[1], 5) << c.Label;
      EXPECT_EQ(d.Bytes[2] * 256 + d.Bytes[3], static_cast<int>(c.Enabled)) << c.Label;
    }

    const auto lines = StatisticsOf(result.Out);
    ASSERT_FALSE(lines.empty()) << c.Label;
    EXPECT_EQ(lines.back().PacketsSent, c.Packets) << c.Label;
    std::int64_t packets = 0;
    std::int64_t flows = 0;
    for (const auto& line : lines) {
      packets += line.PacketsPerSecond;
      flows += line.FlowsPerSecond;
    }
    EXPECT_EQ(packets, c.Packets) << c.Label;
    EXPECT_EQ(flows, c.Packets * static_cast<std::int64_t>(c.Enabled)) << c.Label;
  }
}

TEST_F(SendToolTest, PacedRunPrintsALineEverySecond) {
  const std::string file = SetupFile().string();
  const TProcessResult result =
      RunProcess(WithTool({"--packets", "1100", "--rate", "500", file}), RunTimeout);
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  const auto lines = StatisticsOf(result.Out);
  // 2.2 seconds: lines at 1 s and 2 s, and the last partial second (a busy machine may make
  // the run a little longer or the main thread late).
  ASSERT_GE(lines.size(), 2u) << result.Out;
  ASSERT_LE(lines.size(), 4u) << result.Out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_GT(lines[i].PacketsPerSecond, 0) << result.Out;
    EXPECT_EQ(lines[i].FlowsPerSecond, 3 * lines[i].PacketsPerSecond) << result.Out;
    EXPECT_LE(lines[i].PacketsSent, lines[i + 1].PacketsSent) << result.Out;
  }
  EXPECT_EQ(lines.back().PacketsSent, 1100);
  Receiver.Drain();
}

TEST_F(SendToolTest, SecondsLimitEndsTheRun) {
  const std::string file = SetupFile().string();
  const TProcessResult result =
      RunProcess(WithTool({"--seconds", "1.5", "--rate", "200", file}), RunTimeout);
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  const auto lines = StatisticsOf(result.Out);
  ASSERT_FALSE(lines.empty());
  EXPECT_GT(lines.back().PacketsSent, 0);
  EXPECT_EQ(static_cast<std::int64_t>(Receiver.Drain().size()), lines.back().PacketsSent);
}

// A signal stops the run after the packet under way: every packet counted has been sent.
TEST_F(SendToolTest, StopsCleanlyOnSignal) {
  const std::string file = SetupFile().string();
  // SIGHUP: the terminal or the ssh session closed.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TChildProcess child(WithTool({"--rate", "200", file}));
    const auto first = child.ReadOutLine(10s);
    ASSERT_TRUE(first) << "signal " << sig;
    EXPECT_TRUE(ParseStatisticsLine(*first)) << *first;
    child.Signal(sig);
    const TProcessResult result = child.Wait(RunTimeout);
    ASSERT_FALSE(result.TimedOut) << "signal " << sig;
    ASSERT_FALSE(result.Signaled) << "signal " << sig;
    EXPECT_EQ(result.ExitCode, 0) << "signal " << sig << "\nstderr: " << result.Err;
    const auto lines = StatisticsOf(result.Out);
    ASSERT_GE(lines.size(), 2u) << "signal " << sig;
    EXPECT_EQ(static_cast<std::int64_t>(Receiver.Drain().size()), lines.back().PacketsSent)
        << "signal " << sig;
  }
}

// Collector and port come from the file unless the command line overrides them.
TEST_F(SendToolTest, CollectorFromFileOrCommandLine) {
  const std::string own = SetupFile().string();
  TSimSettings elsewhere = LoopbackSettings(9);
  elsewhere.Collector = "nothing.invalid";
  const std::string other = WriteSetup(Dir.Path() / "other.vdx", elsewhere, ThreeEnabledFlows);
  const std::string port = std::to_string(Receiver.Port());
  const struct {
    const char* Label;
    std::vector<std::string> Args;
  } cases[] = {
      {"from the file", {"--packets", "4", own}},
      {"overridden", {"--collector", "127.0.0.1", "--port", port, "--packets", "4", other}},
  };
  for (const auto& c : cases) {
    const TProcessResult result = RunProcess(WithTool(c.Args), RunTimeout);
    ASSERT_EQ(result.ExitCode, 0) << c.Label << "\nstderr: " << result.Err;
    EXPECT_EQ(Receiver.Drain().size(), 4u) << c.Label;
  }
}

TEST_F(SendToolTest, BindChoosesTheSourceAddress) {
  const std::string file = SetupFile().string();
  const TProcessResult result =
      RunProcess(WithTool({"--bind", "127.0.0.2", "--packets", "3", file}), RunTimeout);
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  const auto datagrams = Receiver.Drain();
  ASSERT_EQ(datagrams.size(), 3u);
  for (const auto& d : datagrams) EXPECT_EQ(d.FromAddress, "127.0.0.2");
}

// --print gives the bytes the writer gives: unchanged for a file the writer wrote, with the
// overrides in place when there are some.
// v9 and IPFIX: --packets counts datagrams, a pass over the flows takes as many datagrams as
// --max-datagram leaves room for, and the statistics count datagrams and data records.
TEST_F(SendToolTest, SendsExactlyThePacketLimitInDatagramsOfEveryFormat) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back("f" + std::to_string(i) + ",1,UDP,10.0.0.*,1-9,10.1.0.1," + std::to_string(i) +
                  ",-1,0,0,1-99");
  }
  const std::string file = SetupFile(ten).string();
  const struct {
    const char* Format;
    const char* MaxDatagram;
    int Version;
    std::int64_t Packets;
    std::int64_t Records;
  } cases[] = {
      // 1400 bytes hold all ten records: one datagram a pass.
      {"v9", "1400", 9, 7, 70},
      {"ipfix", "1400", 10, 7, 70},
      // 20 + 4 + 3 x 47 = 165, padded to 168: three records without the templates, one beside
      // them (in the first datagram only: they come again after 20). The passes go 1 3 3 3,
      // 3 3 3 1, then 3 3 3 until the limit: 29 records in 11 datagrams.
      {"v9", "168", 9, 11, 29},
      // 16 + 4 + 3 x 71 = 233: the same.
      {"ipfix", "233", 10, 11, 29},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.Format) + " at " + c.MaxDatagram;
    const TProcessResult result =
        RunProcess(WithTool({"--format", c.Format, "--max-datagram", c.MaxDatagram, "--packets",
                             std::to_string(c.Packets), file}),
                   RunTimeout);
    ASSERT_EQ(result.ExitCode, 0) << label << "\nstderr: " << result.Err;
    const auto datagrams = Receiver.Drain();
    ASSERT_EQ(static_cast<std::int64_t>(datagrams.size()), c.Packets) << label;
    // The records of each datagram, told by their destination ports: the flows in list order,
    // pass after pass.
    std::int64_t records = 0;
    for (const auto& d : datagrams) {
      ASSERT_GE(d.Bytes.size(), 16u) << label;
      EXPECT_LE(d.Bytes.size(), static_cast<std::size_t>(std::stoi(c.MaxDatagram))) << label;
      EXPECT_EQ(testing::Be16(d.Bytes, 0), c.Version) << label;
      if (c.Version == 10) {
        EXPECT_EQ(testing::Be16(d.Bytes, 2), d.Bytes.size()) << label << ": message length";
        EXPECT_EQ(testing::Be32(d.Bytes, 8), records) << label << ": IPFIX sequence";
      } else {
        EXPECT_EQ(testing::Be32(d.Bytes, 12), &d - datagrams.data()) << label << ": v9 sequence";
      }
      // Walk the sets: the data set of template 256 holds the records.
      const std::size_t header = c.Version == 10 ? 16 : 20;
      const std::size_t recordSize = c.Version == 10 ? 71 : 47;
      for (std::size_t at = header; at + 4 <= d.Bytes.size();) {
        const std::uint16_t id = testing::Be16(d.Bytes, at);
        const std::uint16_t length = testing::Be16(d.Bytes, at + 2);
        ASSERT_GE(length, 4) << label;
        if (id == 256) records += (length - 4) / recordSize;
        at += length;
      }
    }
    const auto lines = StatisticsOf(result.Out);
    ASSERT_FALSE(lines.empty()) << label;
    EXPECT_EQ(lines.back().PacketsSent, c.Packets) << label;
    std::int64_t packets = 0;
    std::int64_t flows = 0;
    for (const auto& line : lines) {
      packets += line.PacketsPerSecond;
      flows += line.FlowsPerSecond;
    }
    EXPECT_EQ(packets, c.Packets) << label;
    EXPECT_EQ(flows, records) << label;
    EXPECT_EQ(records, c.Records) << label;
  }
}

// A flow that cannot be sent in the run's format ends the command before anything is sent.
TEST_F(SendToolTest, RefusesFlowsTheFormatCannotCarry) {
  const std::string v4 = "four,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100";
  const std::string v6 = "six,1,udp,2001:db8::1,1,2001:db8::2,2,-1,0,0,100";
  const std::string mixed = "mixed,1,udp,10.0.0.1,1,2001:db8::2,2,-1,0,0,100";
  const std::string mixedOff = "off,0,udp,10.0.0.1,1,2001:db8::2,2,-1,0,0,100";
  const struct {
    std::vector<std::string> Flows;
    std::vector<std::string> Format;
    int Status;
    std::string ErrorNames;
  } cases[] = {
      {{v4, mixed}, {"--format", "v9"}, 2, "mixed"},
      {{v4, mixed}, {"--format", "ipfix"}, 2, "mixed"},
      {{v4, v6}, {}, 2, "six"},
      {{v4, v6}, {"--format", "v9"}, 0, ""},
      {{v4, mixedOff}, {}, 0, ""},  // a disabled flow is not sent
  };
  for (const auto& c : cases) {
    const std::string file = SetupFile(c.Flows).string();
    std::vector<std::string> args = {"--packets", "2"};
    args.insert(args.end(), c.Format.begin(), c.Format.end());
    args.push_back(file);
    const TProcessResult result = RunProcess(WithTool(args), RunTimeout);
    const std::string label = c.Flows.back() + " " + (c.Format.empty() ? "v5" : c.Format[1]);
    EXPECT_EQ(result.ExitCode, c.Status) << label << "\nstderr: " << result.Err;
    EXPECT_NE(result.Err.find(c.ErrorNames), std::string::npos) << label << ": " << result.Err;
    EXPECT_EQ(Receiver.Drain().size(), c.Status == 0 ? 2u : 0u) << label;
  }
}

// --seed: the same file, seed and format send the same records, times aside; another seed others.
TEST_F(SendToolTest, ASeedReproducesTheRecords) {
  const std::string file = SetupFile({"web,1,tcp,10.1-9.*.*,1024-65535,192.168.0.1-200,80,-60,0,0,100-90000",
                                  "dns,1,udp,172.16.0.0/12,53,10.0.0.*,1024-65535,-5,0,3,40-400,1-3"})
                               .string();
  // The records of a v5 run with their time fields (first, last) blanked; the header is all time
  // and sequence.
  const auto recordsOf = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--packets", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    const TProcessResult result = RunProcess(WithTool(args), RunTimeout);
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    std::vector<std::uint8_t> records;
    for (const auto& d : Receiver.Drain()) {
      for (std::size_t at = 24; at + 48 <= d.Bytes.size(); at += 48) {
        std::vector<std::uint8_t> record(d.Bytes.begin() + at, d.Bytes.begin() + at + 48);
        std::fill_n(record.begin() + 24, 8, std::uint8_t{0});
        records.insert(records.end(), record.begin(), record.end());
      }
    }
    return records;
  };
  const auto first = recordsOf({"--seed", "42"});
  ASSERT_EQ(first.size(), 20u * 2u * 48u);
  EXPECT_EQ(recordsOf({"--seed", "42"}), first);
  EXPECT_NE(recordsOf({"--seed", "43"}), first);
  EXPECT_NE(recordsOf({}), first);
}

// A run limited by time sends exactly the packets scheduled before its end, and none ahead of
// its schedule when it stops.
TEST_F(SendToolTest, SecondsLimitSendsOnlyThePacketsScheduledBeforeTheEnd) {
  const std::string file = SetupFile().string();
  const struct {
    const char* Rate;
    const char* Seconds;
    std::size_t Packets;
  } cases[] = {
      {"10", "1.05", 11},  // at 0, 0.1, ..., 1.0 s
      {"2", "1.25", 3},    // at 0, 0.5, 1.0 s
  };
  for (const auto& c : cases) {
    const std::string label = std::string("--rate ") + c.Rate + " --seconds " + c.Seconds;
    const TProcessResult result =
        RunProcess(WithTool({"--rate", c.Rate, "--seconds", c.Seconds, file}), RunTimeout);
    ASSERT_EQ(result.ExitCode, 0) << label << "\nstderr: " << result.Err;
    EXPECT_EQ(Receiver.Drain().size(), c.Packets) << label;
    const auto lines = StatisticsOf(result.Out);
    ASSERT_FALSE(lines.empty()) << label;
    EXPECT_EQ(lines.back().PacketsSent, static_cast<std::int64_t>(c.Packets)) << label;
  }
}

// Statistics written to a pipe whose reader has gone end the run as a signal does, not by
// SIGPIPE.
TEST_F(SendToolTest, AClosedOutputPipeEndsTheRunCleanly) {
  const std::string file = SetupFile().string();
  // The shell answers vandrel-send's own status: 128 + 13 when SIGPIPE killed it.
  const TProcessResult result = RunProcess(
      {"bash", "-c", R"("$0" --rate 50 "$1" | head -n 1; exit "${PIPESTATUS[0]}")",
       SendToolPath(), file},
      RunTimeout);
  ASSERT_FALSE(result.TimedOut);
  EXPECT_FALSE(result.Signaled);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  ASSERT_EQ(StatisticsOf(result.Out).size(), 1u) << result.Out;
  EXPECT_EQ(result.Err, "");
  Receiver.Drain();
}

// The run report: what each exporter sent, as the receiver saw it, and each flow's records.
// Two sender threads share three exporters, the packet limit and the rate: the statistics, the
// report and the collector see the run's totals, and each exporter's datagrams in order.
TEST_F(SendToolTest, ThreadsShareTheExportersAndAddUp) {
  const std::string file = SetupFile().string();
  const fs::path reportFile = Dir.Path() / "report.json";
  const TProcessResult result = RunProcess(
      WithTool({"--exporters", "3", "--threads", "2", "--packets", "301", "--rate", "3000",
                "--domain-id", "20", "--report", reportFile.string(), file}),
      RunTimeout);
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  const auto datagrams = Receiver.Drain();
  ASSERT_EQ(datagrams.size(), 301u);
  EXPECT_NE(result.Out.find("301 packets send\n"), std::string::npos) << result.Out;
  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
  EXPECT_EQ(report["totals"]["datagrams"], 301);
  EXPECT_EQ(report["totals"]["records"], 301 * 3);
  EXPECT_EQ(report["packets_missed"], 0);
  ASSERT_EQ(report["exporters"].size(), 3u);
  // The packets dealt out to the exporters in turn: 101, 100, 100, each in sequence.
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& exporter = report["exporters"][k];
    const std::string label = "exporter " + std::to_string(k);
    EXPECT_EQ(exporter["id"], 20 + k) << label;
    EXPECT_EQ(exporter["datagrams"], k == 0 ? 101 : 100) << label;
    std::uint32_t expected = 0;
    std::size_t seen = 0;
    for (const auto& d : datagrams) {
      if (d.FromPort != exporter["source_port"]) continue;
      ASSERT_EQ(d.Bytes[21], 20 + k) << label;
      ASSERT_EQ(testing::Be32(d.Bytes, 16), expected) << label << ", datagram " << seen;
      expected += 3;
      ++seen;
    }
    EXPECT_EQ(seen, exporter["datagrams"]) << label;
  }
}

TEST_F(SendToolTest, TheReportTellsWhatEachExporterSent) {
  const std::string file = SetupFile().string();
  const fs::path reportFile = Dir.Path() / "report.json";
  const TProcessResult result = RunProcess(
      WithTool({"--exporters", "3", "--bind", "127.0.0.2-127.0.0.4", "--packets", "9", "--seed",
                "5", "--domain-id", "20", "--report", reportFile.string(), file}),
      RunTimeout);
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  const auto datagrams = testing::InTurnOrder(Receiver.Drain());
  ASSERT_EQ(datagrams.size(), 9u);
  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
  EXPECT_EQ(report["version"], VANDREL_VERSION);
  EXPECT_EQ(report["format"], "v5");
  EXPECT_EQ(report["collector"]["host"], "127.0.0.1");
  EXPECT_EQ(report["collector"]["port"], Receiver.Port());
  EXPECT_EQ(report["seed"], 5);
  EXPECT_EQ(report["ending"], "limit");
  EXPECT_TRUE(report["failure"].is_null());
  EXPECT_LE(report["start"].get<std::string>(), report["end"].get<std::string>());
  ASSERT_EQ(report["exporters"].size(), 3u);
  // Datagram i came from exporter i mod 3: its address, port, engine ID and sequence numbers.
  std::int64_t bytes = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& exporter = report["exporters"][k];
    const std::string label = "exporter " + std::to_string(k);
    const auto& first = datagrams[k];
    const auto& last = datagrams[6 + k];
    EXPECT_EQ(exporter["address"], "127.0.0." + std::to_string(2 + k)) << label;
    EXPECT_EQ(first.FromAddress, exporter["address"]) << label;
    EXPECT_EQ(first.FromPort, exporter["source_port"]) << label;
    EXPECT_EQ(exporter["id"], 20 + k) << label;
    EXPECT_EQ(first.Bytes[21], 20 + k) << label << ": engine ID";
    EXPECT_EQ(exporter["datagrams"], 3) << label;
    EXPECT_EQ(exporter["records"], 9) << label;
    EXPECT_EQ(exporter["first_sequence"], testing::Be32(first.Bytes, 16)) << label;
    EXPECT_EQ(exporter["last_sequence"], testing::Be32(last.Bytes, 16)) << label;
    std::int64_t packets = 0;
    std::int64_t octets = 0;
    for (std::size_t i = k; i < 9; i += 3) {
      for (std::size_t at = 24; at < datagrams[i].Bytes.size(); at += 48) {
        packets += testing::Be32(datagrams[i].Bytes, at + 16);
        octets += testing::Be32(datagrams[i].Bytes, at + 20);
      }
    }
    EXPECT_EQ(exporter["packets"], packets) << label;
    EXPECT_EQ(exporter["bytes"], octets) << label;
    EXPECT_EQ(exporter["faults"]["dropped"], 0) << label;
    bytes += octets;
  }
  // Every flow of the list, the disabled one with no records.
  ASSERT_EQ(report["flows"].size(), ThreeEnabledFlows.size());
  const std::vector<std::int64_t> records = {9, 0, 9, 9};
  std::int64_t flowBytes = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& flow = report["flows"][i];
    EXPECT_EQ(flow["name"], ThreeEnabledFlows[i].substr(0, ThreeEnabledFlows[i].find(',')));
    EXPECT_EQ(flow["records"], records[i]) << i;
    flowBytes += flow["bytes"].get<std::int64_t>();
  }
  EXPECT_EQ(flowBytes, bytes);
  EXPECT_EQ(report["flows"][3]["bytes"], 9 * 84);  // the ping's fixed size
}

// A TCP collector that never answers the handshake (its listen queue is full, so the system
// drops the connection requests, as a firewall would): the run still ends at --seconds, with exit
// status 1 and a message that nothing was sent, and the report counts what was built and not sent.
TEST_F(SendToolTest, ATcpCollectorThatNeverAnswersEndsTheRunOnTime) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof in;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&in), sizeof in);
  }
  const fs::path reportFile = Dir.Path() / "report.json";
  const TProcessResult result = RunProcess(
      WithTool({"--format", "ipfix", "--transport", "tcp", "--port",
                std::to_string(ntohs(in.sin_port)), "--rate", "100", "--seconds", "2",
                "--report", reportFile.string(), SetupFile().string()}),
      RunTimeout);
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
  EXPECT_EQ(result.ExitCode, 1) << result.Err;
  EXPECT_NE(result.Err.find("over TCP: no answer"), std::string::npos) << result.Err;
  EXPECT_NE(result.Err.find("nothing was sent"), std::string::npos) << result.Err;
  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
  EXPECT_EQ(report["ending"], "failure");
  const nlohmann::json& totals = report["totals"];
  EXPECT_EQ(totals["connects"], 0);
  EXPECT_EQ(totals["datagrams_sent"], 0);
  EXPECT_EQ(totals["datagrams_not_sent"], totals["datagrams"]);
}

// The report is written however the run ends: by a signal, or by a failure, with what went out
// until then.
TEST_F(SendToolTest, TheReportIsWrittenAfterASignalAndAfterAFailure) {
  const std::string file = SetupFile().string();
  const fs::path reportFile = Dir.Path() / "report.json";
  TChildProcess child(WithTool({"--rate", "200", "--exporters", "2", "--stats", "json",
                                "--report", reportFile.string(), file}));
  ASSERT_TRUE(child.ReadOutLine(10s));
  child.Signal(SIGTERM);
  const TProcessResult stopped = child.Wait(RunTimeout);
  ASSERT_EQ(stopped.ExitCode, 0) << stopped.Err;
  const std::size_t received = Receiver.Drain().size();
  nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
  EXPECT_EQ(report["ending"], "signal");
  EXPECT_EQ(report["totals"]["datagrams"], received);
  EXPECT_GT(received, 0u);
  const auto lines = SplitLines(stopped.Out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(nlohmann::json::parse(lines.back())["packets_sent"], received);

  const TProcessResult failed = RunProcess(
      WithTool({"--collector", "nothing.invalid", "--report", reportFile.string(), file}),
      RunTimeout);
  EXPECT_EQ(failed.ExitCode, 1) << failed.Err;
  report = nlohmann::json::parse(ReadFileBytes(reportFile));
  EXPECT_EQ(report["ending"], "failure");
  EXPECT_NE(report["failure"].get<std::string>().find("nothing.invalid"), std::string::npos);
  EXPECT_EQ(report["totals"]["datagrams"], 0);
  EXPECT_TRUE(report["exporters"][0]["first_sequence"].is_null());
  // Nothing but the report in the folder: no temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Dir.Path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"report.json", "setup.vdx"}));
}

// A failure after sending began ends the run with the report written all the same: the failure,
// and what each exporter sent until then. The third exporter's address, just past loopback's
// 127.0.0.0/8, is on no interface: its socket cannot bind, after the first two exporters have
// sent (the second from loopback's broadcast address, which the system sends from as 127.0.0.1).
// The collector stays the loopback receiver.
TEST_F(SendToolTest, AFailureAfterSendingBeganStillWritesTheReport) {
  if (ReadFileBytes("/proc/sys/net/ipv4/ip_nonlocal_bind").rfind("0", 0) != 0) {
    GTEST_SKIP() << "this network namespace binds any address (ip_nonlocal_bind)";
  }
  const std::string file = SetupFile().string();
  const fs::path reportFile = Dir.Path() / "report.json";
  for (const char* threads : {"1", "3"}) {
    const std::string label = std::string("--threads ") + threads;
    const TProcessResult result = RunProcess(
        WithTool({"--exporters", "3", "--threads", threads, "--bind",
                  "127.255.255.254-128.0.0.0", "--rate", "1000", "--seconds", "10", "--report",
                  reportFile.string(), file}),
        RunTimeout);
    EXPECT_EQ(result.ExitCode, 1) << label << "\n" << result.Err;
    EXPECT_NE(result.Err.find("128.0.0.0"), std::string::npos) << label << "\n" << result.Err;
    const auto received = Receiver.Drain();
    const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
    EXPECT_EQ(report["ending"], "failure") << label;
    EXPECT_NE(report["failure"].get<std::string>().find("128.0.0.0"), std::string::npos)
        << label << ": " << report["failure"];
    EXPECT_EQ(report["totals"]["datagrams_sent"], received.size()) << label;
    ASSERT_EQ(report["exporters"].size(), 3u) << label;
    for (std::size_t k = 0; k < 3; ++k) {
      const auto& exporter = report["exporters"][k];
      const std::string at = label + ", exporter " + std::to_string(k);
      const auto from = std::count_if(received.begin(), received.end(), [&](const auto& d) {
        // Exporter 1's datagrams leave from 127.0.0.1: its port could be exporter 0's too.
        return d.FromPort == exporter["source_port"] &&
               (d.FromAddress == "127.255.255.254") == (k == 0);
      });
      EXPECT_EQ(exporter["datagrams_sent"], k < 2 ? from : 0) << at;
      EXPECT_EQ(exporter["datagrams"], exporter["datagrams_sent"]) << at;
    }
    EXPECT_EQ(report["exporters"][2]["source_port"], 0) << label;
    EXPECT_TRUE(report["exporters"][2]["first_sequence"].is_null()) << label;
    // One thread: exporters 0 and 1 each send their first datagram before exporter 2 opens its
    // socket.
    if (std::string(threads) == "1") {
      EXPECT_EQ(received.size(), 2u) << label;
      EXPECT_EQ(report["exporters"][0]["datagrams_sent"], 1) << label;
      EXPECT_EQ(report["exporters"][1]["datagrams_sent"], 1) << label;
    }
  }
}

// A --report that is a dangling symbolic link stays a link: the report goes to the file it
// names, as an editor's save would.
TEST_F(SendToolTest, TheReportGoesThroughADanglingLink) {
  const std::string file = SetupFile().string();
  const fs::path link = Dir.Path() / "report.json";
  fs::create_symlink("run-1.json", link);
  const TProcessResult result =
      RunProcess(WithTool({"--packets", "3", "--report", link.string(), file}), RunTimeout);
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  Receiver.Drain();
  EXPECT_TRUE(fs::is_symlink(link));
  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(Dir.Path() / "run-1.json"));
  EXPECT_EQ(report["ending"], "limit");
  EXPECT_EQ(report["totals"]["datagrams"], 3);
}

// --stats json: the counters of the text line, one JSON object a line.
TEST_F(SendToolTest, StatisticsAsJsonLines) {
  const std::string file = SetupFile().string();
  const TProcessResult result = RunProcess(
      WithTool({"--stats", "json", "--packets", "600", "--rate", "500", file}), RunTimeout);
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  const auto lines = SplitLines(result.Out);
  ASSERT_GE(lines.size(), 2u) << result.Out;
  std::int64_t packets = 0;
  std::int64_t flows = 0;
  double elapsed = 0;
  for (const auto& line : lines) {
    const nlohmann::json object = nlohmann::json::parse(line);
    EXPECT_EQ(object.size(), 4u) << line;
    packets += object["packets_per_second"].get<std::int64_t>();
    flows += object["flows_per_second"].get<std::int64_t>();
    EXPECT_GE(object["elapsed"].get<double>(), elapsed) << line;
    elapsed = object["elapsed"].get<double>();
  }
  EXPECT_EQ(packets, 600);
  EXPECT_EQ(flows, 3 * 600);
  EXPECT_EQ(nlohmann::json::parse(lines.back())["packets_sent"], 600);
  Receiver.Drain();
}

// Setups that run, though hardly as meant: a warning on standard error, the same exit status.
TEST_F(SendToolTest, WarnsAboutASetupThatSendsLittleOrNothingUseful) {
  std::vector<std::string> many;
  for (int i = 0; i < 31; ++i)
    many.push_back("f" + std::to_string(i) + ",1,UDP,10.0.0.1,1,10.1.0.1,9,-1,0,0,99");
  const std::string port = std::to_string(Receiver.Port());
  const auto writeText = [&](const char* name, const std::string& text) {
    const fs::path path = Dir.Path() / name;
    WriteBytes(path, text);
    return path.string();
  };
  const std::string empty = writeText("empty.vdx", "");
  const std::string misspelt =
      writeText("misspelt.vdx", "[sytem]\r\ncollector=127.0.0.1\r\n[flow]\r\n" +
                                    ThreeEnabledFlows[0] + "\r\n");
  const std::string noSystem = writeText("nosystem.vdx", "[flows]\r\n" + ThreeEnabledFlows[0]);
  const auto setup = [&](const char* name, const std::vector<std::string>& flows) {
    return WriteSetup(Dir.Path() / name, LoopbackSettings(Receiver.Port()), flows).string();
  };
  const std::string allOff = setup("alloff.vdx", {ThreeEnabledFlows[1]});
  const std::string manyFile = setup("many.vdx", many);
  const std::string thirty =
      setup("thirty.vdx", std::vector<std::string>(many.begin(), many.end() - 1));
  // Names under .invalid never resolve; a flow read from a file keeps a new flow's addresses.
  const std::string unresolved =
      setup("unresolved.vdx", {"Named,1,UDP,10.0.0.9,1,no-such-host.invalid,9,-1,0,0,99"});
  const struct {
    const char* Label;
    std::vector<std::string> Args;
    std::vector<std::string> Warnings;  // texts that the warnings must hold; none: no warning
  } cases[] = {
      {"empty file", {empty}, {"no [system] and no [flows] section", "no enabled flow"}},
      {"misspelt sections", {misspelt}, {"no [system] and no [flows] section", "no enabled flow"}},
      {"only [flows]", {noSystem}, {}},
      {"no enabled flow", {allOff}, {"no enabled flow"}},
      {"31 flows in v5", {manyFile}, {"31 enabled flows", "--format v9"}},
      {"31 flows in v9", {"--format", "v9", manyFile}, {}},
      {"30 flows in v5", {thirty}, {}},
      {"a host name that cannot be resolved",
       {unresolved},
       {"flow 1 \"Named\": the destination host name \"no-such-host.invalid\" cannot be "
        "resolved; its records carry 10.0.0.2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--collector", "127.0.0.1", "--port", port, "--packets", "1"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TProcessResult result = RunProcess(WithTool(args), RunTimeout);
    ASSERT_EQ(result.ExitCode, 0) << c.Label << "\nstderr: " << result.Err;
    EXPECT_EQ(Receiver.Drain().size(), 1u) << c.Label;
    if (c.Warnings.empty()) {
      EXPECT_EQ(result.Err, "") << c.Label;
    }
    for (const auto& warning : c.Warnings) {
      EXPECT_NE(result.Err.find("vandrel-send: warning: "), std::string::npos) << c.Label;
      EXPECT_NE(result.Err.find(warning), std::string::npos)
          << c.Label << "\nstderr: " << result.Err;
    }
  }
}

// A flow address written as a host name is sent as the name's address, looked up at the start.
TEST_F(SendToolTest, SendsTheAddressOfAFlowsHostName) {
  const fs::path file = WriteSetup(Dir.Path() / "named.vdx", LoopbackSettings(Receiver.Port()),
                                   {"Named,1,UDP,localhost,1,localhost,9,-1,0,0,99"});
  const TProcessResult result =
      RunProcess(WithTool({"--packets", "1", file.string()}), RunTimeout);
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Err, "");
  const auto datagrams = Receiver.Drain();
  ASSERT_EQ(datagrams.size(), 1u);
  const std::vector<std::uint8_t>& packet = datagrams[0].Bytes;
  ASSERT_GE(packet.size(), RecordAt(1));
  EXPECT_EQ(Dotted(packet, RecordAt(0) + rfSrcAddr), "127.0.0.1");
  EXPECT_EQ(Dotted(packet, RecordAt(0) + rfDstAddr), "127.0.0.1");
}

// A setup from a named pipe or from standard input ("-") is read whole, once.
TEST_F(SendToolTest, ReadsTheSetupFromAPipeOrStandardInput) {
  const fs::path file = SetupFile();
  const std::string expected = ReadFileBytes(file);
  const fs::path fifo = Dir.Path() / "setup.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int round = 0; round < 4; ++round) {
    // The writer opens the pipe before vandrel-send does, or well after it.
    const std::string delay = round % 2 == 0 ? "0" : "0.3";
    TChildProcess writer(
        {"sh", "-c", R"(sleep "$2"; cat "$0" > "$1")", file.string(), fifo.string(), delay});
    const TProcessResult result = RunProcess(WithTool({"--print", fifo.string()}), RunTimeout);
    ASSERT_FALSE(result.TimedOut) << "round " << round;
    EXPECT_EQ(result.ExitCode, 0) << "round " << round << "\nstderr: " << result.Err;
    EXPECT_EQ(result.Out, expected) << "round " << round;
    EXPECT_FALSE(writer.Wait(RunTimeout).TimedOut);
  }
  const TProcessResult piped = RunProcess(
      {"sh", "-c", R"(exec "$0" --print - < "$1")", SendToolPath(), file.string()}, RunTimeout);
  EXPECT_EQ(piped.ExitCode, 0) << piped.Err;
  EXPECT_EQ(piped.Out, expected);
  const TProcessResult sent = RunProcess(
      {"sh", "-c", R"(exec "$0" --packets 2 - < "$1")", SendToolPath(), file.string()}, RunTimeout);
  EXPECT_EQ(sent.ExitCode, 0) << sent.Err;
  EXPECT_EQ(Receiver.Drain().size(), 2u);
}

// A file that names no collector would send to the reader's fallback collector, an address on
// nobody's network: refused before anything is sent, unless --collector names one. (--bind
// 127.0.0.1 keeps even a faulty build from reaching the fallback: a loopback source reaches only
// loopback.)
TEST_F(SendToolTest, RefusesAFileThatNamesNoCollector) {
  const std::string flow = ThreeEnabledFlows[0] + "\r\n";
  const struct {
    const char* Label;
    std::string Bytes;
  } cases[] = {
      {"no [system]", "[flows]\r\n" + flow},
      {"misspelt [sytem]", "[sytem]\r\ncollector=127.0.0.1\r\n[flows]\r\n" + flow},
      {"empty file", ""},
      {"UTF-16", std::string("\xFF\xFE[\0s\0y\0s\0t\0e\0m\0]\0", 18)},
      {"garbage", "\x01\x02 not a setup \xFF\r\n"},
      {"empty collector key", "[system]\r\ncollector=\r\ncollectorport=9\r\n[flows]\r\n" + flow},
  };
  const std::string port = std::to_string(Receiver.Port());
  for (const auto& c : cases) {
    const fs::path file = Dir.Path() / "nocollector.vdx";
    WriteBytes(file, c.Bytes);
    const TProcessResult refused = RunProcess(
        WithTool({"--bind", "127.0.0.1", "--seconds", "2", file.string()}), RunTimeout);
    EXPECT_EQ(refused.ExitCode, 2) << c.Label << "\nstderr: " << refused.Err;
    EXPECT_NE(refused.Err.find("names no collector"), std::string::npos)
        << c.Label << "\nstderr: " << refused.Err;
    EXPECT_NE(refused.Err.find("--collector HOST"), std::string::npos) << c.Label;
    EXPECT_EQ(refused.Out, "") << c.Label;

    // Printing it shows the file as it reads; --collector makes it run.
    EXPECT_EQ(RunProcess(WithTool({"--print", file.string()}), RunTimeout).ExitCode, 0)
        << c.Label;
    const TProcessResult sent = RunProcess(
        WithTool({"--collector", "127.0.0.1", "--port", port, "--packets", "1", file.string()}),
        RunTimeout);
    EXPECT_EQ(sent.ExitCode, 0) << c.Label << "\nstderr: " << sent.Err;
    EXPECT_EQ(Receiver.Drain().size(), 1u) << c.Label;
  }
}

// Values that would be sent other than they print are refused at the start, naming the flow and
// the field; the file still prints as it reads, and --port replaces a bad collectorport.
TEST_F(SendToolTest, RefusesValuesThatWouldBeSentOtherThanTheyPrint) {
  const std::string port = std::to_string(Receiver.Port());
  const auto setup = [&](const std::string& collectorPort, const std::string& flow) {
    const fs::path file = Dir.Path() / "values.vdx";
    WriteBytes(file, "[system]\r\ncollector=127.0.0.1\r\ncollectorport=" + collectorPort +
                         "\r\n[flows]\r\n" + ThreeEnabledFlows[0] + "\r\n" + flow + "\r\n");
    return file.string();
  };
  const std::string good = "ok,1,UDP,10.0.0.1,1,10.0.0.2,2,-1,0,0,100";
  const struct {
    const char* Label;
    std::string CollectorPort;
    std::string Flow;
    std::string Problem;  // a text of the message
    std::string Printed;  // a text of --print's output
  } cases[] = {
      {"collectorport 75462", "75462", good, "collectorport 75462 is no UDP port",
       "collectorport=75462"},
      {"collectorport 65536", "65536", good, "collectorport 65536", "collectorport=65536"},
      {"collectorport 0", "0", good, "collectorport 0", "collectorport=0"},
      {"address above 255", port, "bad,1,UDP,192.168.5.300,1,10.0.0.2,2,-1,0,0,100",
       "flow 2 \"bad\": the source address is unreadable", "bad,1,UDP,,1,10.0.0.2"},
      {"three numbers", port, "bad,1,UDP,10.0.0.1,1,1.2.3,2,-1,0,0,100",
       "flow 2 \"bad\": the destination address is unreadable", "bad,1,UDP,10.0.0.1,1,,2"},
      {"port 99999", port, "bad,1,UDP,10.0.0.1,99999,10.0.0.2,2,-1,0,0,100",
       "flow 2 \"bad\": the source port 99999", "bad,1,UDP,10.0.0.1,99999"},
      {"size any", port, "bad,1,UDP,10.0.0.1,1,10.0.0.2,2,-1,0,0,any",
       "flow 2 \"bad\": the size \"any\"", ",any"},
  };
  for (const auto& c : cases) {
    const std::string file = setup(c.CollectorPort, c.Flow);
    const TProcessResult refused =
        RunProcess(WithTool({"--packets", "1", file}), RunTimeout);
    EXPECT_EQ(refused.ExitCode, 2) << c.Label << "\nstderr: " << refused.Err;
    EXPECT_NE(refused.Err.find(c.Problem), std::string::npos)
        << c.Label << "\nstderr: " << refused.Err;
    EXPECT_EQ(refused.Out, "") << c.Label;
    const TProcessResult printed = RunProcess(WithTool({"--print", file}), RunTimeout);
    EXPECT_EQ(printed.ExitCode, 0) << c.Label;
    EXPECT_NE(printed.Out.find(c.Printed), std::string::npos) << c.Label << "\n" << printed.Out;
  }
  EXPECT_EQ(Receiver.Drain().size(), 0u);
  // The command line's port stands in for the file's.
  const TProcessResult overridden =
      RunProcess(WithTool({"--port", port, "--packets", "1", setup("75462", good)}), RunTimeout);
  EXPECT_EQ(overridden.ExitCode, 0) << overridden.Err;
  EXPECT_EQ(Receiver.Drain().size(), 1u);
}

// sFlow's sampling rate comes from the file's samplingrate key unless --sampling gives one; a
// key outside 1 to 2^32 - 1 is refused at the start, naming the key and its value, and still
// prints as it reads.
TEST_F(SendToolTest, TakesTheSamplingRateFromTheFile) {
  const std::string port = std::to_string(Receiver.Port());
  const auto setup = [&](const std::string& keys) {
    const fs::path file = Dir.Path() / "sampling.vdx";
    WriteBytes(file, "[system]\r\ncollector=127.0.0.1\r\ncollectorport=" + port +
                         "\r\nversion=105\r\n" + keys + "[flows]\r\n" + ThreeEnabledFlows[0] +
                         "\r\n");
    return file.string();
  };
  // The first flow sample's sampling rate: after the datagram's header (IPv4 agent, 28 octets),
  // the sample's format and length, its sequence and source ID.
  constexpr std::size_t RateAt = 28 + 8 + 8;
  const struct {
    const char* Label;
    std::string Keys;
    std::vector<std::string> Options;
    std::uint32_t Rate;
  } runs[] = {
      {"no key", "", {}, 1000},
      {"key 64", "samplingrate=64\r\n", {}, 64},
      {"largest", "samplingrate=4294967295\r\n", {}, 4294967295u},
      {"--sampling replaces the key", "samplingrate=64\r\n", {"--sampling", "7"}, 7},
      {"--sampling replaces a bad key", "samplingrate=0\r\n", {"--sampling", "9"}, 9},
      {"unreadable reads as absent", "samplingrate=lots\r\n", {}, 1000},
  };
  for (const auto& c : runs) {
    std::vector<std::string> arguments = c.Options;
    arguments.insert(arguments.end(), {"--packets", "1", "--counter-interval", "0", setup(c.Keys)});
    const TProcessResult sent = RunProcess(WithTool(arguments), RunTimeout);
    ASSERT_EQ(sent.ExitCode, 0) << c.Label << "\nstderr: " << sent.Err;
    const auto got = Receiver.Drain();
    ASSERT_EQ(got.size(), 1u) << c.Label;
    ASSERT_GE(got[0].Bytes.size(), RateAt + 4) << c.Label;
    EXPECT_EQ(testing::Be32(got[0].Bytes, RateAt), c.Rate) << c.Label;
  }

  for (const std::string value : {"0", "-5", "4294967296", "99999999999"}) {
    const std::string file = setup("samplingrate=" + value + "\r\n");
    const TProcessResult refused = RunProcess(WithTool({"--packets", "1", file}), RunTimeout);
    EXPECT_EQ(refused.ExitCode, 2) << value << "\nstderr: " << refused.Err;
    EXPECT_NE(refused.Err.find("samplingrate " + value + " is no sampling rate"),
              std::string::npos)
        << value << "\nstderr: " << refused.Err;
    EXPECT_EQ(refused.Out, "") << value;
    const TProcessResult printed = RunProcess(WithTool({"--print", file}), RunTimeout);
    EXPECT_EQ(printed.ExitCode, 0) << value;
    EXPECT_NE(printed.Out.find("samplingrate=" + value + "\r\n"), std::string::npos)
        << value << "\n" << printed.Out;
  }
  EXPECT_EQ(Receiver.Drain().size(), 0u);
}

// The run's open files (a socket for each exporter and a few more) must fit RLIMIT_NOFILE: the
// soft limit is raised up to the hard one where that does, otherwise the run is refused at the
// start, not part-way.
TEST_F(SendToolTest, ExportersMustFitTheLimitOnOpenFiles) {
  const std::string file = SetupFile().string();
  const struct {
    const char* Label;
    const char* Ulimit;  // the shell's ulimit arguments before the run
    const char* Exporters;
    int Status;
  } cases[] = {
      {"too many for soft and hard limit", "-n 64", "100", 2},
      {"within the limit", "-n 64", "40", 0},
      {"above the soft limit, within the hard one", "-S -n 64", "100", 0},
  };
  for (const auto& c : cases) {
    const TProcessResult result =
        RunProcess({"sh", "-c", std::string("ulimit ") + c.Ulimit + R"( && exec "$@")", "sh",
                    SendToolPath(), "--exporters", c.Exporters, "--packets", c.Exporters, file},
                   RunTimeout);
    EXPECT_EQ(result.ExitCode, c.Status) << c.Label << "\nstderr: " << result.Err;
    if (c.Status == 2) {
      EXPECT_NE(result.Err.find("ulimit -n"), std::string::npos) << c.Label << result.Err;
      EXPECT_EQ(result.Out, "") << c.Label;
    }
    EXPECT_EQ(Receiver.Drain().size(), c.Status == 0 ? std::stoul(c.Exporters) : 0u) << c.Label;
  }
}

// A report that cannot be written is found out before the run; the check leaves nothing behind
// and changes no file that is there.
TEST_F(SendToolTest, AReportThatCannotBeWrittenIsRefusedAtTheStart) {
  const std::string file = SetupFile().string();
  const fs::path kept = Dir.Path() / "kept.json";
  WriteBytes(kept, "kept");
  const fs::path fresh = Dir.Path() / "fresh.json";
  const fs::path nowhere = fs::path("/proc/self") / "report.json";
  const struct {
    const char* Label;
    std::vector<std::string> Args;
    int Status;
  } cases[] = {
      {"a folder that takes no file", {"--report", nowhere.string(), file}, 2},
      // Refused for another reason after the report's check: the files stay as they were.
      {"an existing report", {"--report", kept.string(), "--reboot-every", "0", file}, 2},
      {"an existing report, a bad port", {"--report", kept.string(), "--port", "0", file}, 2},
      {"a new report", {"--report", fresh.string(), "--seed", "-1", file}, 2},
  };
  for (const auto& c : cases) {
    const TProcessResult result = RunProcess(WithTool(c.Args), RunTimeout);
    EXPECT_EQ(result.ExitCode, c.Status) << c.Label << "\nstderr: " << result.Err;
    EXPECT_EQ(result.Out, "") << c.Label;
  }
  EXPECT_EQ(ReadFileBytes(kept), "kept");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Dir.Path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept.json", "setup.vdx"}));
  EXPECT_EQ(Receiver.Drain().size(), 0u);
}

// A seed drawn from the clock reads back exactly where JSON numbers are doubles (jq), and the
// report carries it as a string too: --seed with it repeats the run (ASeedReproducesTheRecords).
TEST_F(SendToolTest, TheReportsSeedRepeatsTheRun) {
  const std::string file = SetupFile().string();
  const fs::path reportFile = Dir.Path() / "seed.json";
  const TProcessResult first =
      RunProcess(WithTool({"--packets", "2", "--report", reportFile.string(), file}), RunTimeout);
  ASSERT_EQ(first.ExitCode, 0) << first.Err;
  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
  const std::uint64_t seed = report["seed"].get<std::uint64_t>();
  EXPECT_LT(seed, std::uint64_t{1} << 53);
  EXPECT_EQ(report["seed_text"], std::to_string(seed));
  // As a double, the way jq reads it.
  const auto asDouble = static_cast<std::uint64_t>(report["seed"].get<double>());
  EXPECT_EQ(asDouble, seed);
  EXPECT_EQ(Receiver.Drain().size(), 2u);
}

// Messages name what they are about and why, and quote long texts elided; a named pipe without
// a writer says that it waits for one.
TEST_F(SendToolTest, MessagesNameTheThingAndTheReasonAndElideLongTexts) {
  const std::string file = SetupFile().string();
  const std::string longName = std::string(100'000, 'x') + ".invalid";
  const TProcessResult failed =
      RunProcess(WithTool({"--collector", longName, "--seconds", "5", file}), RunTimeout);
  EXPECT_EQ(failed.ExitCode, 1) << failed.Err.substr(0, 500);
  EXPECT_LT(failed.Err.size(), 2000u);
  EXPECT_NE(failed.Err.find("characters)"), std::string::npos) << failed.Err.substr(0, 500);

  // A failed exporter's message says where it sent from and to.
  const TProcessResult unbound =
      RunProcess(WithTool({"--bind", "192.0.2.1", "--seconds", "5", file}), RunTimeout);
  EXPECT_EQ(unbound.ExitCode, 1) << unbound.Err;
  const std::string route = "127.0.0.1:" + std::to_string(Receiver.Port()) + " from 192.0.2.1";
  const std::size_t named = unbound.Err.find(route);
  EXPECT_NE(named, std::string::npos) << unbound.Err;
  // ... once, and why.
  EXPECT_EQ(unbound.Err.find("127.0.0.1:", named + route.size()), std::string::npos) << unbound.Err;
  EXPECT_NE(unbound.Err.find(SysErrorMessage(EADDRNOTAVAIL)), std::string::npos) << unbound.Err;

  // A report the disk takes only part of names the file and the likely reason.
  const TProcessResult full =
      RunProcess(WithTool({"--report", "/dev/full", "--packets", "1", file}), RunTimeout);
  EXPECT_EQ(full.ExitCode, 1) << full.Err;
  EXPECT_NE(full.Err.find("cannot write the report \"/dev/full\": the disk took only part"),
            std::string::npos)
      << full.Err;
  Receiver.Drain();

  const fs::path fifo = Dir.Path() / "wait.fifo";
  const fs::path err = Dir.Path() / "wait.err";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TChildProcess child({"sh", "-c", R"(exec "$0" --packets 1 "$1" 2> "$2")", SendToolPath(),
                       fifo.string(), err.string()});
  const auto waits = [&] {
    return fs::exists(err) && ReadFileBytes(err).find("waiting for a writer") != std::string::npos;
  };
  ASSERT_TRUE(PollUntil(waits, 10s));
  EXPECT_NE(ReadFileBytes(err).find(fifo.string()), std::string::npos);
  {
    std::ofstream writer(fifo, std::ios::binary);
    writer << ReadFileBytes(file);
  }
  const TProcessResult result = child.Wait(RunTimeout);
  EXPECT_EQ(result.ExitCode, 0) << ReadFileBytes(err);
  EXPECT_EQ(Receiver.Drain().size(), 1u);
}

// A sender thread the system will not create (its limit on a user's threads) fails the run with
// a message that says which thread and why, before anything is sent: the threads created before
// it send nothing. Root acts as another user, whose limit holds.
TEST_F(SendToolTest, AThreadThatCannotStartIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run under another user's thread limit";
  const std::string file = SetupFile().string();
  const TProcessResult result = RunProcess(
      {"sh", "-c",
       R"(exec setpriv --reuid=65534 --regid=65534 --clear-groups prlimit --nproc=4:4 "$0" )"
       R"(--exporters 8 --threads 8 --seconds 5 - < "$1")",
       SendToolPath(), file},
      RunTimeout);
  EXPECT_EQ(result.ExitCode, 1) << result.Err;
  EXPECT_NE(result.Err.find("Cannot start sender thread"), std::string::npos) << result.Err;
  EXPECT_NE(result.Err.find(" of 8: "), std::string::npos) << result.Err;
  EXPECT_EQ(Receiver.Drain().size(), 0u);
  const auto lines = StatisticsOf(result.Out);
  ASSERT_FALSE(lines.empty()) << result.Out;
  EXPECT_EQ(lines.back().PacketsSent, 0);
}

TEST_F(SendToolTest, PrintWritesTheSetup) {
  TSimSettings settings;
  settings.Collector = "collector.example";
  settings.CollectorPort = 99999;  // a file may hold any number; only the command line is checked
  settings.Speed = -5;
  settings.SpeedMode = 7;
  const fs::path file = WriteSetup(Dir.Path() / "odd.vdx", settings, ThreeEnabledFlows);
  const fs::path empty = WriteSetup(Dir.Path() / "empty.vdx", settings, {});

  TSimSettings overridden = settings;
  overridden.Collector = "127.0.0.9";
  overridden.CollectorPort = 65535;
  overridden.Speed = 12;
  overridden.SpeedMode = 2;
  TSimFlowList flows;
  TSimSettings ignored;
  ReadSimulationFile(file.string(), ignored, flows);
  const std::string overriddenText = SimulationFileText(overridden, flows);
  TSimSettings v9 = settings;
  v9.Version = 9;
  const std::string formatText = SimulationFileText(v9, flows);

  std::vector<fs::path> examples;
  for (const auto& entry : fs::directory_iterator(ExamplesDir())) {
    if (entry.path().extension() == ".vdx") examples.push_back(entry.path());
  }
  std::sort(examples.begin(), examples.end());
  EXPECT_FALSE(examples.empty()) << "no example setups in " << ExamplesDir();

  struct TCase {
    std::string Label;
    std::vector<std::string> Args;
    std::string Expected;
  };
  std::vector<TCase> cases = {
      {"as written", {"--print", file.string()}, ReadFileBytes(file)},
      {"no flows", {"--print", empty.string()}, ReadFileBytes(empty)},
      {"overrides",
       {"--collector", "127.0.0.9", "--port", "65535", "--speed", "12", "--mode", "2", "--print",
        file.string()},
       overriddenText},
      {"format", {"--format", "v9", "--print", file.string()}, formatText},
  };
  for (const auto& example : examples) {
    cases.push_back(
        {example.filename().string(), {"--print", example.string()}, ReadFileBytes(example)});
  }
  for (const auto& c : cases) {
    const TProcessResult result = RunProcess(WithTool(c.Args), RunTimeout);
    ASSERT_EQ(result.ExitCode, 0) << c.Label << "\nstderr: " << result.Err;
    EXPECT_EQ(result.Out, c.Expected) << c.Label;
  }
  EXPECT_TRUE(Receiver.Drain().empty());
}

}  // namespace
}  // namespace vandrel::testing
