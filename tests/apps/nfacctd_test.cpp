// vandrel-send against pmacct's nfacctd, a collector with a decoder of its own: the example lab
// setup on loopback, once per export format. nfacctd stores one row per record; every row must
// come from its flow's template, and every record sent must be there.

#include "nfacctd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "flows/simflow.h"
#include "sendtool.h"
#include "values/QelNetworkTypes.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t PacketCount = 300;
constexpr auto ProcessTimeout = 60s;

struct TFormatCase {
  const char* Name;
  std::vector<std::string> SendOptions;  // added to vandrel-send's command line
  int ExportVersion;                     // as nfacctd records it
  bool SequenceCountsRecords;            // the header's sequence number counts records, not packets
  const char* Setup = "lab.vdx";         // an example setup
  const char* Collector = "127.0.0.1";   // where nfacctd listens
};

const TFormatCase FormatCases[] = {
    {"v5", {}, 5, true},
    {"v9", {"--format", "v9"}, 9, false},
    {"ipfix", {"--format", "ipfix"}, 10, true},
    // The dual-stack example, IPv4 and IPv6 records, sent over IPv6.
    {"v9_ipv6", {"--format", "v9"}, 9, false, "ipv6.vdx", "::1"},
    {"ipfix_ipv6", {"--format", "ipfix"}, 10, true, "ipv6.vdx", "::1"},
};

void PrintTo(const TFormatCase& Case, std::ostream* Out) { *Out << Case.Name; }

std::string Describe(const TNfacctdRow& r) {
  std::ostringstream text;
  text << "seq " << r.Sequence << " proto " << r.Protocol << " " << r.SourceIp << ":"
       << r.SourcePort << " > " << r.DestIp << ":" << r.DestPort << " bytes " << r.Bytes
       << " packets " << r.Packets << " flags " << r.TcpFlags
       << " start " << r.StartMs << " end " << r.EndMs;
  return text.str();
}

std::string Join(const std::vector<std::string>& Lines) {
  std::string text;
  for (const auto& line : Lines) text += line + "\n";
  return text;
}

// Whether Bytes fit Flow's size pattern: the sinus anywhere between the bounds of Size (where
// depends on the moment), a spike on one of them. A pattern that carries the bytes of an earlier
// record fits any.
bool FitsBytes(TSimFlow& Flow, std::int64_t Bytes) {
  TQelNetValueRange number;
  const std::int64_t low = std::min(Flow.Size.MinValue, Flow.Size.MaxValue);
  const std::int64_t high = std::max(Flow.Size.MinValue, Flow.Size.MaxValue);
  switch (Flow.Pattern) {
    case spRandom:
      return Matches(Flow.Size, number, std::to_string(Bytes));
    case spSinus:
      return low <= Bytes && Bytes <= high;
    case spSpikesFew:
    case spSpikesMany:
      return Bytes == low || Bytes == high;
    default:
      return true;
  }
}

// Whether the packets are the flow's Packets or, without them, the fewest packets of at most
// 1,500 bytes that carry the bytes.
bool FitsPackets(TSimFlow& Flow, std::int64_t Packets, std::int64_t Bytes) {
  TQelNetValueRange number;
  if (Flow.HasPackets && Flow.Packets.Kind == nvkRange) {
    return Matches(Flow.Packets, number, std::to_string(Packets));
  }
  return Packets == (Bytes + 1499) / 1500;
}

// Whether a row can be the record of Flow sent between Before and After (unix seconds).
bool FitsTemplate(TSimFlow& Flow, const TNfacctdRow& Row, std::int64_t Before, std::int64_t After) {
  TQelNetValueIp address;
  TQelNetValueRange number;
  TQelNetValueProtocol protocol;
  // The header carries the wall clock: the flow's times lie around the moment of sending.
  const auto near = [&](std::int64_t Ms, std::int32_t Offset) {
    return Ms >= (Before + Offset - 2) * 1000 && Ms <= (After + Offset + 2) * 1000;
  };
  return Matches(Flow.Protocol, protocol, std::to_string(Row.Protocol)) &&
         Matches(Flow.SourceIp, address, Row.SourceIp) &&
         Matches(Flow.DestIp, address, Row.DestIp) &&
         Matches(Flow.SourcePort, number, std::to_string(Row.SourcePort)) &&
         Matches(Flow.DestPort, number, std::to_string(Row.DestPort)) &&
         FitsBytes(Flow, Row.Bytes) && FitsPackets(Flow, Row.Packets, Row.Bytes) &&
         near(Row.StartMs, Flow.FlowFrom) && near(Row.EndMs, Flow.FlowTo) &&
         Row.EndMs - Row.StartMs == 1000 * std::int64_t{Flow.FlowTo - Flow.FlowFrom};
}

// Pairs each flow with one row it fits (Fits[flow][row]), every row used once; the row of each
// flow, or an empty vector when no such pairing exists.
std::vector<std::size_t> PairFlowsWithRows(const std::vector<std::vector<bool>>& Fits) {
  const std::size_t n = Fits.size();
  std::vector<std::size_t> flowOfRow(n, n);
  std::function<bool(std::size_t, std::vector<bool>&)> place = [&](std::size_t flow,
                                                                   std::vector<bool>& tried) {
    for (std::size_t row = 0; row < n; ++row) {
      if (!Fits[flow][row] || tried[row]) continue;
      tried[row] = true;
      if (flowOfRow[row] == n || place(flowOfRow[row], tried)) {
        flowOfRow[row] = flow;
        return true;
      }
    }
    return false;
  };
  for (std::size_t flow = 0; flow < n; ++flow) {
    std::vector<bool> tried(n, false);
    if (!place(flow, tried)) return {};
  }
  std::vector<std::size_t> rowOfFlow(n);
  for (std::size_t row = 0; row < n; ++row) rowOfFlow[flowOfRow[row]] = row;
  return rowOfFlow;
}

TEST(NfacctdCsvTest, ReadsRowsByTitleAndReportsWhatDoesNotParse) {
  const std::string header =
      "SRC_AS,DST_AS,PEER_SRC_IP,IN_IFACE,OUT_IFACE,SRC_IP,DST_IP,SRC_MASK,DST_MASK,SRC_PORT,"
      "DST_PORT,TCP_FLAGS,PROTOCOL,TOS,TIMESTAMP_START,TIMESTAMP_END,TIMESTAMP_EXPORT,"
      "EXPORT_PROTO_SEQNO,EXPORT_PROTO_VERSION,EXPORT_PROTO_SYSID,PACKETS,BYTES,VLAN,"
      "SAMPLING_RATE\n";
  std::vector<std::string> problems;
  const auto rows = ParseNfacctdCsv(
      header +
          "4200000001,64500,127.0.0.1,1,2,10.0.0.1,10.1.0.1,24,16,1024,80,24,tcp,3,"
          "1797389113.123456,1797389117.000000,1797389118.5,42,5,7,0,1000,100,512\n"
          "0,0,127.0.0.1,0,0,::1,::2,0,0,0,32768,0,ipv6-icmp,0,1,2,3,1,10,9,4,5000000000,0,0\n"
          "0,0,127.0.0.1,0,0,10.0.0.3,10.1.0.3,0,0,0,0,0,250,0,1,2,3,2,9,0,1,1,0,0\n"
          "0,0,127.0.0.1,0,0,10.0.0.4,10.1.0.4,0,0,0,0,0,bogus,0,1,2,3,3,9,0,1,1,0,0\n"
          "0,0,127.0.0.1,0,0,10.0.0.5,10.1.0.5,0,0,0,0,0,udp,0,1.x,2,3,4,9,0,1,1,0,0\n"
          "0,0,127.0.0.1,0,0,10.0.0.6\n",
      problems);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(problems.size(), 3u) << Join(problems);

  const TNfacctdRow& tcp = rows[0];
  EXPECT_EQ(tcp.SourceIp, "10.0.0.1");
  EXPECT_EQ(tcp.DestIp, "10.1.0.1");
  EXPECT_EQ(tcp.SourcePort, 1024);
  EXPECT_EQ(tcp.DestPort, 80);
  EXPECT_EQ(tcp.TcpFlags, 24);
  EXPECT_EQ(tcp.Protocol, 6);
  EXPECT_EQ(tcp.Tos, 3);
  EXPECT_EQ(tcp.StartMs, 1797389113123);
  EXPECT_EQ(tcp.EndMs, 1797389117000);
  EXPECT_EQ(tcp.ExportMs, 1797389118500);
  EXPECT_EQ(tcp.Sequence, 42);
  EXPECT_EQ(tcp.ExportVersion, 5);
  EXPECT_EQ(tcp.SystemId, 7);
  EXPECT_EQ(tcp.Packets, 0);
  EXPECT_EQ(tcp.Bytes, 1000);
  EXPECT_EQ(tcp.SourceAs, 4200000001);
  EXPECT_EQ(tcp.DestAs, 64500);
  EXPECT_EQ(tcp.InputInterface, 1);
  EXPECT_EQ(tcp.OutputInterface, 2);
  EXPECT_EQ(tcp.Vlan, 100);
  EXPECT_EQ(tcp.SamplingRate, 512);
  EXPECT_EQ(rows[1].Protocol, 58);
  EXPECT_EQ(rows[1].Bytes, 5000000000);
  EXPECT_EQ(rows[2].Protocol, 250);

  problems.clear();
  EXPECT_TRUE(ParseNfacctdCsv("SRC_IP,DST_IP\n10.0.0.1,10.1.0.1\n", problems).empty());
  EXPECT_FALSE(problems.empty());
}

class NfacctdTest : public ::testing::TestWithParam<TFormatCase> {};

TEST_P(NfacctdTest, StoresEveryRecordOfTheLabSetup) {
  const TFormatCase& format = GetParam();
  const fs::path lab = ExamplesDir() / format.Setup;
  ASSERT_TRUE(fs::exists(lab)) << lab;
  TSetupFlows setup(lab);
  const std::vector<TSimFlow*>& enabled = setup.Enabled;
  ASSERT_GE(enabled.size(), 1u);
  const std::size_t n = enabled.size();
  const auto records = PacketCount * static_cast<std::int64_t>(n);

  TNfacctd nfacctd(format.Collector, 2 * records);
  std::vector<std::string> command = {SendToolPath(),
                                      "--packets",
                                      std::to_string(PacketCount),
                                      "--rate",
                                      "500",
                                      "--collector",
                                      nfacctd.BindAddress(),
                                      "--port",
                                      std::to_string(nfacctd.Port())};
  command.insert(command.end(), format.SendOptions.begin(), format.SendOptions.end());
  command.push_back(lab.string());
  const std::int64_t before = std::time(nullptr);
  const TProcessResult send = RunProcess(command, ProcessTimeout);
  const std::int64_t after = std::time(nullptr);
  ASSERT_EQ(send.ExitCode, 0) << send.Err;
  const auto lines = SplitLines(send.Out);
  ASSERT_FALSE(lines.empty());
  const auto last = ParseStatisticsLine(lines.back());
  ASSERT_TRUE(last) << lines.back();
  EXPECT_EQ(last->PacketsSent, PacketCount);

  const TNfacctdResult stored = nfacctd.Stop();
  EXPECT_TRUE(stored.Problems.empty()) << Join(stored.Problems) << stored.Log;
  EXPECT_EQ(stored.PurgedRows, records) << stored.Log;
  ASSERT_EQ(static_cast<std::int64_t>(stored.Rows.size()), records);

  // The rows come in the order of nfacctd's cache; the sequence number gathers each packet's.
  std::map<std::int64_t, std::vector<const TNfacctdRow*>> packets;
  for (const auto& row : stored.Rows) packets[row.Sequence].push_back(&row);
  ASSERT_EQ(static_cast<std::int64_t>(packets.size()), PacketCount);
  const std::int64_t step = format.SequenceCountsRecords ? static_cast<std::int64_t>(n) : 1;
  std::int64_t previous = packets.begin()->first - step;
  for (const auto& [sequence, rows] : packets) {
    const std::string label = "packet with sequence number " + std::to_string(sequence);
    EXPECT_EQ(sequence, previous + step) << label;
    previous = sequence;
    ASSERT_EQ(rows.size(), n) << label;

    std::vector<std::vector<bool>> fits(n, std::vector<bool>(n));
    for (std::size_t row = 0; row < n; ++row) {
      const TNfacctdRow& r = *rows[row];
      bool fitsSome = false;
      for (std::size_t flow = 0; flow < n; ++flow) {
        fits[flow][row] = FitsTemplate(*enabled[flow], r, before, after);
        fitsSome = fitsSome || fits[flow][row];
      }
      EXPECT_TRUE(fitsSome) << label << ": no flow fits " << Describe(r);
      EXPECT_EQ(r.ExportVersion, format.ExportVersion) << label;
      EXPECT_EQ(r.SystemId, 0) << label;
      EXPECT_EQ(r.TcpFlags, r.Protocol == 6 ? 0x1B : 0) << label << ": TCP flags";
      EXPECT_EQ(r.Tos, 0) << label;
      EXPECT_LE(r.Packets, r.Bytes) << label;
      EXPECT_GE(r.ExportMs, (before - 2) * 1000) << label;
      EXPECT_LE(r.ExportMs, (after + 2) * 1000) << label;
    }
    const auto rowOfFlow = PairFlowsWithRows(fits);
    EXPECT_FALSE(rowOfFlow.empty()) << label << ": the rows do not fit one flow each";

    // A flow whose pattern is none of 0 to 3 carries the bytes of the latest Pattern-0 record
    // before it in the packet.
    std::int64_t carriedBytes = 0;
    for (std::size_t flow = 0; flow < rowOfFlow.size(); ++flow) {
      const TNfacctdRow& r = *rows[rowOfFlow[flow]];
      if (enabled[flow]->Pattern == spRandom) {
        carriedBytes = r.Bytes;
      } else if (enabled[flow]->Pattern > spSpikesMany || enabled[flow]->Pattern < 0) {
        EXPECT_EQ(r.Bytes, carriedBytes)
            << label << ", flow '" << enabled[flow]->Name << "': bytes carried from the record "
            << "before";
      }
    }
    if (::testing::Test::HasFailure()) break;  // one packet's story is enough
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, NfacctdTest, ::testing::ValuesIn(FormatCases),
                         [](const ::testing::TestParamInfo<TFormatCase>& Case) {
                           return std::string(Case.param.Name);
                         });

}  // namespace
}  // namespace vandrel::testing
