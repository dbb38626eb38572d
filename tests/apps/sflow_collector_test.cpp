// vandrel-send's sFlow v5 against decoders nobody here wrote: Debian's sfcapd (package
// nfdump-sflow) stores the flow samples, which nfdump reads back, and tshark decodes a capture of
// the same run on loopback; pmacct's sfacctd is a second collector. What they count must be what
// the run report says was sent.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "childprocess.h"
#include "loopbackcapture.h"
#include "nfacctd.h"
#include "engine/flowrecord.h"
#include "flows/simflow.h"
#include "nfcapd.h"
#include "sendtool.h"
#include "support/loopbackreceiver.h"
#include "support/polling.h"
#include "values/QelNetworkTypes.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto ProcessTimeout = 30s;
constexpr int Datagrams = 300;

struct TSflowCase {
  const char* Name;
  std::vector<std::string> SendOptions;
  std::uint32_t Rate;                // the sampling rate the options choose
  std::vector<std::string> Agents;   // agent/sub-agent of each exporter
  const char* Setup = "lab.vdx";     // an example setup
};

const TSflowCase SflowCases[] = {
    {"one_agent", {"--sampling", "512", "--seed", "5"}, 512, {"127.0.0.1/0"}},
    // Two agents, from two addresses, with counter samples every second.
    {"two_agents",
     {"--exporters", "2", "--bind", "127.0.0.2-127.0.0.3", "--sampling", "100",
      "--counter-interval", "1", "--seed", "6", "--domain-id", "4"},
     100,
     {"127.0.0.2/4", "127.0.0.3/5"}},
    // Lost datagrams: sfcapd does not notice them (it counts no sFlow sequence errors); the
    // report is what tells how many samples it should have.
    {"dropped", {"--drop", "0.1", "--seed", "9", "--agent", "192.0.2.7"}, 1000, {"192.0.2.7/0"}},
    // The expanded sample formats, from an IPv6 agent.
    {"expanded", {"--sflow-expanded", "--agent", "2001:db8::7", "--seed", "4"}, 1000,
     {"2001:db8::7/0"}},
    // The dual-stack example: samples with IPv6 headers (TCP, UDP and ICMPv6) beside IPv4 ones.
    {"ipv6_flows", {"--seed", "8"}, 1000, {"127.0.0.1/0"}, "ipv6.vdx"},
};

void PrintTo(const TSflowCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Sends one small datagram to 127.0.0.1:Port from a socket of its own.
void SendProbe(std::uint16_t Port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(Port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char probe[] = "probe";
  ::sendto(fd, probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// The values of a field tshark printed with -E aggregator=, (none for an empty field).
std::vector<std::string> Occurrences(const std::string& Field) {
  std::vector<std::string> values;
  if (Field.empty()) return values;
  std::stringstream stream(Field);
  for (std::string value; std::getline(stream, value, ',');) values.push_back(value);
  return values;
}

// sfcapd's closing summaries, added up: "Flows: F, Packets: P, Bytes: B" for each file it
// closed (a run that crosses the hour fills two, as sfcapd starts a file on the hour).
std::optional<std::array<std::int64_t, 3>> Summary(const std::string& Text) {
  const std::regex summary("Flows: ([0-9]+), Packets: ([0-9]+), Bytes: ([0-9]+)");
  std::optional<std::array<std::int64_t, 3>> sum;
  for (auto it = std::sregex_iterator(Text.begin(), Text.end(), summary);
       it != std::sregex_iterator(); ++it) {
    if (!sum) sum = std::array<std::int64_t, 3>{0, 0, 0};
    for (std::size_t k = 0; k < 3; ++k) (*sum)[k] += std::stoll((*it)[k + 1]);
  }
  return sum;
}

class SflowCollectorTest : public ::testing::TestWithParam<TSflowCase> {};

TEST_P(SflowCollectorTest, SfcapdAndTsharkSeeWhatTheReportSays) {
  const TSflowCase& c = GetParam();
  const fs::path lab = ExamplesDir() / c.Setup;
  TSetupFlows setup(lab);
  const std::vector<TSimFlow*>& enabled = setup.Enabled;
  ASSERT_FALSE(enabled.empty());

  TTempDir dir;
  const fs::path capture = dir.Path() / "capture";
  const fs::path pcap = dir.Path() / "run.pcapng";
  const fs::path reportFile = dir.Path() / "report.json";
  const std::uint16_t port = FreeLoopbackPort();
  std::uint16_t probePort = FreeLoopbackPort();
  if (probePort == port) probePort = static_cast<std::uint16_t>(port + 1);

  // tshark captures the run; it has started once a probe to a port of its own shows in its file.
  TLoopbackCapture tshark(pcap,
                           "udp dst port " + std::to_string(port) + " or udp dst port " +
                               std::to_string(probePort),
                           ProcessTimeout);
  if (!tshark.Started([&] { SendProbe(probePort); })) {
    const TProcessResult failed = tshark.Stop();
    GTEST_SKIP() << "tshark cannot capture on lo here: " << failed.Err;
  }

  TNfcapd sfcapd("127.0.0.1", port, capture, {"-t", "3600"}, "sfcapd");
  ASSERT_TRUE(sfcapd.Listening()) << sfcapd.Wait(1s).Err;

  // One datagram at a time, a millisecond apart: with --rate, batches of datagrams of one size
  // leave as one message that the system cuts up (UDP segmentation), which a capture on lo
  // records uncut, as one frame.
  std::vector<std::string> command = {SendToolPath(), "--format",    "sflow",
                                      "--packets",    std::to_string(Datagrams),
                                      "--mode",       "0",           "--speed",
                                      "1",            "--collector", "127.0.0.1",
                                      "--port",       std::to_string(port),
                                      "--report",     reportFile.string()};
  command.insert(command.end(), c.SendOptions.begin(), c.SendOptions.end());
  command.push_back(lab.string());
  const TProcessResult send = RunProcess(command, ProcessTimeout);
  ASSERT_EQ(send.ExitCode, 0) << send.Err;

  EXPECT_TRUE(sfcapd.Drained());
  const TProcessResult collector = sfcapd.Stop(ProcessTimeout);
  ASSERT_FALSE(collector.TimedOut);

  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
  const nlohmann::json& totals = report["totals"];
  const auto sent = totals["datagrams"].get<std::int64_t>() - totals["dropped"].get<std::int64_t>();
  // A capture that lags behind on a busy machine still holds the last datagrams in the kernel's
  // buffer: the capture is stopped only once its file holds every datagram sent (or after 20 s,
  // and then the count below says how many it missed). tshark reads a file still being written.
  const auto capturedDatagrams = [&] {
    const TProcessResult partial = RunProcess(
        {"tshark", "-r", pcap.string(), "-Y", "udp.dstport==" + std::to_string(port), "-T",
         "fields", "-e", "frame.number"},
        ProcessTimeout);
    return static_cast<std::int64_t>(SplitLines(partial.Out).size());
  };
  PollUntil([&] { return capturedDatagrams() >= sent; }, 20s, 200ms);
  const TProcessResult captured = tshark.Stop();
  ASSERT_FALSE(captured.TimedOut);
  const auto samples = totals["flow_samples"].get<std::int64_t>();
  const auto delivered = samples - totals["dropped_records"].get<std::int64_t>();
  const bool drops = totals["dropped"].get<std::int64_t>() > 0;
  EXPECT_EQ(totals["datagrams"], Datagrams);
  EXPECT_EQ(totals["flow_samples"], totals["records"]);
  EXPECT_EQ(totals["sampled_packets"], samples * c.Rate);
  if (std::string(c.Name) == "dropped") {
    EXPECT_TRUE(drops) << "no datagram dropped";
  }

  // sfcapd (nfdump 1.7.1) stores one flow a sample, with packets = the sampling rate and bytes =
  // the rate times the frame length: the report's sampled packets and bytes, less what was
  // dropped.
  const auto summary = Summary(collector.Err);
  ASSERT_TRUE(summary) << collector.Err;
  EXPECT_EQ((*summary)[0], delivered) << collector.Err;
  EXPECT_EQ((*summary)[1], delivered * c.Rate) << collector.Err;
  if (!drops) {
    EXPECT_EQ((*summary)[1], totals["sampled_packets"].get<std::int64_t>());
    EXPECT_EQ((*summary)[2], totals["sampled_bytes"].get<std::int64_t>());
  }

  const std::vector<fs::path> files = sfcapd.Files();
  ASSERT_FALSE(files.empty()) << "no capture file in " << capture;
  const TProcessResult dump = RunProcess({"nfdump", "-q", "-N", "-6", "-R", capture.string(), "-o",
                                          "fmt:%pr|%sa|%sp|%da|%dp|%pkt|%byt"},
                                         ProcessTimeout);
  ASSERT_EQ(dump.ExitCode, 0) << dump.Err;
  const std::vector<std::string> lines = SplitLines(dump.Out);
  EXPECT_EQ(static_cast<std::int64_t>(lines.size()), delivered);
  TQelNetValueIp address;
  TQelNetValueRange number;
  TQelNetValueProtocol protocol;
  for (const std::string& line : lines) {
    std::vector<std::string> f;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, '|');) {
      const auto begin = field.find_first_not_of(' ');
      f.push_back(begin == std::string::npos ? "" : field.substr(begin, field.find_last_not_of(' ') - begin + 1));
    }
    ASSERT_EQ(f.size(), 7u) << line;
    EXPECT_EQ(std::stoll(f[5]), c.Rate) << line;
    EXPECT_EQ(std::stoll(f[6]) % c.Rate, 0) << line;
    // nfdump 1.7.1 keeps an ICMP sample's type as the source port and its code as the
    // destination port ("0.0"); NetFlow records carry both in the destination port. It reads
    // neither from an ICMPv6 header (both show as 0): tshark's decoding below checks those.
    const bool icmp = f[0] == "1";
    const bool icmpv6 = f[0] == "58";
    std::string destPort = f[4];
    if (icmp) destPort = std::to_string(std::stoi(f[2]) * 256 + std::stoi(destPort.substr(destPort.find('.') + 1)));
    bool fits = false;
    const bool ipv6 = f[1].find(':') != std::string::npos;
    for (TSimFlow* flow : enabled) {
      // An address value matches addresses of its own family only.
      fits = fits || (IsIpv6Flow(*flow) == ipv6 && Matches(flow->Protocol, protocol, f[0]) &&
                      Matches(flow->SourceIp, address, f[1]) &&
                      (icmp || icmpv6 || Matches(flow->SourcePort, number, f[2])) &&
                      Matches(flow->DestIp, address, f[3]) &&
                      (icmpv6 || Matches(flow->DestPort, number, destPort)));
    }
    EXPECT_TRUE(fits) << "no flow of the setup makes " << line;
  }

  // tshark decodes every datagram, the samples and their headers.
  const TProcessResult read = RunProcess(
      {"tshark", "-r", pcap.string(), "-d", "udp.port==" + std::to_string(port) + ",sflow", "-o",
       "ip.check_checksum:TRUE", "-Y", "udp.dstport==" + std::to_string(port), "-T", "fields",
       "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=,", "-e", "sflow_245.agent",
       "-e", "sflow_245.sub_agent_id", "-e", "sflow_245.sequence_number", "-e",
       "sflow.flow_sample.sequence_number", "-e", "sflow.counters_sample.sequence_number", "-e",
       "ip.checksum.status", "-e", "eth.type", "-e", "tcp.srcport", "-e", "udp.srcport", "-e",
       "icmp.type", "-e", "_ws.malformed", "-e", "sflow_245.agent.v6", "-e", "ipv6.version",
       "-e", "icmpv6.type", "-e", "icmpv6.code"},
      ProcessTimeout);
  ASSERT_EQ(read.ExitCode, 0) << read.Err;
  const std::vector<std::string> datagrams = SplitLines(read.Out);
  EXPECT_EQ(static_cast<std::int64_t>(datagrams.size()), sent) << "tshark: " << captured.Err;
  std::int64_t flowSamples = 0;
  std::int64_t counterSamples = 0;
  std::int64_t jumps = 0;
  std::int64_t ipv6Samples = 0;
  std::map<std::string, std::uint32_t> lastSequence;  // by agent and sub-agent; 0 before the first
  for (const std::string& datagram : datagrams) {
    std::vector<std::string> f;
    std::stringstream stream(datagram);
    for (std::string field; std::getline(stream, field, '|');) f.push_back(field);
    f.resize(15);
    const std::string agent = (f[0].empty() ? f[11] : f[0]) + "/" + f[1];
    EXPECT_TRUE(f[10].empty()) << "malformed: " << datagram;
    const auto sequence = static_cast<std::uint32_t>(std::stoul(f[2]));
    // Each agent counts its datagrams from 1; a dropped one shows as a jump, as the report's gaps.
    std::uint32_t& last = lastSequence[agent];
    EXPECT_GT(sequence, last) << agent;
    if (sequence != last + 1) ++jumps;
    last = sequence;
    const auto samplesHere = static_cast<std::int64_t>(Occurrences(f[3]).size());
    flowSamples += samplesHere;
    counterSamples += static_cast<std::int64_t>(Occurrences(f[4]).size());
    // The datagram's own IPv4 header and that of every sample, each IPv4 one with a good
    // checksum, each IPv6 one decoded as such.
    const std::vector<std::string> checksums = Occurrences(f[5]);
    const auto ipv6Here = static_cast<std::int64_t>(Occurrences(f[12]).size());
    ipv6Samples += ipv6Here;
    EXPECT_EQ(static_cast<std::int64_t>(checksums.size()) + ipv6Here, samplesHere + 1)
        << datagram;
    for (const std::string& status : checksums) EXPECT_EQ(status, "1") << datagram;
    EXPECT_EQ(static_cast<std::int64_t>(Occurrences(f[6]).size()), samplesHere + 1) << datagram;
    // The setups' flows are TCP, UDP and ICMP or ICMPv6: every sample's transport header decodes.
    EXPECT_EQ(static_cast<std::int64_t>(Occurrences(f[7]).size() + Occurrences(f[8]).size() +
                                        Occurrences(f[9]).size() + Occurrences(f[13]).size()),
              samplesHere + 1)
        << datagram;
    // An ICMPv6 header's type and code are those of an ICMPv6 flow's destination port.
    const std::vector<std::string> types = Occurrences(f[13]);
    const std::vector<std::string> codes = Occurrences(f[14]);
    ASSERT_EQ(types.size(), codes.size()) << datagram;
    for (std::size_t k = 0; k < types.size(); ++k) {
      const std::string typeAndCode =
          std::to_string(std::stoi(types[k]) * 256 + std::stoi(codes[k]));
      bool fits = false;
      for (TSimFlow* flow : enabled) {
        fits = fits || (IsIpv6Flow(*flow) && Matches(flow->Protocol, protocol, "58") &&
                        Matches(flow->DestPort, number, typeAndCode));
      }
      EXPECT_TRUE(fits) << "no ICMPv6 flow of the setup sends type and code " << typeAndCode;
    }
  }
  EXPECT_EQ(flowSamples, delivered);
  // Only the dual-stack setup samples IPv6 packets, and it does.
  if (std::string(c.Setup) == "ipv6.vdx") {
    EXPECT_GT(ipv6Samples, 0);
  } else {
    EXPECT_EQ(ipv6Samples, 0);
  }
  std::vector<std::string> agents;
  for (const auto& [agent, sequence] : lastSequence) agents.push_back(agent);
  EXPECT_EQ(agents, c.Agents);
  std::int64_t gaps = 0;
  for (const nlohmann::json& exporter : report["exporters"]) {
    gaps += exporter["faults"]["gaps"].get<std::int64_t>();
  }
  EXPECT_EQ(jumps, gaps);
  if (drops) {
    EXPECT_LE(counterSamples, totals["counter_samples"].get<std::int64_t>());
  } else {
    EXPECT_EQ(counterSamples, totals["counter_samples"].get<std::int64_t>());
  }
}

// sfacctd (pmacct 1.7.7) with sfacctd_renormalize keeps one row a sample (the datagram's sequence
// is among its keys) with packets = the sampling rate and bytes = the rate times the frame
// length: added up, the report's sampled packets and bytes.
TEST(SflowCollector, SfacctdCountsWhatTheReportSays) {
  const fs::path lab = ExamplesDir() / "lab.vdx";
  TSetupFlows setup(lab);
  const std::vector<TSimFlow*>& enabled = setup.Enabled;
  TTempDir dir;
  const fs::path reportFile = dir.Path() / "report.json";
  TNfacctd sfacctd("127.0.0.1", 4000, 60s, TPmacctCollector::Sfacctd);
  const TProcessResult send = RunProcess(
      {SendToolPath(), "--format", "sflow", "--sampling", "256", "--domain-id", "3", "--packets",
       "200", "--rate", "500", "--seed", "11", "--collector", "127.0.0.1", "--port",
       std::to_string(sfacctd.Port()), "--report", reportFile.string(), lab.string()},
      ProcessTimeout);
  ASSERT_EQ(send.ExitCode, 0) << send.Err;
  const TNfacctdResult result = sfacctd.Stop();
  EXPECT_TRUE(result.Problems.empty()) << ::testing::PrintToString(result.Problems) << result.Log;
  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
  const nlohmann::json& totals = report["totals"];
  ASSERT_EQ(static_cast<std::int64_t>(result.Rows.size()), totals["flow_samples"].get<std::int64_t>());
  std::int64_t packets = 0;
  std::int64_t bytes = 0;
  TQelNetValueIp address;
  TQelNetValueRange number;
  TQelNetValueProtocol protocol;
  for (const TNfacctdRow& row : result.Rows) {
    EXPECT_EQ(row.Packets, 256);
    EXPECT_EQ(row.ExportVersion, 5);
    EXPECT_EQ(row.SystemId, 3);
    EXPECT_GE(row.Sequence, 1);
    EXPECT_LE(row.Sequence, 200);
    packets += row.Packets;
    bytes += row.Bytes;
    bool fits = false;
    for (TSimFlow* flow : enabled) {
      fits = fits || (Matches(flow->Protocol, protocol, std::to_string(row.Protocol)) &&
                      Matches(flow->SourceIp, address, row.SourceIp) &&
                      Matches(flow->DestIp, address, row.DestIp) &&
                      (row.Protocol == 1 ||
                       (Matches(flow->SourcePort, number, std::to_string(row.SourcePort)) &&
                        Matches(flow->DestPort, number, std::to_string(row.DestPort)))));
    }
    EXPECT_TRUE(fits) << row.SourceIp << " " << row.DestIp << " " << row.Protocol;
  }
  EXPECT_EQ(packets, totals["sampled_packets"].get<std::int64_t>());
  EXPECT_EQ(bytes, totals["sampled_bytes"].get<std::int64_t>());
}

INSTANTIATE_TEST_SUITE_P(Sflow, SflowCollectorTest, ::testing::ValuesIn(SflowCases),
                         [](const ::testing::TestParamInfo<TSflowCase>& Info) {
                           return std::string(Info.param.Name);
                         });

}  // namespace
}  // namespace vandrel::testing
