// An exporter's sampler and interface table as vandrel-send announces them in NetFlow v9 and
// IPFIX options templates, read by decoders nobody here wrote: tshark, libfixbuf's ipfixDump and
// Debian's nfcapd/nfdump. The datagrams are received on loopback by the test, which writes them
// into the files the decoders read: a pcap file of raw IPv4 packets for tshark, the IPFIX
// messages back to back (an RFC 5655 file) for ipfixDump. And the setups that cannot be announced
// are refused before anything is sent.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "childprocess.h"
#include "flows/simfile.h"
#include "flows/simflow.h"
#include "nfacctd.h"
#include "nfcapd.h"
#include "sendtool.h"
#include "support/files.h"
#include "support/loopbackreceiver.h"
#include "support/pcapwrite.h"
#include "support/polling.h"
#include "support/tempdir.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto ProcessTimeout = 30s;

// An interface description longer than 254 octets: IPFIX gives it the 3-octet length form.
const std::string LongDescription = [] {
  std::string text;
  while (text.size() < 300)
    text += "core link to the north rack " + std::to_string(text.size()) + ", ";
  return text + "end";
}();

// The example of a sampled edge router with one more interface, of the long description.
fs::path EdgeRouterSetup(const fs::path& Folder) {
  TSimSettings settings;
  TSimFlowList flows;
  ReadSimulationFile((ExamplesDir() / "edge-router.vdx").string(), settings, flows);
  settings.Exporter.Interfaces.push_back({"70000", "Te0/9/9", "100000000000", LongDescription});
  const fs::path file = Folder / "edge.vdx";
  WriteSimulationFile(file.string(), settings, flows);
  return file;
}

// The example of a sampled edge router as it is, with its facts changed by Change.
template <typename TChange>
fs::path EdgeRouterVariant(const fs::path& File, TChange Change) {
  TSimSettings settings;
  TSimFlowList flows;
  ReadSimulationFile((ExamplesDir() / "edge-router.vdx").string(), settings, flows);
  Change(settings.Exporter);
  WriteSimulationFile(File.string(), settings, flows);
  return File;
}

// The interfaces of the example and the one added, as (ifIndex, name, description).
struct TInterfaceRow {
  std::string Index, Name, Description;
  bool operator==(const TInterfaceRow&) const = default;
};
const std::vector<TInterfaceRow> EdgeInterfaces = {
    {"1", "Gi0/0/0", "Uplink to transit AS64500, primary"},
    {"2", "Gi0/0/1", "Customer LAN"},
    {"3", "Te0/1/0", "Core link"},
    {"70000", "Te0/9/9", LongDescription}};

class OptionsCollectorTest : public ::testing::Test {
 protected:
  OptionsCollectorTest() {
    Receiver.SetReceiveBuffer(4 << 20);
    Receiver.StartDraining();
  }

  // Runs vandrel-send on File to the receiver with Options; the datagrams it received.
  std::vector<TReceivedDatagram> Send(const fs::path& File, std::vector<std::string> Options) {
    std::vector<std::string> command = {SendToolPath(),
                                        "--collector",
                                        "127.0.0.1",
                                        "--port",
                                        std::to_string(Receiver.Port()),
                                        "--seed",
                                        "3"};
    command.insert(command.end(), Options.begin(), Options.end());
    command.push_back(File.string());
    const TProcessResult sent = RunProcess(command, ProcessTimeout);
    EXPECT_EQ(sent.ExitCode, 0) << sent.Err;
    std::vector<TReceivedDatagram> got;
    PollUntil(
        [&] {
          for (auto& d : Receiver.Drain()) got.push_back(std::move(d));
          return got.size() >= Expected(Options);
        },
        10s, 10ms);
    return got;
  }
  static std::size_t Expected(const std::vector<std::string>& Options) {
    for (std::size_t i = 0; i + 1 < Options.size(); ++i) {
      if (Options[i] == "--packets") return std::stoul(Options[i + 1]);
    }
    return 1;
  }

  TTempDir Dir;
  TLoopbackReceiver Receiver;
};

// tshark decodes the options templates and their records with the setup's values, in every v9
// sampler form and in IPFIX, nothing malformed; the long description comes whole.
TEST_F(OptionsCollectorTest, TsharkDecodesTheOptionsWithTheSetupsValues) {
  const fs::path setup = EdgeRouterSetup(Dir.Path());
  const struct {
    const char* Label;
    std::vector<std::string> Options;
    std::vector<std::string> SamplerFields;  // tshark's fields of the sampler record
    std::string SamplerValues;               // their values, tab-separated
  } cases[] = {
      {"v9 34", {"--format", "v9"}, {"cflow.sampling_interval"}, "100"},
      {"v9 34+35",
       {"--format", "v9", "--sampler", "34+35"},
       {"cflow.sampling_interval", "cflow.sampling_algorithm"},
       "100\t1"},
      {"v9 table",
       {"--format", "v9", "--sampler", "table"},
       {"cflow.sampler_id", "cflow.sampler_mode", "cflow.sampler_random_interval"},
       "1\t1\t100"},
      {"ipfix",
       {"--format", "ipfix"},
       {"cflow.sampling_packet_interval", "cflow.sampling_packet_space"},
       "1\t99"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> options = c.Options;
    // v9's fixed-length descriptions take 300 octets each: more than 1400-octet datagrams hold.
    options.insert(options.end(), {"--packets", "2", "--max-datagram", "4000"});
    const std::vector<TReceivedDatagram> got = Send(setup, options);
    ASSERT_EQ(got.size(), 2u) << c.Label;
    const fs::path pcap = Dir.Path() / "run.pcap";
    WritePcap(pcap, got, Receiver.Port());
    std::vector<std::string> fields = {"_ws.malformed", "cflow.if_name", "cflow.if_descr"};
    fields.insert(fields.end(), c.SamplerFields.begin(), c.SamplerFields.end());
    const std::vector<std::string> command = TsharkFieldsCommand(pcap, Receiver.Port(), fields);
    const TProcessResult read = RunProcess(command, ProcessTimeout);
    ASSERT_EQ(read.ExitCode, 0) << c.Label << "\n" << read.Err;
    const std::vector<std::string> lines = SplitLines(read.Out);
    ASSERT_EQ(lines.size(), 2u) << c.Label << "\n" << read.Out;
    // The first datagram carries the templates and the options; the second, the flows alone.
    const std::vector<std::string> first = Split(lines[0], '\t');
    ASSERT_EQ(first.size(), 3 + c.SamplerFields.size()) << c.Label << "\n" << lines[0];
    EXPECT_EQ(first[0], "") << c.Label << ": malformed";
    std::vector<std::string> names, descriptions;
    for (const TInterfaceRow& row : EdgeInterfaces) {
      names.push_back(row.Name);
      descriptions.push_back(row.Description);
    }
    EXPECT_EQ(Split(first[1], ';'), names) << c.Label;
    EXPECT_EQ(Split(first[2], ';'), descriptions) << c.Label;
    std::string samplerValues;
    for (std::size_t i = 3; i < first.size(); ++i) {
      samplerValues += (i > 3 ? "\t" : "") + first[i];
    }
    EXPECT_EQ(samplerValues, c.SamplerValues) << c.Label;
    EXPECT_EQ(Split(lines[1], '\t')[0], "") << c.Label << ": malformed";
  }
}

// ipfixDump reads the IPFIX messages as a file: the options templates with their scope, the
// sampler's and the interfaces' records with their names, the counts it sums up right.
TEST_F(OptionsCollectorTest, IpfixDumpReadsTheOptionsTemplatesAndRecords) {
  const fs::path setup = EdgeRouterSetup(Dir.Path());
  const std::vector<TReceivedDatagram> got =
      Send(setup, {"--format", "ipfix", "--packets", "3", "--template-packets", "2"});
  ASSERT_EQ(got.size(), 3u);
  const fs::path file = Dir.Path() / "run.ipfix";
  std::string messages;
  for (const TReceivedDatagram& d : got) messages.append(d.Bytes.begin(), d.Bytes.end());
  WriteBytes(file, messages);
  const TProcessResult dump = RunProcess({"ipfixDump", "--in", file.string()}, ProcessTimeout);
  ASSERT_EQ(dump.ExitCode, 0) << dump.Err;
  const std::string& out = dump.Out;
  for (const char* text : {"(S) meteringProcessId", "samplingPacketInterval", "samplingPacketSpace",
                           "(S) ingressInterface", "interfaceName", "interfaceDescription",
                           "samplingPacketInterval : 1", "samplingPacketSpace : 99"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out.substr(0, 4000);
  }
  for (const TInterfaceRow& row : EdgeInterfaces) {
    EXPECT_NE(out.find("ingressInterface : " + row.Index), std::string::npos) << row.Index;
    EXPECT_NE(out.find("(len: " + std::to_string(row.Name.size()) + ") " + row.Name + "\n"),
              std::string::npos)
        << row.Name;
    EXPECT_NE(
        out.find("(len: " + std::to_string(row.Description.size()) + ") " + row.Description + "\n"),
        std::string::npos)
        << row.Index;
  }
  // Templates in the first and the third message: 3 each; the sampler's and the 4 interfaces'
  // records with each, beside the flow records.
  EXPECT_EQ(dump.Err, "");
  const TProcessResult stats =
      RunProcess({"ipfixDump", "--in", file.string(), "--stats"}, ProcessTimeout);
  ASSERT_EQ(stats.ExitCode, 0) << stats.Err;
  EXPECT_NE(stats.Out.find("3 Messages"), std::string::npos) << stats.Out;
  EXPECT_NE(stats.Out.find("6 Template Records"), std::string::npos) << stats.Out;
  EXPECT_TRUE(std::regex_search(stats.Out, std::regex(R"(258 \(0x0102\)\| *2\b)"))) << stats.Out;
  EXPECT_TRUE(std::regex_search(stats.Out, std::regex(R"(259 \(0x0103\)\| *8\b)"))) << stats.Out;
  EXPECT_EQ(stats.Err, "");
}

// nfcapd 1.7.1 (Debian 12) applies a v9 sampler of SAMPLING_INTERVAL alone: it scales the
// stored packets and bytes by the interval and nfdump -E lists the sampler. With
// SAMPLING_ALGORITHM beside it, nfdump 1.7.1 ignores the sampler (mended upstream in 1.7.2): the
// counts stay as sent. This test states what this nfdump does; the datagrams are right in both.
TEST_F(OptionsCollectorTest, NfcapdScalesByTheIntervalOfTheSampler) {
  const fs::path setup = EdgeRouterSetup(Dir.Path());
  const struct {
    const char* Sampler;
    std::int64_t Scale;  // what nfcapd 1.7.1 multiplies the counts by
    const char* Listed;  // nfdump -E's line of the sampler; empty: none listed
  } cases[] = {
      {"34", 100, "packet interval: 1, packet space: 99"},
      {"34+35", 1, ""},
  };
  for (const auto& c : cases) {
    const fs::path capture = Dir.Path() / (std::string("nfcapd-") + c.Sampler);
    const fs::path reportFile = Dir.Path() / "report.json";
    const std::uint16_t port = FreeLoopbackPort();
    TNfcapd nfcapd("127.0.0.1", port, capture);
    ASSERT_TRUE(nfcapd.Listening()) << nfcapd.Wait(1s).Err;
    const TProcessResult send = RunProcess({SendToolPath(),
                                            "--collector",
                                            "127.0.0.1",
                                            "--port",
                                            std::to_string(port),
                                            "--format",
                                            "v9",
                                            "--sampler",
                                            c.Sampler,
                                            "--packets",
                                            "5",
                                            "--mode",
                                            "0",
                                            "--speed",
                                            "1",
                                            "--seed",
                                            "2",
                                            "--max-datagram",
                                            "4000",
                                            "--report",
                                            reportFile.string(),
                                            setup.string()},
                                           ProcessTimeout);
    ASSERT_EQ(send.ExitCode, 0) << send.Err;
    EXPECT_TRUE(nfcapd.Drained());
    const TProcessResult collector = nfcapd.Stop(ProcessTimeout);
    ASSERT_FALSE(collector.TimedOut);

    const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
    const auto packets = report["totals"]["packets"].get<std::int64_t>();
    const auto bytes = report["totals"]["bytes"].get<std::int64_t>();
    const std::regex summary("Flows: ([0-9]+), Packets: ([0-9]+), Bytes: ([0-9]+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(collector.Err, match, summary)) << collector.Err;
    EXPECT_EQ(std::stoll(match[1]), report["totals"]["records"].get<std::int64_t>()) << c.Sampler;
    EXPECT_EQ(std::stoll(match[2]), packets * c.Scale) << c.Sampler << "\n" << collector.Err;
    EXPECT_EQ(std::stoll(match[3]), bytes * c.Scale) << c.Sampler << "\n" << collector.Err;

    // -E takes the file itself in nfdump 1.7.1.
    const std::string file = nfcapd.File();
    ASSERT_FALSE(file.empty()) << "no capture file in " << capture;
    const TProcessResult exporters = RunProcess({"nfdump", "-E", file}, ProcessTimeout);
    ASSERT_EQ(exporters.ExitCode, 0) << exporters.Err;
    const bool listed = exporters.Out.find("Sampler:") != std::string::npos;
    EXPECT_EQ(listed, *c.Listed != '\0') << c.Sampler << "\n" << exporters.Out;
    if (*c.Listed != '\0') {
      EXPECT_NE(exporters.Out.find(c.Listed), std::string::npos) << exporters.Out;
    }
  }
}

// nfacctd (pmacct 1.7.7, Debian 12) shows the sampler as its sampling_rate primitive, and with
// nfacctd_renormalize multiplies packets and bytes by it (sampling_rate then reads 1), for a v9
// sampler of SAMPLING_INTERVAL (34), with or without SAMPLING_ALGORITHM (35), and for an IPFIX
// one of samplingPacketInterval (305) and samplingPacketSpace (306) when it is the only options
// template. What nfacctd 1.7.7 does not take (tshark decodes these datagrams whole, with the
// setup's values: see TsharkDecodesTheOptionsWithTheSetupsValues):
// - the v9 sampler table (FLOW_SAMPLER_ID 48, FLOW_SAMPLER_MODE 49,
//   FLOW_SAMPLER_RANDOM_INTERVAL 50): nfacctd 1.7.7 files it under sampler ID 1, which no flow
//   record names, so sampling_rate is 0 and nothing is scaled;
// - an IPFIX options template set of two records (the sampler's and the interface table's):
//   nfacctd 1.7.7 takes either record alone, but with both it logs the set as malformed (it
//   looks for the second record at the wrong offset) and drops the rest of that message, the
//   flow records of the first message included; the sampler is never known, sampling_rate 0.
TEST_F(OptionsCollectorTest, NfacctdShowsTheSamplerAsItsSamplingRate) {
  const fs::path edge = ExamplesDir() / "edge-router.vdx";
  const fs::path samplerAlone = EdgeRouterVariant(
      Dir.Path() / "sampler-alone.vdx", [](TExporterFacts& Facts) { Facts.Interfaces.clear(); });
  constexpr std::int64_t Interval = 100;  // the example's samplinginterval
  struct TCase {
    const char* Label;
    fs::path Setup;
    std::vector<std::string> Options;
    TRenormalize Renormalize;
    std::int64_t Rate;   // the sampling_rate shown
    std::int64_t Scale;  // what packets and bytes are multiplied by
    bool FirstMessageLost;
  };
  const TCase cases[] = {
      {"v9 34", edge, {"--format", "v9"}, TRenormalize::No, Interval, 1, false},
      {"v9 34 renormalized", edge, {"--format", "v9"}, TRenormalize::Yes, 1, Interval, false},
      {"v9 34+35",
       edge,
       {"--format", "v9", "--sampler", "34+35"},
       TRenormalize::No,
       Interval,
       1,
       false},
      {"v9 34+35 renormalized",
       edge,
       {"--format", "v9", "--sampler", "34+35"},
       TRenormalize::Yes,
       1,
       Interval,
       false},
      {"v9 table", edge, {"--format", "v9", "--sampler", "table"}, TRenormalize::No, 0, 1, false},
      {"v9 table renormalized",
       edge,
       {"--format", "v9", "--sampler", "table"},
       TRenormalize::Yes,
       0,
       1,
       false},
      {"ipfix", edge, {"--format", "ipfix"}, TRenormalize::No, 0, 1, true},
      {"ipfix renormalized", edge, {"--format", "ipfix"}, TRenormalize::Yes, 0, 1, true},
      {"ipfix sampler alone",
       samplerAlone,
       {"--format", "ipfix"},
       TRenormalize::No,
       Interval,
       1,
       false},
      {"ipfix sampler alone renormalized",
       samplerAlone,
       {"--format", "ipfix"},
       TRenormalize::Yes,
       1,
       Interval,
       false},
  };
  // One nfacctd a case, all running at once: each takes seconds to stop.
  std::vector<std::unique_ptr<TNfacctd>> collectors;
  std::vector<nlohmann::json> reports;
  for (const TCase& c : cases) {
    collectors.push_back(std::make_unique<TNfacctd>("127.0.0.1", 1000, std::chrono::seconds(60),
                                                    TPmacctCollector::Nfacctd, c.Renormalize));
    const fs::path reportFile = Dir.Path() / "report.json";
    std::vector<std::string> command = {SendToolPath(),
                                        "--collector",
                                        "127.0.0.1",
                                        "--port",
                                        std::to_string(collectors.back()->Port()),
                                        "--packets",
                                        "3",
                                        "--seed",
                                        "2",
                                        "--report",
                                        reportFile.string()};
    command.insert(command.end(), c.Options.begin(), c.Options.end());
    command.push_back(c.Setup.string());
    const TProcessResult sent = RunProcess(command, ProcessTimeout);
    ASSERT_EQ(sent.ExitCode, 0) << c.Label << "\n" << sent.Err;
    reports.push_back(nlohmann::json::parse(ReadFileBytes(reportFile)));
  }
  std::vector<std::future<TNfacctdResult>> stopping;
  for (auto& collector : collectors) {
    stopping.push_back(std::async(std::launch::async, [&collector] { return collector->Stop(); }));
  }
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const TCase& c = cases[k];
    const TNfacctdResult result = stopping[k].get();
    EXPECT_TRUE(result.Problems.empty()) << c.Label << "\n" << result.Log;
    const auto& totals = reports[k]["totals"];
    const bool malformed =
        result.Log.find("unable to read Options Template Flowset (malformed)") != std::string::npos;
    EXPECT_EQ(malformed, c.FirstMessageLost) << c.Label << "\n" << result.Log;
    std::int64_t packets = 0, bytes = 0;
    for (const TNfacctdRow& row : result.Rows) {
      EXPECT_EQ(row.SamplingRate, c.Rate) << c.Label << " " << row.SourceIp;
      packets += row.Packets;
      bytes += row.Bytes;
      if (c.FirstMessageLost) {
        EXPECT_NE(row.Sequence, 0) << c.Label << " " << row.SourceIp;
      }
    }
    if (c.FirstMessageLost) {
      EXPECT_FALSE(result.Rows.empty()) << c.Label << "\n" << result.Log;
      EXPECT_LT(static_cast<std::int64_t>(result.Rows.size()),
                totals["records"].get<std::int64_t>())
          << c.Label;
    } else {
      EXPECT_EQ(static_cast<std::int64_t>(result.Rows.size()),
                totals["records"].get<std::int64_t>())
          << c.Label << "\n"
          << result.Log;
      EXPECT_EQ(packets, totals["packets"].get<std::int64_t>() * c.Scale) << c.Label;
      EXPECT_EQ(bytes, totals["bytes"].get<std::int64_t>() * c.Scale) << c.Label;
    }
  }
}

// The IPFIX sequence number counts every data record sent before the message, the options data
// records (the sampler's and the interface table's) as well as the flows': RFC 7011 section 3.1
// defines it as an "incremental sequence counter modulo 2^32 of all IPFIX Data Records sent in
// the current stream from the current Observation Domain by the Exporting Process", and section
// 2 says of a Data Set that "each Data Record is previously defined by a Template Record or an
// Options Template Record". tshark shows each message's sequence number and records so. nfcapd
// 1.7.1 (Debian 12) expects the previous sequence number plus the flow records alone: it counts
// a sequence failure after every message that carried options records (the first one and each
// template refresh, every 20 messages), and none for a setup without exporter facts.
TEST_F(OptionsCollectorTest, NfcapdCountsASequenceFailureAfterEachIpfixMessageWithOptions) {
  const fs::path edge = ExamplesDir() / "edge-router.vdx";
  const std::vector<TReceivedDatagram> got =
      Send(edge, {"--format", "ipfix", "--packets", "25", "--rate", "2000"});
  ASSERT_EQ(got.size(), 25u);
  const fs::path pcap = Dir.Path() / "sequence.pcap";
  WritePcap(pcap, got, Receiver.Port());
  const TProcessResult read = RunProcess(
      TsharkFieldsCommand(pcap, Receiver.Port(),
                          {"cflow.sequence", "cflow.srcaddr", "cflow.mp_id", "cflow.if_name"}),
      ProcessTimeout);
  ASSERT_EQ(read.ExitCode, 0) << read.Err;
  const std::vector<std::string> lines = SplitLines(read.Out);
  ASSERT_EQ(lines.size(), 25u) << read.Out;
  const auto count = [](const std::string& Values) {
    return Values.empty() ? std::int64_t{0} : static_cast<std::int64_t>(Split(Values, ';').size());
  };
  std::int64_t expected = 0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::vector<std::string> fields = Split(lines[k], '\t');
    fields.resize(4);
    EXPECT_EQ(std::stoll(fields[0]), expected) << "message " << k + 1;
    const std::int64_t options = count(fields[2]) + count(fields[3]);
    // The sampler and the example's three interfaces, with the templates.
    EXPECT_EQ(options, k % 20 == 0 ? 4 : 0) << "message " << k + 1 << ": " << lines[k];
    expected += count(fields[1]) + options;
  }

  const fs::path noFacts =
      EdgeRouterVariant(Dir.Path() / "no-facts.vdx", [](TExporterFacts& Facts) { Facts = {}; });
  const struct {
    const char* Label;
    fs::path Setup;
    std::vector<std::string> Options;
    int Failures;  // what nfcapd 1.7.1 counts
  } cases[] = {
      {"templates every 20 messages", edge, {}, 2},
      {"templates once", edge, {"--template-packets", "0"}, 1},
      {"no exporter facts", noFacts, {}, 0},
  };
  for (const auto& c : cases) {
    const fs::path capture = Dir.Path() / (std::string("nfcapd-") + std::to_string(&c - cases));
    const std::uint16_t port = FreeLoopbackPort();
    TNfcapd nfcapd("127.0.0.1", port, capture);
    ASSERT_TRUE(nfcapd.Listening()) << nfcapd.Wait(1s).Err;
    std::vector<std::string> command = {
        SendToolPath(), "--collector", "127.0.0.1", "--port", std::to_string(port),
        "--format",     "ipfix",       "--packets", "25",     "--rate",
        "2000",         "--seed",      "2"};
    command.insert(command.end(), c.Options.begin(), c.Options.end());
    command.push_back(c.Setup.string());
    const TProcessResult send = RunProcess(command, ProcessTimeout);
    ASSERT_EQ(send.ExitCode, 0) << c.Label << "\n" << send.Err;
    EXPECT_TRUE(nfcapd.Drained());
    const TProcessResult collector = nfcapd.Stop(ProcessTimeout);
    ASSERT_FALSE(collector.TimedOut) << c.Label;
    EXPECT_NE(collector.Err.find("Flows: 150, "), std::string::npos) << c.Label << collector.Err;
    EXPECT_NE(collector.Err.find("Sequence Errors: " + std::to_string(c.Failures) + ","),
              std::string::npos)
        << c.Label << "\n"
        << collector.Err;
    const std::string file = nfcapd.File();
    ASSERT_FALSE(file.empty()) << "no capture file in " << capture;
    const TProcessResult exporters = RunProcess({"nfdump", "-E", file}, ProcessTimeout);
    ASSERT_EQ(exporters.ExitCode, 0) << exporters.Err;
    EXPECT_NE(exporters.Out.find("version: 10, ID:  0, Sequence failures: " +
                                 std::to_string(c.Failures) + ", packets: 25, flows: 150"),
              std::string::npos)
        << c.Label << "\n"
        << exporters.Out;
  }
}

// Exporter facts that cannot be announced are refused before anything is sent, with exit status
// 2 and a message that names the entry and the field; --print still shows the file as it reads.
TEST_F(OptionsCollectorTest, RefusesFactsThatCannotBeAnnounced) {
  const std::string port = std::to_string(Receiver.Port());
  const std::string flow = "ok,1,UDP,10.0.0.1,1,10.0.0.2,2,-1,0,0,100";
  const auto setup = [&](const std::string& Version, const std::string& Sections) {
    const fs::path file = Dir.Path() / "facts.vdx";
    WriteBytes(file, "[system]\r\ncollector=127.0.0.1\r\ncollectorport=" + port + "\r\nversion=" +
                         Version + "\r\n\r\n" + Sections + "[flows]\r\n" + flow + "\r\n");
    return file.string();
  };
  std::string bigTable = "[interfaces]\r\n";
  for (int i = 1; i <= 100; ++i)
    bigTable += std::to_string(i) + "=name" + std::to_string(i) + ",,a description\r\n";
  const struct {
    const char* Label;
    std::string Version;
    std::string Sections;
    std::vector<std::string> Options;
    std::string Problem;
  } cases[] = {
      {"ifIndex 0",
       "9",
       "[interfaces]\r\n1=a,,\r\n0=b,,\r\n",
       {},
       "[interfaces] line 2 (ifIndex 0): the ifIndex is not a whole number from 1 to 4294967295"},
      {"ifIndex above 32 bits",
       "10",
       "[interfaces]\r\n4294967296=b,,\r\n",
       {},
       "(ifIndex 4294967296): the ifIndex"},
      {"name too long",
       "9",
       "[interfaces]\r\n5=" + std::string(65536, 'n') + ",,\r\n",
       {},
       "line 1 (ifIndex 5): the name is 65536 bytes long"},
      {"description too long",
       "10",
       "[interfaces]\r\n5=n,," + std::string(65536, 'd') + "\r\n",
       {},
       "line 1 (ifIndex 5): the description is 65536 bytes long"},
      {"interval 0", "9", "[exporter]\r\nsamplinginterval=0\r\n", {}, "samplinginterval \"0\""},
      {"interval negative",
       "10",
       "[exporter]\r\nsamplinginterval=-100\r\n",
       {},
       "samplinginterval \"-100\""},
      {"sampler without interval",
       "9",
       "",
       {"--sampler", "table"},
       "sampler without a samplinginterval"},
      {"--sampler in IPFIX",
       "10",
       "[exporter]\r\nsamplinginterval=10\r\n",
       {"--sampler", "34"},
       "--sampler: only NetFlow v9"},
      {"table beyond the datagram", "9", bigTable, {}, "the largest datagram is 1400 bytes"},
  };
  for (const auto& c : cases) {
    const std::string file = setup(c.Version, c.Sections);
    std::vector<std::string> command = {SendToolPath(), "--packets", "1"};
    command.insert(command.end(), c.Options.begin(), c.Options.end());
    command.push_back(file);
    const TProcessResult refused = RunProcess(command, ProcessTimeout);
    EXPECT_EQ(refused.ExitCode, 2) << c.Label << "\nstderr: " << refused.Err.substr(0, 500);
    EXPECT_NE(refused.Err.find(c.Problem), std::string::npos)
        << c.Label << "\nstderr: " << refused.Err.substr(0, 500);
    EXPECT_EQ(refused.Out, "") << c.Label;
    const TProcessResult printed = RunProcess({SendToolPath(), "--print", file}, ProcessTimeout);
    EXPECT_EQ(printed.ExitCode, 0) << c.Label;
  }
  EXPECT_EQ(Receiver.Drain().size(), 0u);
}

}  // namespace
}  // namespace vandrel::testing
