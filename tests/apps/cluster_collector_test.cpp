// Runs to several collectors (--collector A,B with --spread and --templates-to) and the options
// from a socket of their own (--options-apart), read by decoders nobody here wrote: two nfcapd
// instances on loopback addresses, and tshark on a pcap file of what a loopback receiver got.
// And the command lines they refuse before anything is sent.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <array>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "childprocess.h"
#include "nfcapd.h"
#include "sendtool.h"
#include "support/loopbackreceiver.h"
#include "support/pcapwrite.h"
#include "support/polling.h"
#include "support/tempdir.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto RunTimeout = 30s;

// The line "Key: N" of nfdump -I about nfcapd's File (Flows, Packets, Bytes): N, or -1.
std::int64_t NfdumpInfo(const std::string& File, const std::string& Key) {
  if (File.empty()) return -1;
  const TProcessResult info = RunProcess({"nfdump", "-I", "-r", File}, RunTimeout);
  for (const std::string& line : SplitLines(info.Out)) {
    if (line.rfind(Key + ": ", 0) != 0) continue;
    std::int64_t value = -1;
    const char* const begin = line.data() + Key.size() + 2;
    std::from_chars(begin, line.data() + line.size(), value);
    return value;
  }
  return -1;
}

// An nfcapd on Address:Port that stores into a folder of its own under Dir, ended by Stop.
class TCountingNfcapd {
 public:
  TCountingNfcapd(const fs::path& Dir, const std::string& Address, std::uint16_t Port)
      : FNfcapd(Address, Port, Dir / Address, {"-t", "3600", "-B", "4000000"}) {}
  bool Listening() const { return FNfcapd.Listening(); }
  // Waits until it has read what was sent, ends it, and answers the records it stored.
  std::int64_t Stop() {
    FNfcapd.Drained();
    if (FNfcapd.Stop(RunTimeout).ExitCode != 0) return -1;
    return NfdumpInfo(File(), "Flows");
  }
  // The file it stored (after Stop); empty when there is not exactly one.
  std::string File() const {
    const std::vector<fs::path> files = FNfcapd.Files();
    return files.size() == 1 ? files[0].string() : std::string();
  }

 private:
  TNfcapd FNfcapd;
};

// Two nfcapd instances behind one port on 127.0.0.1 and 127.0.0.2, the datagrams of two
// exporters spread over them. With the templates to the first alone the second cannot decode
// what it was sent, and stores fewer records; with the templates to all, each stores exactly
// what the report says it was sent. A datagram's records reach one collector: the collectors'
// records add up to the run's.
TEST(ClusterCollectorTest, NfcapdPairStoresWhatEachWasSent) {
  const struct {
    const char* Format;
    const char* Spread;
    const char* TemplatesTo;
  } cases[] = {
      {"v9", "datagram", "first"},
      {"ipfix", "datagram", "first"},
      {"v9", "datagram", "all"},
      {"ipfix", "exporter", "all"},
  };
  for (const auto& c : cases) {
    const std::string label =
        std::string(c.Format) + " by " + c.Spread + ", templates to " + c.TemplatesTo;
    TTempDir dir;
    const std::uint16_t port = FreeLoopbackPort();
    TCountingNfcapd first(dir.Path(), "127.0.0.1", port);
    TCountingNfcapd second(dir.Path(), "127.0.0.2", port);
    ASSERT_TRUE(first.Listening() && second.Listening()) << label;
    const fs::path report = dir.Path() / "report.json";
    const TProcessResult sent = RunProcess(
        {SendToolPath(), "--collector", "127.0.0.1,127.0.0.2", "--port", std::to_string(port),
         "--format", c.Format, "--spread", c.Spread, "--templates-to", c.TemplatesTo,
         "--exporters", "2", "--bind", "127.0.0.3-127.0.0.4", "--seed", "5", "--packets", "301",
         "--rate", "3000", "--template-packets", "7", "--report", report.string(),
         (ExamplesDir() / "lab.vdx").string()},
        RunTimeout);
    ASSERT_EQ(sent.ExitCode, 0) << label << "\n" << sent.Err;
    const std::int64_t stored[] = {first.Stop(), second.Stop()};
    const nlohmann::json run = nlohmann::json::parse(ReadFileBytes(report));
    const nlohmann::json& each = run["collectors"]["each"];
    ASSERT_EQ(each.size(), 2u) << label << "\n" << run.dump(1);
    EXPECT_EQ(run["collectors"]["spread"], c.Spread) << label;
    EXPECT_EQ(run["collectors"]["templates_to"], c.TemplatesTo) << label;
    EXPECT_EQ(each[0]["host"], "127.0.0.1") << label;
    EXPECT_EQ(each[1]["host"], "127.0.0.2") << label;
    const std::int64_t sentTo[] = {each[0]["records"].get<std::int64_t>(),
                                   each[1]["records"].get<std::int64_t>()};
    EXPECT_EQ(sentTo[0] + sentTo[1], run["totals"]["records"].get<std::int64_t>()) << label;
    EXPECT_GT(sentTo[1], 0) << label;
    EXPECT_EQ(stored[0], sentTo[0]) << label;
    if (std::string(c.TemplatesTo) == "first") {
      EXPECT_EQ(each[1]["template_datagrams"], 0) << label;
      EXPECT_GE(stored[1], 0) << label;
      EXPECT_LT(stored[1], sentTo[1]) << label;
    } else {
      EXPECT_GT(each[1]["template_datagrams"].get<std::int64_t>(), 0) << label;
      EXPECT_EQ(stored[1], sentTo[1]) << label;
    }
  }
}

// The options from another source port than the flows': tshark decodes both streams (the flows'
// records and the sampler's options record), and the options go from the port the report names,
// in messages that hold nothing else, while the flows' messages hold no options.
TEST(ClusterCollectorTest, OptionsApartComeFromAnotherPortAndDecode) {
  const struct {
    const char* Format;
    std::uint16_t OptionsTemplateSet;
    const char* SamplerField;  // tshark's field of the sampler's interval
    const char* Interval;
  } cases[] = {
      {"v9", 1, "cflow.sampling_interval", "100"},
      {"ipfix", 3, "cflow.sampling_packet_interval", "1"},
  };
  for (const auto& c : cases) {
    TTempDir dir;
    TLoopbackReceiver receiver;
    receiver.SetReceiveBuffer(4 << 20);
    receiver.StartDraining();
    const fs::path report = dir.Path() / "report.json";
    const TProcessResult sent = RunProcess(
        {SendToolPath(), "--collector", "127.0.0.1", "--port", std::to_string(receiver.Port()),
         "--format", c.Format, "--options-apart", "--seed", "3", "--packets", "3",
         "--template-packets", "2", "--report", report.string(),
         (ExamplesDir() / "edge-router.vdx").string()},
        RunTimeout);
    ASSERT_EQ(sent.ExitCode, 0) << c.Format << "\n" << sent.Err;
    const nlohmann::json run = nlohmann::json::parse(ReadFileBytes(report));
    const nlohmann::json& exporter = run["exporters"][0];
    const auto flowsPort = exporter["source_port"].get<std::uint16_t>();
    const auto optionsPort = exporter["options_source_port"].get<std::uint16_t>();
    EXPECT_NE(flowsPort, optionsPort) << c.Format;
    EXPECT_EQ(run["options_apart"], true) << c.Format;
    // Three datagrams of flows, two of them with the templates, and the options of those two.
    std::vector<TReceivedDatagram> got;
    PollUntil(
        [&] {
          for (auto& d : receiver.Drain()) got.push_back(std::move(d));
          return got.size() >= 5;
        },
        10s, 10ms);
    ASSERT_EQ(got.size(), 5u) << c.Format;
    const std::size_t header = std::string(c.Format) == "v9" ? 20 : 16;
    std::size_t fromOptions = 0;
    for (const TReceivedDatagram& d : got) {
      ASSERT_GT(d.Bytes.size(), header + 4) << c.Format;
      const auto firstSet = static_cast<std::uint16_t>(d.Bytes[header] << 8 | d.Bytes[header + 1]);
      if (d.FromPort == optionsPort) {
        ++fromOptions;
        EXPECT_EQ(firstSet, c.OptionsTemplateSet) << c.Format;
      } else {
        EXPECT_EQ(d.FromPort, flowsPort) << c.Format;
        EXPECT_NE(firstSet, c.OptionsTemplateSet) << c.Format;
      }
    }
    EXPECT_EQ(fromOptions, 2u) << c.Format;
    const fs::path pcap = dir.Path() / "run.pcap";
    WritePcap(pcap, got, receiver.Port());
    const TProcessResult read = RunProcess(
        TsharkFieldsCommand(pcap, receiver.Port(),
                            {"_ws.malformed", "udp.srcport", c.SamplerField, "cflow.srcaddr"}),
        RunTimeout);
    ASSERT_EQ(read.ExitCode, 0) << c.Format << "\n" << read.Err;
    const std::vector<std::string> lines = SplitLines(read.Out);
    ASSERT_EQ(lines.size(), 5u) << c.Format << "\n" << read.Out;
    std::size_t records = 0;
    std::set<std::string> intervals;
    for (const std::string& line : lines) {
      const std::vector<std::string> fields = Split(line, '\t');
      ASSERT_EQ(fields.size(), 4u) << c.Format << "\n" << line;
      EXPECT_EQ(fields[0], "") << c.Format << ": malformed\n" << line;
      if (fields[1] == std::to_string(optionsPort)) {
        intervals.insert(fields[2]);
        EXPECT_EQ(fields[3], "") << c.Format << ": flows from the options' port";
      } else if (!fields[3].empty()) {
        records += Split(fields[3], ';').size();
      }
    }
    EXPECT_EQ(intervals, std::set<std::string>{c.Interval}) << c.Format << "\n" << read.Out;
    EXPECT_EQ(records, run["totals"]["records"].get<std::size_t>()) << c.Format << "\n" << read.Out;
  }
}

// The sums of tshark's "cflow.packets" and "cflow.octets" in the datagrams from each source
// port, read from a pcap file of Got sent to Port; Malformed counts the datagrams tshark found
// malformed.
struct TDecodedCounts {
  std::map<std::string, std::array<std::uint64_t, 2>> ByPort;
  std::size_t Malformed = 0;
  std::size_t Datagrams = 0;
};
TDecodedCounts TsharkCounts(const fs::path& Pcap, const std::vector<TReceivedDatagram>& Got,
                            std::uint16_t Port) {
  WritePcap(Pcap, Got, Port);
  const TProcessResult read = RunProcess(
      TsharkFieldsCommand(Pcap, Port,
                          {"_ws.malformed", "udp.srcport", "cflow.packets", "cflow.octets"}),
      RunTimeout);
  TDecodedCounts counts;
  for (const std::string& line : SplitLines(read.Out)) {
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() != 4) continue;
    ++counts.Datagrams;
    if (!fields[0].empty()) ++counts.Malformed;
    auto& sums = counts.ByPort[fields[1]];
    for (int f = 0; f < 2; ++f) {
      if (fields[2 + f].empty()) continue;
      for (const std::string& value : Split(fields[2 + f], ';')) sums[f] += std::stoull(value);
    }
  }
  return counts;
}

// vandrel-send on an example Setup to Port with a seed, 40 packets, templates every 5 datagrams and
// Options, writing the report into Report; the datagrams a receiver on Port got (none when the
// receiver is null).
std::vector<TReceivedDatagram> SendForty(std::uint16_t Port, TLoopbackReceiver* Receiver,
                                         const fs::path& Report,
                                         const std::vector<std::string>& Options,
                                         const std::string& Setup = "lab.vdx") {
  std::vector<std::string> args = {SendToolPath(), "--collector", "127.0.0.1", "--port",
                                   std::to_string(Port), "--seed", "5", "--packets", "40",
                                   "--rate", "1000", "--template-packets", "5", "--report",
                                   Report.string()};
  args.insert(args.end(), Options.begin(), Options.end());
  args.push_back((ExamplesDir() / Setup).string());
  const TProcessResult sent = RunProcess(args, RunTimeout);
  EXPECT_EQ(sent.ExitCode, 0) << sent.Err;
  std::vector<TReceivedDatagram> got;
  if (Receiver == nullptr) return got;
  PollUntil(
      [&] {
        for (auto& d : Receiver->Drain()) got.push_back(std::move(d));
        return got.size() >= 40;
      },
      10s, 10ms);
  return got;
}

// What nfcapd 1.7.1 (Debian 12's nfdump) makes of the options from another port: it keys an
// exporter by address and source ID, so it takes both sockets for one exporter, counts the
// options' message as a sequence failure (it repeats the flows' sequence number) and takes the
// sampler, but only from the datagram after the first: the first's records, which came before
// the options, are stored unscaled. (A test of this collector's known behaviour.)
TEST(ClusterCollectorTest, Nfcapd171TakesTheOptionsApartForTheSameExporter) {
  TTempDir dir;
  const std::uint16_t port = FreeLoopbackPort();
  TCountingNfcapd nfcapd(dir.Path(), "127.0.0.1", port);
  ASSERT_TRUE(nfcapd.Listening());
  const fs::path report = dir.Path() / "report.json";
  const TProcessResult sent = RunProcess(
      {SendToolPath(), "--collector", "127.0.0.1", "--port", std::to_string(port), "--format",
       "v9", "--options-apart", "--packets", "5", "--mode", "0", "--speed", "1", "--seed", "2",
       "--report", report.string(), (ExamplesDir() / "edge-router.vdx").string()},
      RunTimeout);
  ASSERT_EQ(sent.ExitCode, 0) << sent.Err;
  const nlohmann::json run = nlohmann::json::parse(ReadFileBytes(report));
  EXPECT_EQ(nfcapd.Stop(), run["totals"]["records"].get<std::int64_t>());
  const TProcessResult listed = RunProcess({"nfdump", "-E", nfcapd.File()}, RunTimeout);
  EXPECT_NE(listed.Out.find("ID:  0, Sequence failures: 1, packets: 6,"), std::string::npos)
      << listed.Out;
  EXPECT_NE(listed.Out.find("packet interval: 1, packet space: 99"), std::string::npos)
      << listed.Out;
  // edge-router.vdx samples 1 in 100.
  const std::int64_t packets = run["totals"]["packets"].get<std::int64_t>();
  const std::int64_t stored = NfdumpInfo(nfcapd.File(), "Packets");
  EXPECT_GT(stored, packets);
  EXPECT_LT(stored, packets * 100);
}

// Two exporters on one address and one domain ID, from two source ports, with two layouts of
// template 256 (--template-clash; and of 257 for IPv6 flows): tshark, which keeps templates per
// source port, decodes each stream with the packets and bytes the report says its exporter sent.
TEST(ClusterCollectorTest, TsharkDecodesClashingLayoutsPerStream) {
  const struct {
    const char* Format;
    const char* Setup;
  } cases[] = {{"v9", "lab.vdx"}, {"ipfix", "lab.vdx"}, {"v9", "ipv6.vdx"}, {"ipfix", "ipv6.vdx"}};
  for (const auto& c : cases) {
    const std::string format = std::string(c.Format) + " " + c.Setup;
    TTempDir dir;
    TLoopbackReceiver receiver;
    receiver.SetReceiveBuffer(4 << 20);
    receiver.StartDraining();
    const fs::path report = dir.Path() / "report.json";
    const std::vector<TReceivedDatagram> got =
        SendForty(receiver.Port(), &receiver, report,
                  {"--format", c.Format, "--exporters", "2", "--template-clash"}, c.Setup);
    ASSERT_EQ(got.size(), 40u) << format;
    const nlohmann::json run = nlohmann::json::parse(ReadFileBytes(report));
    EXPECT_EQ(run["faults"]["template_clash"], true) << format;
    const TDecodedCounts decoded = TsharkCounts(dir.Path() / "run.pcap", got, receiver.Port());
    EXPECT_EQ(decoded.Datagrams, 40u) << format;
    EXPECT_EQ(decoded.Malformed, 0u) << format;
    std::set<std::uint32_t> ids;
    std::set<std::string> ports;
    for (const auto& exporter : run["exporters"]) {
      ids.insert(exporter["id"].get<std::uint32_t>());
      const std::string port = std::to_string(exporter["source_port"].get<int>());
      ports.insert(port);
      ASSERT_EQ(decoded.ByPort.count(port), 1u) << format << " port " << port;
      EXPECT_EQ(decoded.ByPort.at(port)[0], exporter["packets"].get<std::uint64_t>()) << format;
      EXPECT_EQ(decoded.ByPort.at(port)[1], exporter["bytes"].get<std::uint64_t>()) << format;
    }
    EXPECT_EQ(ids.size(), 1u) << format << ": one domain ID";
    EXPECT_EQ(ports.size(), 2u) << format << ": two source ports";
  }
}

// Template 256 reused with another layout after each reboot (--reboot-new-layout): nfcapd 1.7.1
// takes the new template and stores exactly the packets and bytes sent; tshark decodes each
// stretch between reboots exactly when it reads it alone. Read whole, tshark 4.0.17 (Debian 12)
// keeps decoding with the first layout it saw from the stream, and gets other counts: the
// collectors' stumble this fault is for (a newer tshark may take the new template).
TEST(ClusterCollectorTest, TemplateReusedWithAnotherLayoutAfterReboot) {
  for (const char* format : {"v9", "ipfix"}) {
    const std::vector<std::string> options = {"--format", format, "--reboot-every", "0.01",
                                              "--reboot-new-layout"};
    TTempDir dir;
    TLoopbackReceiver receiver;
    receiver.SetReceiveBuffer(4 << 20);
    receiver.StartDraining();
    const fs::path report = dir.Path() / "report.json";
    const std::vector<TReceivedDatagram> got = SendForty(receiver.Port(), &receiver, report, options);
    ASSERT_EQ(got.size(), 40u) << format;
    const nlohmann::json run = nlohmann::json::parse(ReadFileBytes(report));
    const nlohmann::json& exporter = run["exporters"][0];
    EXPECT_GT(exporter["faults"]["reboots"].get<int>(), 0) << format;
    const std::array<std::uint64_t, 2> sent = {exporter["packets"].get<std::uint64_t>(),
                                               exporter["bytes"].get<std::uint64_t>()};
    // The stretches between reboots: a restarted exporter's sequence starts from 0 again.
    const std::size_t sequenceAt = std::string(format) == "v9" ? 12 : 8;
    std::vector<std::vector<TReceivedDatagram>> stretches;
    for (const TReceivedDatagram& d : got) {
      ASSERT_GE(d.Bytes.size(), sequenceAt + 4) << format;
      const bool restart = d.Bytes[sequenceAt] == 0 && d.Bytes[sequenceAt + 1] == 0 &&
                           d.Bytes[sequenceAt + 2] == 0 && d.Bytes[sequenceAt + 3] == 0;
      if (restart || stretches.empty()) stretches.emplace_back();
      stretches.back().push_back(d);
    }
    EXPECT_GT(stretches.size(), 1u) << format;
    std::array<std::uint64_t, 2> alone{};
    for (std::size_t i = 0; i < stretches.size(); ++i) {
      const TDecodedCounts decoded = TsharkCounts(
          dir.Path() / ("stretch" + std::to_string(i) + ".pcap"), stretches[i], receiver.Port());
      EXPECT_EQ(decoded.Malformed, 0u) << format << " stretch " << i;
      for (const auto& [port, sums] : decoded.ByPort) {
        alone[0] += sums[0];
        alone[1] += sums[1];
      }
    }
    EXPECT_EQ(alone, sent) << format;
    const TDecodedCounts whole = TsharkCounts(dir.Path() / "whole.pcap", got, receiver.Port());
    ASSERT_EQ(whole.ByPort.size(), 1u) << format;
    EXPECT_NE(whole.ByPort.begin()->second, sent) << format << ": tshark took the new layout";

    const std::uint16_t port = FreeLoopbackPort();
    TCountingNfcapd nfcapd(dir.Path(), "127.0.0.1", port);
    ASSERT_TRUE(nfcapd.Listening()) << format;
    const fs::path again = dir.Path() / "again.json";
    SendForty(port, nullptr, again, options);
    EXPECT_EQ(nfcapd.Stop(), run["totals"]["records"].get<std::int64_t>()) << format;
    // One seed, one setup: the second run draws the records of the first.
    EXPECT_EQ(NfdumpInfo(nfcapd.File(), "Packets"), static_cast<std::int64_t>(sent[0])) << format;
    EXPECT_EQ(NfdumpInfo(nfcapd.File(), "Bytes"), static_cast<std::int64_t>(sent[1])) << format;
  }
}

// What nfcapd 1.7.1 (Debian 12's nfdump) makes of two exporters on one address and domain ID
// with two layouts of template 256: it keys an exporter by address and domain alone, so it sees
// one exporter with sequence failures and decodes records of one layout with the other's
// template: the packets it stores are not those sent. (A test of this collector's known
// behaviour: a newer nfcapd may tell the streams apart.)
TEST(ClusterCollectorTest, Nfcapd171MixesClashingLayouts) {
  for (const char* format : {"v9", "ipfix"}) {
    TTempDir dir;
    const std::uint16_t port = FreeLoopbackPort();
    TCountingNfcapd nfcapd(dir.Path(), "127.0.0.1", port);
    ASSERT_TRUE(nfcapd.Listening()) << format;
    const fs::path report = dir.Path() / "report.json";
    const TProcessResult sent = RunProcess(
        {SendToolPath(), "--collector", "127.0.0.1", "--port", std::to_string(port), "--format",
         format, "--exporters", "2", "--template-clash", "--seed", "5", "--packets", "40",
         "--rate", "1000", "--template-packets", "5", "--report", report.string(),
         (ExamplesDir() / "lab.vdx").string()},
        RunTimeout);
    ASSERT_EQ(sent.ExitCode, 0) << format << "\n" << sent.Err;
    nfcapd.Stop();
    const nlohmann::json run = nlohmann::json::parse(ReadFileBytes(report));
    const TProcessResult listed = RunProcess({"nfdump", "-E", nfcapd.File()}, RunTimeout);
    static const std::regex line(R"(IP: *127\.0\.0\.1, version: *\d+, ID: *0, Sequence failures: *(\d+))");
    std::size_t exporters = 0;
    for (const std::string& text : SplitLines(listed.Out)) {
      std::smatch m;
      if (!std::regex_search(text, m, line)) continue;
      ++exporters;
      EXPECT_NE(m.str(1), "0") << format << ": sequence failures";
    }
    EXPECT_EQ(exporters, 1u) << format << "\n" << listed.Out;
    EXPECT_NE(NfdumpInfo(nfcapd.File(), "Packets"), run["totals"]["packets"].get<std::int64_t>())
        << format << ": stored as sent";
  }
}

// Shards of a run to two collectors: their merged report says what the whole run's does, for
// each collector (each exporter's datagrams take the same turns whichever process sends it);
// shards of a run whose exporters clash share their ID and still merge; shards of different
// collectors do not.
TEST(ClusterShards, MergedReportSaysWhatEachCollectorWasSent) {
  TTempDir dir;
  TLoopbackReceiver receiver;
  receiver.StartDraining();
  const auto run = [&](const std::string& Name, const std::vector<std::string>& Extra) {
    std::vector<std::string> args = {SendToolPath(), "--collector", "127.0.0.1,127.0.0.2",
                                     "--port", std::to_string(receiver.Port()), "--format", "v9",
                                     "--exporters", "4", "--seed", "9", "--packets", "203",
                                     "--rate", "5000", "--template-packets", "4", "--report",
                                     (dir.Path() / Name).string()};
    args.insert(args.end(), Extra.begin(), Extra.end());
    args.push_back((ExamplesDir() / "lab.vdx").string());
    const TProcessResult result = RunProcess(args, RunTimeout);
    EXPECT_EQ(result.ExitCode, 0) << Name << "\n" << result.Err;
    return (dir.Path() / Name).string();
  };
  const auto merge = [&](const std::vector<std::string>& Reports) {
    std::vector<std::string> args = {SendToolPath(), "--merge-reports",
                                     (dir.Path() / "merged.json").string()};
    args.insert(args.end(), Reports.begin(), Reports.end());
    return RunProcess(args, RunTimeout);
  };
  for (const char* fault : {"--template-late", "--template-clash"}) {
    const std::string whole = run("whole.json", {fault});
    const std::vector<std::string> shards = {run("shard0.json", {fault, "--shard", "0/2"}),
                                             run("shard1.json", {fault, "--shard", "1/2"})};
    const TProcessResult merged = merge(shards);
    ASSERT_EQ(merged.ExitCode, 0) << fault << "\n" << merged.Err;
    const nlohmann::json sum = nlohmann::json::parse(ReadFileBytes(dir.Path() / "merged.json"));
    const nlohmann::json all = nlohmann::json::parse(ReadFileBytes(whole));
    EXPECT_EQ(sum["collectors"], all["collectors"]) << fault;
    EXPECT_GT(sum["collectors"]["each"][1]["records"].get<int>(), 0) << fault;
  }
  const std::string first = run("first.json", {"--templates-to", "first", "--shard", "0/2"});
  const std::string all = run("all.json", {"--shard", "1/2"});
  const TProcessResult refused = merge({first, all});
  EXPECT_EQ(refused.ExitCode, 2);
  EXPECT_NE(refused.Err.find("its collectors is"), std::string::npos) << refused.Err;
}

// Command lines of several collectors, the options apart or the templates' clashes that cannot
// be sent: usage errors, nothing sent.
TEST(ClusterCommandLine, RefusesWhatCannotBeSent) {
  TLoopbackReceiver receiver;
  receiver.StartDraining();
  const std::string port = std::to_string(receiver.Port());
  const std::string lab = (ExamplesDir() / "lab.vdx").string();
  const struct {
    std::vector<std::string> Options;
    const char* Message;
  } cases[] = {
      {{"--spread", "exporter"}, "--spread: only with several collectors"},
      {{"--templates-to", "first"}, "--templates-to: only with several collectors"},
      {{"--collector", "127.0.0.1,::1", "--bind", "127.0.0.1"},
       "--collector: IPv4 and IPv6 collectors with one --bind address (127.0.0.1)"},
      {{"--collector", "127.0.0.1,127.0.0.1:2055"},
       "--collector 127.0.0.1:2055: not an IPv6 address (the collectors' port is --port)"},
      {{"--collector", "127.0.0.1,"}, "--collector: no host name or address"},
      {{"--collector", "127.0.0.1,127.0.0.2", "--format", "ipfix", "--transport", "tcp"},
       "--collector: several collectors are sent to over UDP, not --transport tcp"},
      {{"--collector", "127.0.0.1", "--collector", "127.0.0.2", "--output", "x.pcap"},
       "--collector: several collectors with --output, which sends nothing"},
      {{"--collector", "127.0.0.1,127.0.0.2", "--find-rate"},
       "--collector: --find-rate measures one collector's losses"},
      {{"--options-apart"}, "--options-apart: only NetFlow v9 and IPFIX have options"},
      {{"--options-apart", "--format", "ipfix", "--transport", "tcp"},
       "--options-apart: a second socket is a UDP one; not with --transport tcp"},
      {{"--template-clash", "--format", "v9"},
       "--template-clash: two exporters or more clash; give --exporters N"},
      {{"--template-clash", "--format", "ipfix", "--exporters", "2", "--bind", "127.0.0.2-127.0.0.3"},
       "--template-clash: the exporters send from one address"},
      {{"--template-clash", "--exporters", "2"}, "--template-clash: NetFlow v5 has no templates"},
      {{"--reboot-new-layout", "--format", "v9"},
       "--reboot-new-layout: the layout switches at a reboot; give --reboot-every S"},
      {{"--spread", "round"}, "--spread"},
      {{"--templates-to", "some"}, "--templates-to"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {SendToolPath(), "--collector", "127.0.0.1", "--port", port,
                                     "--packets", "3"};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    args.push_back(lab);
    const TProcessResult refused = RunProcess(args, RunTimeout);
    const std::string label = c.Options.front() + " " + c.Options.back();
    EXPECT_EQ(refused.ExitCode, 2) << label << "\n" << refused.Err;
    EXPECT_NE(refused.Err.find(c.Message), std::string::npos) << label << "\n" << refused.Err;
  }
  EXPECT_TRUE(receiver.Drain().empty());

  // A collector that does not resolve fails the run when it starts, naming all of them.
  const TProcessResult failed = RunProcess(
      {SendToolPath(), "--collector", "127.0.0.1,nothing.invalid", "--port", port, "--packets",
       "4", lab},
      RunTimeout);
  EXPECT_EQ(failed.ExitCode, 1) << failed.Err;
  EXPECT_NE(failed.Err.find("sending to 127.0.0.1:" + port + ", nothing.invalid:" + port +
                            " failed: Cannot resolve host \"nothing.invalid\""),
            std::string::npos)
      << failed.Err;
}

}  // namespace
}  // namespace vandrel::testing
