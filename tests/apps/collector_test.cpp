// vandrel-send against a real NetFlow collector: Debian's nfcapd receives the example setups on
// loopback, and nfdump reads back what it stored. Every record must come from its template, with
// a packet count that carries its bytes and the TCP flags of a whole connection, and a template's
// ranges and subnets must show many different addresses.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "values/QelNetworkTypes.h"
#include "childprocess.h"
#include "flows/simflow.h"
#include "nfcapd.h"
#include "sendtool.h"
#include "support/loopbackreceiver.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t PacketCount = 300;
constexpr auto ProcessTimeout = 30s;

// One record as nfdump prints it with the format below.
struct TStoredRecord {
  std::int64_t FirstMs = 0;  // unix time in milliseconds
  std::int64_t LastMs = 0;
  int Protocol = 0;
  std::string SourceIp;
  std::string SourcePort;
  std::string DestIp;
  std::string DestPort;
  std::int64_t Packets = 0;
  std::int64_t Bytes = 0;
  int TcpFlags = -1;
};

const char* const RecordFormat = "fmt:%ts|%te|%pr|%sa|%sp|%da|%dp|%pkt|%byt|%flg";

// nfdump prints TCP flags as eight places, CWR first and FIN last, each a letter when its flag
// is set and "." when not ("...AP.SF"); -1 for anything else.
int ParseFlags(const std::string& text) {
  if (text.size() != 8) return -1;
  int flags = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    if (text[k] != '.') flags |= 0x80 >> k;
  }
  return flags;
}

std::string Trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// "2026-12-15 11:32:38.123", printed in UTC, as milliseconds since 1970.
std::int64_t ParseUtcTime(const std::string& text) {
  std::tm parts{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7) {
    ADD_FAILURE() << "not a time: '" << text << "'";
    return 0;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&parts)) * 1000 + millis;
}

std::vector<TStoredRecord> ParseRecords(const std::string& out) {
  std::vector<TStoredRecord> records;
  for (const auto& line : SplitLines(out)) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, '|');) fields.push_back(Trimmed(field));
    if (fields.size() != 10) {
      ADD_FAILURE() << "unexpected nfdump line: '" << line << "'";
      continue;
    }
    TStoredRecord r;
    r.FirstMs = ParseUtcTime(fields[0]);
    r.LastMs = ParseUtcTime(fields[1]);
    r.Protocol = std::stoi(fields[2]);
    r.SourceIp = fields[3];
    r.SourcePort = fields[4];
    r.DestIp = fields[5];
    r.DestPort = fields[6];
    r.Packets = std::stoll(fields[7]);
    r.Bytes = std::stoll(fields[8]);
    r.TcpFlags = ParseFlags(fields[9]);
    if (r.TcpFlags < 0) ADD_FAILURE() << "flags not read: '" << line << "'";
    records.push_back(r);
  }
  return records;
}

// nfdump prints the destination port of an ICMP flow as "type.code", its high and low byte.
std::string PortNumber(const std::string& printed) {
  int type = 0;
  int code = 0;
  if (std::sscanf(printed.c_str(), "%d.%d", &type, &code) == 2) {
    return std::to_string(type * 256 + code);
  }
  return printed;
}

// One run of the lab setup in one format. A pass over the lab's flows fits into one datagram, unless
// the datagram size is cut so that each holds RecordsPerDatagram records (and its templates).
struct TFormatCase {
  const char* Name;
  std::vector<std::string> SendOptions;  // added to vandrel-send's command line
  std::int64_t RecordsPerDatagram;       // 0: every enabled flow's record
  const char* Setup = "lab.vdx";         // an example setup
  const char* Collector = "127.0.0.1";   // where nfcapd listens
};

const TFormatCase FormatCases[] = {
    {"v5", {}, 0},
    {"v9", {"--format", "v9"}, 0},
    {"ipfix", {"--format", "ipfix"}, 0},
    // 20 + 84 (template set) + 4 + 3 x 47 = 249, padded to 252.
    {"v9_split",
     {"--format", "v9", "--max-datagram", "252", "--template-packets", "1", "--domain-id", "7"},
     3},
    // 16 + 84 (template set) + 4 + 3 x 71.
    {"ipfix_split",
     {"--format", "ipfix", "--max-datagram", "317", "--template-packets", "1", "--domain-id", "7"},
     3},
    // The dual-stack example, IPv4 and IPv6 records, sent over IPv6.
    {"v9_ipv6", {"--format", "v9"}, 0, "ipv6.vdx", "::1"},
    {"ipfix_ipv6", {"--format", "ipfix"}, 0, "ipv6.vdx", "::1"},
    // Addresses swept over per-octet ranges and subnets, one with a /24.
    {"v5_subnet_sweep", {}, 0, "subnet-sweep.vdx"},
};

// How many IPv4 addresses a value draws from: the product of its octets' spans for per-octet
// ranges, two to the number of bits outside the mask for a subnet; 1 for every other kind.
std::uint64_t AddressSpan(const TQelNetValueIp& Value) {
  std::uint64_t span = 1;
  for (std::size_t k = 0; k < 4; ++k) {
    const int low = std::min(Value.Address[k], Value.UpperOrMask[k]);
    const int high = std::max(Value.Address[k], Value.UpperOrMask[k]);
    if (Value.Kind == nvkIpRange) span *= static_cast<std::uint64_t>(high - low + 1);
    if (Value.Kind == nvkSubnet) span <<= 8 - std::popcount(Value.UpperOrMask[k]);
  }
  return span;
}

void PrintTo(const TFormatCase& Case, std::ostream* Out) { *Out << Case.Name; }

class CollectorTest : public ::testing::TestWithParam<TFormatCase> {};

TEST_P(CollectorTest, NfcapdStoresTheLabSetupsRecords) {
  const TFormatCase& format = GetParam();
  const fs::path lab = ExamplesDir() / format.Setup;
  ASSERT_TRUE(fs::exists(lab)) << lab;
  TSetupFlows setup(lab);
  const std::vector<TSimFlow*>& enabled = setup.Enabled;
  // nfcapd refuses v5 packets of more than 30 records.
  ASSERT_GE(enabled.size(), 1u);
  ASSERT_LE(enabled.size(), 30u);
  const auto n = static_cast<std::int64_t>(enabled.size());
  // Every datagram is full, so the records of a run are known from its datagrams.
  ASSERT_EQ(format.RecordsPerDatagram == 0 ? 0 : n % format.RecordsPerDatagram, 0);
  const std::int64_t records = PacketCount * (format.RecordsPerDatagram == 0
                                                  ? n
                                                  : format.RecordsPerDatagram);

  TTempDir dir;
  const fs::path capture = dir.Path() / "capture";
  const std::uint16_t port = FreeLoopbackPort();
  TNfcapd nfcapd(format.Collector, port, capture);
  ASSERT_TRUE(nfcapd.Listening())
      << "nfcapd did not bind " << format.Collector << " port " << port << "\n"
      << nfcapd.Wait(1s).Err;

  const std::int64_t before = std::time(nullptr);
  std::vector<std::string> command = {SendToolPath(), "--packets", std::to_string(PacketCount),
                                      "--rate", "500", "--collector", format.Collector, "--port",
                                      std::to_string(port)};
  command.insert(command.end(), format.SendOptions.begin(), format.SendOptions.end());
  command.push_back(lab.string());
  const TProcessResult send = RunProcess(command, ProcessTimeout);
  const std::int64_t after = std::time(nullptr);
  ASSERT_EQ(send.ExitCode, 0) << send.Err;
  const auto lines = SplitLines(send.Out);
  ASSERT_FALSE(lines.empty());
  const auto last = ParseStatisticsLine(lines.back());
  ASSERT_TRUE(last) << lines.back();
  EXPECT_EQ(last->PacketsSent, PacketCount);

  // nfcapd stops reading at SIGTERM: let it take in what is queued first.
  EXPECT_TRUE(nfcapd.Drained());
  const TProcessResult collector = nfcapd.Stop(ProcessTimeout);
  ASSERT_FALSE(collector.TimedOut);
  EXPECT_EQ(collector.ExitCode, 0) << collector.Err;
  const std::string summary = "Flows: " + std::to_string(records) + ",";
  EXPECT_NE(collector.Err.find(summary), std::string::npos) << collector.Err;
  EXPECT_NE(collector.Err.find("Sequence Errors: 0,"), std::string::npos) << collector.Err;
  EXPECT_NE(collector.Err.find("Bad Packets: 0"), std::string::npos) << collector.Err;

  const std::vector<fs::path> files = nfcapd.Files();
  ASSERT_FALSE(files.empty()) << "no capture file in " << capture;

  std::vector<TStoredRecord> stored;
  for (const auto& file : files) {
    const TProcessResult totals = RunProcess({"nfdump", "-I", "-r", file.string()}, ProcessTimeout);
    ASSERT_EQ(totals.ExitCode, 0) << totals.Err;
    EXPECT_NE(totals.Out.find("Sequence failures: 0"), std::string::npos) << totals.Out;
    const TProcessResult dump =
        RunProcess({"nfdump", "-q", "-N", "-6", "-r", file.string(), "-o", RecordFormat}, ProcessTimeout,
                   {"TZ=UTC"});
    ASSERT_EQ(dump.ExitCode, 0) << dump.Err;
    const auto parsed = ParseRecords(dump.Out);
    stored.insert(stored.end(), parsed.begin(), parsed.end());
  }
  ASSERT_EQ(static_cast<std::int64_t>(stored.size()), records);

  // Every address value sweeps: of S addresses drawn D times, a uniform draw shows some
  // S (1 - (1 - 1/S)^D) different ones, never fewer than 0.63 min(S, D); half of min(S, D) is
  // asked for.
  for (std::size_t f = 0; f < enabled.size(); ++f) {
    TSimFlow& flow = *enabled[f];
    const std::pair<TQelNetValueIp*, bool> sides[] = {{&flow.SourceIp, true},
                                                       {&flow.DestIp, false}};
    for (const auto& [value, source] : sides) {
      std::set<std::string> seen;
      std::uint64_t draws = 0;
      for (std::size_t k = f; k < stored.size(); k += enabled.size(), ++draws) {
        seen.insert(source ? stored[k].SourceIp : stored[k].DestIp);
      }
      const std::uint64_t wanted = std::min(AddressSpan(*value), draws) / 2;
      EXPECT_GE(seen.size(), std::max<std::uint64_t>(wanted, 1))
          << "flow '" << flow.Name << "' " << (source ? "source " : "destination ")
          << value->GetText() << ": " << seen.size() << " different addresses in " << draws;
    }
  }

  // The capture keeps the order of arrival: pass after pass, each in list order.
  TQelNetValueIp address;
  TQelNetValueRange number;
  TQelNetValueProtocol protocol;
  std::int64_t carriedBytes = 0;
  for (std::size_t k = 0; k < stored.size(); ++k) {
    const TStoredRecord& r = stored[k];
    TSimFlow& flow = *enabled[k % enabled.size()];
    const std::string label = "record " + std::to_string(k) + " of flow '" + flow.Name + "'";
    if (k % enabled.size() == 0) carriedBytes = 0;

    EXPECT_TRUE(Matches(flow.Protocol, protocol, std::to_string(r.Protocol)))
        << label << ": protocol " << r.Protocol;
    EXPECT_TRUE(Matches(flow.SourceIp, address, r.SourceIp)) << label << ": " << r.SourceIp;
    EXPECT_TRUE(Matches(flow.DestIp, address, r.DestIp)) << label << ": " << r.DestIp;
    EXPECT_TRUE(Matches(flow.SourcePort, number, r.SourcePort)) << label << ": " << r.SourcePort;
    EXPECT_TRUE(Matches(flow.DestPort, number, PortNumber(r.DestPort)))
        << label << ": " << r.DestPort;
    const std::int64_t low = std::min(flow.Size.MinValue, flow.Size.MaxValue);
    const std::int64_t high = std::max(flow.Size.MinValue, flow.Size.MaxValue);
    switch (flow.Pattern) {
      case spRandom:
        EXPECT_TRUE(Matches(flow.Size, number, std::to_string(r.Bytes)))
            << label << ": bytes " << r.Bytes;
        carriedBytes = r.Bytes;
        break;
      case spSinus:  // where between the bounds depends on the moment
        EXPECT_GE(r.Bytes, low) << label;
        EXPECT_LE(r.Bytes, high) << label;
        break;
      case spSpikesFew:
      case spSpikesMany:
        EXPECT_TRUE(r.Bytes == low || r.Bytes == high) << label << ": bytes " << r.Bytes;
        break;
      default:
        EXPECT_EQ(r.Bytes, carriedBytes) << label << ": bytes carried from the record before";
        break;
    }
    if (flow.HasPackets && flow.Packets.Kind == nvkRange) {
      EXPECT_TRUE(Matches(flow.Packets, number, std::to_string(r.Packets)))
          << label << ": packets " << r.Packets;
    } else {
      EXPECT_EQ(r.Packets, (r.Bytes + 1499) / 1500) << label << ": packets of at most 1,500 bytes";
    }
    EXPECT_EQ(r.TcpFlags, r.Protocol == 6 ? 0x1B : 0) << label << ": TCP flags";
    // The header carries the wall clock: the flow's times lie around the moment of sending.
    EXPECT_GE(r.FirstMs, (before + flow.FlowFrom - 2) * 1000) << label;
    EXPECT_LE(r.FirstMs, (after + flow.FlowFrom + 2) * 1000) << label;
    EXPECT_GE(r.LastMs, (before + flow.FlowTo - 2) * 1000) << label;
    EXPECT_LE(r.LastMs, (after + flow.FlowTo + 2) * 1000) << label;
    EXPECT_EQ(r.LastMs - r.FirstMs, 1000 * std::int64_t{flow.FlowTo - flow.FlowFrom}) << label;
    if (::testing::Test::HasFailure()) break;  // one record's story is enough
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CollectorTest, ::testing::ValuesIn(FormatCases),
                         [](const ::testing::TestParamInfo<TFormatCase>& Case) {
                           return std::string(Case.param.Name);
                         });

// Five exporters on their own addresses: what nfcapd stores of each, and the sequence failures it
// counts, are what the run report says the exporter sent, less what it dropped on purpose, and
// with duplicates and reordering as much as the report's on-wire counts say.
struct TExportersCase {
  const char* Name;
  std::vector<std::string> SendOptions;
  bool Drops;
  bool Duplicates = false;  // duplicates and reordering, which nfcapd counts as sequence failures
};

const TExportersCase ExportersCases[] = {
    {"v5", {}, false},
    {"v9", {"--format", "v9"}, false},
    {"ipfix", {"--format", "ipfix"}, false},
    {"v5_drop", {"--drop", "0.01", "--seed", "1"}, true},
    // The templates in every datagram: a dropped one takes no later records with it.
    {"v9_drop", {"--format", "v9", "--template-packets", "1", "--drop", "0.01", "--seed", "1"}, true},
    {"ipfix_drop",
     {"--format", "ipfix", "--template-packets", "1", "--drop", "0.01", "--seed", "1"},
     true},
    {"v5_duplicate", {"--duplicate", "0.02", "--seed", "1"}, false, true},
    {"ipfix_all_faults",
     {"--format", "ipfix", "--template-packets", "1", "--drop", "0.01", "--duplicate", "0.02",
      "--reorder", "0.02", "--seed", "2"},
     true, true},
};

void PrintTo(const TExportersCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ExportersCollectorTest : public ::testing::TestWithParam<TExportersCase> {};

TEST_P(ExportersCollectorTest, NfcapdCountsWhatTheReportSaysEachExporterSent) {
  const TExportersCase& c = GetParam();
  const fs::path lab = ExamplesDir() / "lab.vdx";
  TTempDir dir;
  const fs::path capture = dir.Path() / "capture";
  const fs::path reportFile = dir.Path() / "report.json";
  const std::uint16_t port = FreeLoopbackPort();
  TNfcapd nfcapd("127.0.0.1", port, capture);
  ASSERT_TRUE(nfcapd.Listening()) << nfcapd.Wait(1s).Err;

  std::vector<std::string> command = {
      SendToolPath(), "--packets", "1000",        "--rate",   "1000",  "--collector",
      "127.0.0.1",    "--port",    std::to_string(port),     "--exporters", "5", "--bind",
      "127.0.0.2-127.0.0.6",       "--report",    reportFile.string()};
  command.insert(command.end(), c.SendOptions.begin(), c.SendOptions.end());
  command.push_back(lab.string());
  const TProcessResult send = RunProcess(command, ProcessTimeout);
  ASSERT_EQ(send.ExitCode, 0) << send.Err;

  EXPECT_TRUE(nfcapd.Drained());
  const TProcessResult collector = nfcapd.Stop(ProcessTimeout);
  ASSERT_FALSE(collector.TimedOut);
  ASSERT_EQ(collector.ExitCode, 0) << collector.Err;
  const std::vector<fs::path> files = nfcapd.Files();
  ASSERT_EQ(files.size(), 1u) << "one capture file in " << capture;
  const TProcessResult listed = RunProcess({"nfdump", "-E", files[0].string()}, ProcessTimeout);
  ASSERT_EQ(listed.ExitCode, 0) << listed.Err;
  const auto stored = NfdumpExporters(listed.Out);

  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(reportFile));
  ASSERT_EQ(report["exporters"].size(), 5u);
  ASSERT_EQ(stored.size(), 5u) << listed.Out;
  std::int64_t dropped = 0;
  std::int64_t gaps = 0;
  std::int64_t duplicated = 0;
  std::int64_t storedFlows = 0;
  for (const auto& exporter : report["exporters"]) {
    const std::string address = exporter["address"];
    const auto found = stored.find(address);
    ASSERT_NE(found, stored.end()) << address << " not among\n" << listed.Out;
    const TNfdumpExporter& seen = found->second;
    const auto& faults = exporter["faults"];
    const std::string label = std::string(c.Name) + " " + address;
    EXPECT_EQ(seen.Id, exporter["id"].get<std::int64_t>()) << label;
    EXPECT_EQ(exporter["datagrams"].get<std::int64_t>(), 200) << label;
    // What went out on the wire, duplicates twice.
    EXPECT_EQ(seen.Packets, exporter["datagrams_sent"].get<std::int64_t>()) << label;
    EXPECT_EQ(seen.Flows, exporter["records_sent"].get<std::int64_t>()) << label;
    const std::int64_t twice = faults["duplicated"].get<std::int64_t>();
    EXPECT_EQ(exporter["datagrams_sent"].get<std::int64_t>(),
              exporter["datagrams"].get<std::int64_t>() - faults["dropped"].get<std::int64_t>() +
                  twice)
        << label;
    if (!c.Duplicates) {
      EXPECT_EQ(seen.Packets,
                exporter["datagrams"].get<std::int64_t>() - faults["dropped"].get<std::int64_t>())
          << label;
      EXPECT_EQ(seen.Flows, exporter["records"].get<std::int64_t>() -
                                faults["dropped_records"].get<std::int64_t>())
          << label;
      EXPECT_EQ(seen.SequenceFailures, faults["gaps"].get<std::int64_t>()) << label;
    }
    dropped += faults["dropped"].get<std::int64_t>();
    gaps += faults["gaps"].get<std::int64_t>();
    duplicated += twice;
    storedFlows += seen.Flows;
  }
  EXPECT_EQ(storedFlows, report["totals"]["records_sent"].get<std::int64_t>()) << c.Name;
  if (c.Duplicates) {
    // About 20 of 1,000 datagrams twice: nfcapd stored more flows than were built.
    EXPECT_GT(duplicated, 0) << c.Name;
    EXPECT_GT(report["totals"]["records_sent"].get<std::int64_t>(),
              report["totals"]["records"].get<std::int64_t>() -
                  report["totals"]["dropped_records"].get<std::int64_t>())
        << c.Name;
  }
  if (c.Drops) {
    // About 10 of 1,000 datagrams: the case proves something only when some went missing.
    EXPECT_GT(gaps, 0) << c.Name;
    EXPECT_GE(dropped, gaps) << c.Name;
  } else {
    EXPECT_EQ(dropped, 0) << c.Name;
  }
  if (!c.Drops && !c.Duplicates) {
    EXPECT_NE(collector.Err.find("Sequence Errors: 0,"), std::string::npos) << collector.Err;
  }
}

INSTANTIATE_TEST_SUITE_P(Exporters, ExportersCollectorTest, ::testing::ValuesIn(ExportersCases),
                         [](const ::testing::TestParamInfo<TExportersCase>& Case) {
                           return std::string(Case.param.Name);
                         });

}  // namespace
}  // namespace vandrel::testing
