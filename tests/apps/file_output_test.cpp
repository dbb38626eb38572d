// vandrel-send's file outputs, read back by decoders nobody here wrote: tshark decodes the pcap
// frames and reads IPFIX files, libfixbuf's ipfixDump counts an IPFIX file's messages, and nfcapd
// stores the datagrams of a pcap that tcpreplay replays inside a network namespace of the test's
// own. A pcap's frames and stamps are also read here directly, to compare them byte for byte with
// what a live run delivers to a loopback socket.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.h"
#include "sendtool.h"
#include "support/loopbackreceiver.h"

namespace vandrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto ProcessTimeout = 60s;

// One frame of a classic pcap file (native byte order, microsecond stamps, Ethernet).
struct TPcapFrame {
  std::uint32_t Seconds = 0;
  std::uint32_t Micros = 0;
  std::vector<std::uint8_t> Bytes;

  // The UDP payload behind the Ethernet, IPv4 or IPv6, and UDP headers.
  std::vector<std::uint8_t> Payload() const {
    const std::size_t ip = Bytes[12] == 0x86 ? 40 : std::size_t{Bytes[14] & 0x0Fu} * 4;
    return {Bytes.begin() + static_cast<std::ptrdiff_t>(14 + ip + 8), Bytes.end()};
  }
};

// The frames of a pcap file; a file that ends inside a frame fails the test.
std::vector<TPcapFrame> ReadPcap(const fs::path& File) {
  const std::string bytes = ReadFileBytes(File);
  std::vector<TPcapFrame> frames;
  const auto word = [&](std::size_t At) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + At, 4);
    return value;
  };
  EXPECT_GE(bytes.size(), 24u) << File;
  if (bytes.size() < 24) return frames;
  EXPECT_EQ(word(0), 0xA1B2C3D4u);
  EXPECT_EQ(word(20), 1u);  // Ethernet
  for (std::size_t at = 24; at < bytes.size();) {
    EXPECT_LE(at + 16, bytes.size()) << "a torn frame header at " << at;
    if (at + 16 > bytes.size()) break;
    const std::uint32_t length = word(at + 8);
    EXPECT_EQ(word(at + 12), length);
    EXPECT_LE(at + 16 + length, bytes.size()) << "a torn frame at " << at;
    if (at + 16 + length > bytes.size()) break;
    TPcapFrame frame{word(at), word(at + 4),
                     std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at + 16),
                                               bytes.begin() +
                                                   static_cast<std::ptrdiff_t>(at + 16 + length))};
    frames.push_back(std::move(frame));
    at += 16 + length;
  }
  return frames;
}

json ReadReport(const fs::path& File) { return json::parse(ReadFileBytes(File)); }

std::vector<std::string> LabRun(const std::vector<std::string>& Options) {
  std::vector<std::string> command = {SendToolPath(), (ExamplesDir() / "lab.vdx").string()};
  command.insert(command.end(), Options.begin(), Options.end());
  return command;
}

// tshark's decoding of a pcap: one line a frame with the fields asked for (-T fields), the
// datagrams to Port read as Decoder.
std::vector<std::string> TsharkFields(const fs::path& Pcap, std::uint16_t Port,
                                      const std::string& Decoder,
                                      const std::vector<std::string>& Fields,
                                      const std::string& Filter = {}) {
  std::vector<std::string> command = {"tshark", "-n", "-r", Pcap.string(), "-d",
                                      "udp.port==" + std::to_string(Port) + "," + Decoder,
                                      "-o", "udp.check_checksum:TRUE", "-o",
                                      "ip.check_checksum:TRUE", "-T", "fields",
                                      // The outer headers, not those an sFlow sample carries.
                                      "-E", "occurrence=f"};
  for (const std::string& field : Fields) {
    command.push_back("-e");
    command.push_back(field);
  }
  if (!Filter.empty()) {
    command.push_back("-Y");
    command.push_back(Filter);
  }
  const TProcessResult result = RunProcess(command, ProcessTimeout);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  return SplitLines(result.Out);
}

struct TPcapCase {
  const char* Name;
  std::vector<std::string> Options;
  const char* Decoder;
  const char* Version;  // what tshark shows as the datagrams' version
};

class PcapOutputTest : public ::testing::TestWithParam<TPcapCase> {};

void PrintTo(const TPcapCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Every datagram the report counts as sent is a frame that tshark decodes in the run's format,
// without a malformed frame or a wrong checksum, from the exporter's address and port.
TEST_P(PcapOutputTest, TsharkDecodesEveryDatagramTheReportCounts) {
  const TPcapCase& c = GetParam();
  TTempDir dir;
  const fs::path pcap = dir.Path() / "run.pcap";
  const fs::path report = dir.Path() / "report.json";
  std::vector<std::string> options = {"--collector", "127.0.0.1", "--port", "2055",
                                      "--packets",   "60",        "--rate", "1000",
                                      "--seed",      "7",         "--output", pcap.string(),
                                      "--report",    report.string()};
  options.insert(options.end(), c.Options.begin(), c.Options.end());
  const TProcessResult send = RunProcess(LabRun(options), ProcessTimeout);
  ASSERT_EQ(send.ExitCode, 0) << send.Err;
  const json totals = ReadReport(report)["totals"];
  EXPECT_EQ(ReadReport(report)["output"], json({{"kind", "pcap"}, {"path", pcap.string()}}));
  const auto sent = totals["datagrams_sent"].get<std::size_t>();

  EXPECT_EQ(ReadPcap(pcap).size(), sent);
  const auto decoded = TsharkFields(pcap, 2055, c.Decoder,
                                    {c.Decoder == std::string("sflow") ? "sflow_245.version"
                                                                       : "cflow.version",
                                     "ip.src", "udp.srcport", "ip.checksum.status",
                                     "udp.checksum.status"});
  ASSERT_EQ(decoded.size(), sent);
  const json exporters = ReadReport(report)["exporters"];
  for (const std::string& line : decoded) {
    // Version, source, port, and both checksums good (status 1).
    const std::regex shape(std::string(c.Version) + "\t(127\\.0\\.0\\.[0-9]+)\t([0-9]+)\t1\t1");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    bool known = false;
    for (const json& exporter : exporters) {
      const json address = exporter["address"];
      known = known || (exporter["source_port"].get<int>() == std::stoi(match[2]) &&
                        (address.is_null() ? match[1] == "127.0.0.1" : address == match[1].str()));
    }
    EXPECT_TRUE(known) << line << " is from none of the report's exporters";
  }
  EXPECT_TRUE(TsharkFields(pcap, 2055, c.Decoder, {"frame.number"},
                           "_ws.malformed || _ws.expert.severity >= error")
                  .empty());
}

const TPcapCase PcapCases[] = {
    {"v5", {"--format", "v5"}, "cflow", "5"},
    {"v9", {"--format", "v9"}, "cflow", "9"},
    {"ipfix", {"--format", "ipfix"}, "cflow", "10"},
    {"sflow", {"--format", "sflow"}, "sflow", "5"},
    // A dropped datagram is absent from the file, and the report counts it as not sent.
    {"v5_faults", {"--format", "v5", "--drop", "0.3", "--duplicate", "0.2"}, "cflow", "5"},
    // Each exporter from its own address, each with a port of its own.
    {"exporters_bind",
     {"--format", "v9", "--exporters", "3", "--bind", "127.0.0.2-127.0.0.4"},
     "cflow",
     "9"},
    {"exporters_one_address", {"--format", "ipfix", "--exporters", "3"}, "cflow", "10"},
};

INSTANTIATE_TEST_SUITE_P(Formats, PcapOutputTest, ::testing::ValuesIn(PcapCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Each frame carries its own time of the schedule, also where a fast rate sends several datagrams
// a millisecond.
TEST(PcapOutput, FramesAreStampedWithTheirScheduledTimesFromTheStartTime) {
  TTempDir dir;
  const fs::path pcap = dir.Path() / "run.pcap";
  // 2026-01-02T03:04:05.25Z, given with an offset of +01:30.
  const TProcessResult send = RunProcess(
      LabRun({"--collector", "127.0.0.1", "--port", "2055", "--format", "ipfix", "--rate", "10000",
              "--packets", "50", "--start-time", "2026-01-02T04:34:05.250+01:30", "--output",
              pcap.string()}),
      ProcessTimeout);
  ASSERT_EQ(send.ExitCode, 0) << send.Err;
  const std::vector<TPcapFrame> frames = ReadPcap(pcap);
  ASSERT_EQ(frames.size(), 50u);
  const std::uint64_t start = 1767323045ULL * 1000000 + 250000;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    EXPECT_EQ(std::uint64_t{frames[k].Seconds} * 1000000 + frames[k].Micros, start + k * 100)
        << "frame " << k;
  }
  // The IPFIX export time of the first message is the start time's second.
  const std::vector<std::uint8_t> first = frames[0].Payload();
  EXPECT_EQ((std::uint32_t{first[4]} << 24) | (first[5] << 16) | (first[6] << 8) | first[7],
            1767323045u);
}

// The same seed and packets make the same datagrams whether sent or written: a live run's
// datagrams, as a loopback socket receives them, are the pcap's payloads, the clock fields
// aside (NetFlow v5: the header's uptime and time, the records' first and last).
TEST(PcapOutput, PayloadsAreWhatALiveRunDelivers) {
  TTempDir dir;
  const fs::path pcap = dir.Path() / "run.pcap";
  TLoopbackReceiver receiver;
  const std::string port = std::to_string(receiver.Port());
  const std::vector<std::string> common = {"--collector", "127.0.0.1", "--port", port,
                                           "--format", "v5", "--packets", "20", "--mode", "3",
                                           "--seed", "42"};
  const TProcessResult live = RunProcess(LabRun(common), ProcessTimeout);
  ASSERT_EQ(live.ExitCode, 0) << live.Err;
  std::vector<std::string> fileRun = common;
  fileRun.insert(fileRun.end(), {"--output", pcap.string()});
  const TProcessResult written = RunProcess(LabRun(fileRun), ProcessTimeout);
  ASSERT_EQ(written.ExitCode, 0) << written.Err;

  std::vector<TReceivedDatagram> got;
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && got.size() < 20; ++i) {
      for (auto& d : receiver.Drain()) got.push_back(std::move(d));
      if (got.size() < 20) std::this_thread::sleep_for(10ms);
    }
    return got.size() == 20;
  }()) << got.size();
  const std::vector<TPcapFrame> frames = ReadPcap(pcap);
  ASSERT_EQ(frames.size(), got.size());
  // A v5 packet: the header's uptime, seconds and nanoseconds, and each record's first and last.
  const auto masked = [](std::vector<std::uint8_t> Bytes) {
    const auto clear = [&Bytes](std::size_t From, std::size_t To) {
      for (std::size_t i = From; i < To && i < Bytes.size(); ++i) Bytes[i] = 0;
    };
    clear(4, 16);
    for (std::size_t record = 24; record + 48 <= Bytes.size(); record += 48) {
      clear(record + 24, record + 32);
    }
    return Bytes;
  };
  for (std::size_t k = 0; k < frames.size(); ++k) {
    EXPECT_EQ(masked(frames[k].Payload()), masked(got[k].Bytes)) << "datagram " << k;
  }
}

// tcpreplay replays the pcap on a veth pair inside a network namespace of the test's own, where
// nfcapd listens: it stores every record, with no sequence failure.
TEST(PcapOutput, NfcapdStoresTheReplayedDatagrams) {
  TTempDir dir;
  const fs::path pcap = dir.Path() / "run.pcap";
  const fs::path report = dir.Path() / "report.json";
  const fs::path capture = dir.Path() / "capture";
  fs::create_directory(capture);
  // TEST-NET-1 addresses: they exist only inside the namespace.
  const TProcessResult send =
      RunProcess(LabRun({"--collector", "192.0.2.1", "--port", "2055", "--format", "v9",
                         "--bind", "192.0.2.2", "--rate", "2000", "--packets", "200", "--output",
                         pcap.string(), "--report", report.string()}),
                 ProcessTimeout);
  ASSERT_EQ(send.ExitCode, 0) << send.Err;
  const std::string script = R"(set -e
ip link set lo up
ip link add v0 type veth peer name v1 || exit 77
ip addr add 192.0.2.1/24 dev v1
ip link set v0 up
ip link set v1 up
# A veth pair takes a moment to carry frames.
for i in $(seq 100); do ip -o link show v1 | grep -q LOWER_UP && break; sleep 0.05; done
sleep 0.5
mac=$(ip -o link show v1 | sed -E 's/.*link\/ether ([0-9a-f:]+).*/\1/')
nfcapd -b 192.0.2.1 -p 2055 -w "$1" -t 3600 &
collector=$!
sleep 0.5
tcpreplay-edit --enet-dmac="$mac" -i v0 "$2" >/dev/null
sleep 0.5
kill -TERM $collector
wait $collector
)";
  const TProcessResult replay = RunProcess(
      {"unshare", "-n", "sh", "-c", script, "replay", capture.string(), pcap.string()},
      ProcessTimeout);
  if (replay.ExitCode == 77 || (replay.ExitCode != 0 && replay.Err.find("unshare") == 0)) {
    GTEST_SKIP() << "no network namespace with a veth pair here: " << replay.Err;
  }
  ASSERT_EQ(replay.ExitCode, 0) << replay.Err;
  const auto records = ReadReport(report)["totals"]["records_sent"].get<std::int64_t>();
  EXPECT_NE(replay.Err.find("Flows: " + std::to_string(records) + ","), std::string::npos)
      << replay.Err;
  EXPECT_NE(replay.Err.find("Sequence Errors: 0,"), std::string::npos) << replay.Err;
  bool stored = false;
  for (const auto& entry : fs::directory_iterator(capture)) {
    if (entry.path().filename().string().rfind("nfcapd.2", 0) != 0) continue;
    stored = true;
    const TProcessResult totals =
        RunProcess({"nfdump", "-I", "-r", entry.path().string()}, ProcessTimeout);
    EXPECT_NE(totals.Out.find("Flows: " + std::to_string(records) + "\n"), std::string::npos)
        << totals.Out;
    EXPECT_NE(totals.Out.find("Sequence failures: 0"), std::string::npos) << totals.Out;
  }
  EXPECT_TRUE(stored) << "no file of nfcapd in " << capture;
}

// ipfixDump counts the messages and records the report counts, with the templates once per
// exporter at the start; tshark reads the same file and decodes as many messages.
TEST(IpfixFileOutput, IpfixDumpAndTsharkCountTheReportsMessages) {
  TTempDir dir;
  const fs::path file = dir.Path() / "run.ipfix";
  const fs::path report = dir.Path() / "report.json";
  const TProcessResult send = RunProcess(
      LabRun({"--collector", "127.0.0.1", "--port", "4739", "--format", "ipfix", "--exporters",
              "2", "--packets", "100", "--mode", "3", "--max-datagram", "300",
              "--output", "ipfix-file:" + file.string(), "--report", report.string(), "--stats",
              "json"}),
      ProcessTimeout);
  ASSERT_EQ(send.ExitCode, 0) << send.Err;
  const std::vector<std::string> statistics = SplitLines(send.Out);
  ASSERT_FALSE(statistics.empty());
  EXPECT_EQ(json::parse(statistics.back())["output"],
            json({{"kind", "ipfix-file"}, {"path", file.string()}}));
  const json parsed = ReadReport(report);
  EXPECT_EQ(parsed["output"], json({{"kind", "ipfix-file"}, {"path", file.string()}}));
  const auto messages = parsed["totals"]["datagrams_sent"].get<std::int64_t>();
  const auto records = parsed["totals"]["records_sent"].get<std::int64_t>();
  EXPECT_EQ(messages, 100);

  const TProcessResult dump = RunProcess({"ipfixDump", "--in", file.string(), "--stats"},
                                         ProcessTimeout);
  ASSERT_EQ(dump.ExitCode, 0) << dump.Err;
  const std::string stats = dump.Out + dump.Err;
  EXPECT_NE(stats.find(std::to_string(messages) + " Messages, " + std::to_string(records) +
                       " Data Records, 2 Template Records"),
            std::string::npos)
      << stats;

  const TProcessResult tshark = RunProcess({"tshark", "-n", "-r", file.string(), "-T", "fields",
                                            "-e", "cflow.version"},
                                           ProcessTimeout);
  ASSERT_EQ(tshark.ExitCode, 0) << tshark.Err;
  const std::vector<std::string> lines = SplitLines(tshark.Out);
  EXPECT_EQ(static_cast<std::int64_t>(lines.size()), messages);
  for (const std::string& line : lines) EXPECT_EQ(line, "10");
}

// An IPFIX file takes messages up to the 65,535 octets an IPFIX length states, beyond what one
// UDP datagram holds: 921 IPv4 records (71 octets each) and one IPv6 record (107) after them make
// a message of 65,522 octets of the second pass (16 + 4 + 921 x 71 + 4 + 107), and ipfixDump
// reads it.
TEST(IpfixFileOutput, HoldsMessagesLargerThanAUdpDatagram) {
  TTempDir dir;
  std::vector<std::string> flowLines;
  for (int i = 0; i < 921; ++i) {
    flowLines.push_back("F" + std::to_string(i) + ",1,TCP,192.168.10.2-254,1024-65535,10.20.0.80," +
                        std::to_string(1 + i) + ",-60,0,0,500-20000");
  }
  for (int i = 0; i < 20; ++i) {
    flowLines.push_back("G" + std::to_string(i) +
                        ",1,TCP,2001:db8:10::/64,1024-65535,2001:db8:20::80," +
                        std::to_string(1 + i) + ",-60,0,0,800-150000");
  }
  TSimSettings settings;
  settings.Collector = "127.0.0.1";
  settings.Version = 10;
  const fs::path setup = WriteSetup(dir.Path() / "many.vdx", settings, flowLines);
  const fs::path file = dir.Path() / "run.ipfix";
  const fs::path report = dir.Path() / "report.json";
  const std::vector<std::string> common = {SendToolPath(), setup.string(), "--packets", "4",
                                           "--mode", "3", "--max-datagram", "65535"};
  std::vector<std::string> toFile = common;
  toFile.insert(toFile.end(), {"--output", file.string(), "--report", report.string()});
  const TProcessResult send = RunProcess(toFile, ProcessTimeout);
  ASSERT_EQ(send.ExitCode, 0) << send.Err;
  const std::string bytes = ReadFileBytes(file);
  std::vector<unsigned> lengths;
  for (std::size_t at = 0; at + 4 <= bytes.size();) {
    lengths.push_back((static_cast<unsigned char>(bytes[at + 2]) << 8) |
                      static_cast<unsigned char>(bytes[at + 3]));
    if (lengths.back() == 0) break;
    at += lengths.back();
  }
  ASSERT_EQ(lengths.size(), 4u);
  EXPECT_EQ(lengths[2], 65522u);
  const json totals = ReadReport(report)["totals"];
  const TProcessResult dump = RunProcess({"ipfixDump", "--in", file.string(), "--stats"},
                                         ProcessTimeout);
  ASSERT_EQ(dump.ExitCode, 0) << dump.Err;
  EXPECT_NE((dump.Out + dump.Err)
                .find("4 Messages, " + std::to_string(totals["records_sent"].get<std::int64_t>()) +
                      " Data Records"),
            std::string::npos)
      << dump.Out << dump.Err;
  // Over UDP the same size is refused.
  const TProcessResult udp = RunProcess(common, ProcessTimeout);
  EXPECT_EQ(udp.ExitCode, 2);
  EXPECT_NE(udp.Err.find("one UDP datagram holds at most 65507 bytes"), std::string::npos)
      << udp.Err;
}

struct TRefusalCase {
  const char* Name;
  std::vector<std::string> Options;  // {OUT} stands for a file in the test's folder
  const char* Message;
};

class FileOutputRefusalTest : public ::testing::TestWithParam<TRefusalCase> {};

void PrintTo(const TRefusalCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Refused before anything is built, with exit status 2 and a reason; no file is made.
TEST_P(FileOutputRefusalTest, RefusesWithUsageError) {
  const TRefusalCase& c = GetParam();
  TTempDir dir;
  std::vector<std::string> options = {"--port", "2055", "--packets", "5"};
  if (std::find(c.Options.begin(), c.Options.end(), "--collector") == c.Options.end()) {
    options.insert(options.end(), {"--collector", "127.0.0.1"});
  }
  for (std::string option : c.Options) {
    if (option.find("{OUT}") != std::string::npos) {
      option.replace(option.find("{OUT}"), 5, (dir.Path() / "out").string());
    }
    options.push_back(option);
  }
  const TProcessResult send = RunProcess(LabRun(options), ProcessTimeout);
  EXPECT_EQ(send.ExitCode, 2) << send.Err;
  EXPECT_NE(send.Err.find(c.Message), std::string::npos) << send.Err;
  EXPECT_TRUE(send.Out.empty()) << send.Out;
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

const TRefusalCase RefusalCases[] = {
    {"ipfix_file_of_v9", {"--format", "v9", "--output", "{OUT}.ipfix"}, "choose --format ipfix"},
    {"unknown_kind", {"--output", "{OUT}.txt"}, "name pcap:FILE or ipfix-file:FILE"},
    {"missing_folder", {"--output", "{OUT}/no/such/run.pcap"}, "Cannot write"},
    {"unresolvable_collector",
     {"--collector", "no-such-host.invalid", "--output", "{OUT}.pcap"},
     "Cannot resolve collector"},
    {"threads", {"--exporters", "2", "--threads", "2", "--output", "{OUT}.pcap"}, "one sender thread"},
    {"bad_start_time",
     {"--output", "{OUT}.pcap", "--start-time", "2026-02-30T00:00:00Z"},
     "not an RFC 3339 time"},
    {"start_time_without_output", {"--start-time", "2026-01-02T03:04:05Z"}, "only a file output"},
    {"real_time_without_output", {"--real-time"}, "only a file output"},
    {"seconds_without_passing_time",
     {"--mode", "3", "--seconds", "5", "--output", "{OUT}.pcap"},
     "lets time pass"},
};

INSTANTIATE_TEST_SUITE_P(Options, FileOutputRefusalTest, ::testing::ValuesIn(RefusalCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A disk that fills up ends the run with exit status 1 and a message, and the file holds whole
// frames only. The disk is a small tmpfs mounted in the test's folder.
TEST(PcapOutput, AFullDiskEndsTheRunWithWholeFrames) {
  TTempDir dir;
  const fs::path disk = dir.Path() / "disk";
  fs::create_directory(disk);
  if (::mount("vandrel-test", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct TUnmount {
    fs::path Path;
    ~TUnmount() { ::umount2(Path.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path pcap = disk / "run.pcap";
  const fs::path report = dir.Path() / "report.json";
  const TProcessResult send =
      RunProcess(LabRun({"--collector", "127.0.0.1", "--port", "2055", "--format", "ipfix",
                         "--mode", "3", "--packets", "10000", "--output", pcap.string(),
                         "--report", report.string()}),
                 ProcessTimeout);
  EXPECT_EQ(send.ExitCode, 1) << send.Err;
  EXPECT_NE(send.Err.find("No space left on device"), std::string::npos) << send.Err;
  const std::vector<TPcapFrame> frames = ReadPcap(pcap);
  EXPECT_GT(frames.size(), 0u);
  const json parsed = ReadReport(report);
  EXPECT_EQ(parsed["ending"], "failure");
  EXPECT_EQ(parsed["totals"]["datagrams_sent"].get<std::size_t>(), frames.size());
  std::size_t bytes = 24;
  for (const TPcapFrame& frame : frames) bytes += 16 + frame.Bytes.size();
  EXPECT_EQ(fs::file_size(pcap), bytes);
}

}  // namespace
}  // namespace vandrel::testing
