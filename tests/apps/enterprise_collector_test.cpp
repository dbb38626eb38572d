// Enterprise-specific elements (e<PEN>.<ID>=..., flows/flowfields.h) as vandrel-send sends them in
// IPFIX, read by decoders nobody here wrote: tshark (from a pcap file), libfixbuf's ipfixDump
// (from an IPFIX file) and Debian's nfcapd/nfdump (on loopback). The elements use PEN 32473, the
// number RFC 5612 sets aside for documentation, so that no decoder reads a vendor's meaning
// into them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "childprocess.h"
#include "nfcapd.h"
#include "sendtool.h"
#include "support/files.h"
#include "support/loopbackreceiver.h"
#include "support/tempdir.h"
#include "values/textutil.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto ProcessTimeout = 30s;

// A string of 300 bytes and more, which takes the 3-octet length form.
const std::string LongText = [] {
  std::string text;
  for (int i = 0; text.size() < 320; ++i) text += "/segment-" + std::to_string(i);
  return text;
}();

// One flow of each element kind with one value each, and one drawing from a list.
std::vector<std::string> EnterpriseFlows() {
  return {
      "Plain,1,UDP,10.9.0.1,1000,10.8.0.1,53,-5,0,0,100",
      "Vendor,1,TCP,10.9.0.2,1000,10.8.0.2,443,-5,0,0,200,,in=3,e32473.1=u4:7,"
      "e32473.2=s:Ge-0/0/1,e32473.3=s16:Fixed,e32473.4=s:" + LongText,
      "Listed,1,UDP,10.9.0.3,1000,10.8.0.3,53,-5,0,0,100,,e32473.2=s:alice|bob|carol",
  };
}

fs::path WriteSetup(const fs::path& File, std::uint16_t Port,
                    const std::vector<std::string>& Flows) {
  std::string text = "[system]\r\ncollector=127.0.0.1\r\ncollectorport=" + std::to_string(Port) +
                     "\r\nversion=10\r\n\r\n[flows]\r\n";
  for (const std::string& flow : Flows) text += flow + "\r\n";
  WriteBytes(File, text);
  return File;
}

std::string Hex(const std::string& Text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : Text) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// tshark shows every enterprise element of the template with its PEN, and each value whole: the
// number, the short and the long string with the length of their form, the fixed one padded;
// nothing malformed. The listed strings are drawn among the list's.
TEST(EnterpriseCollectorTest, TsharkShowsThePenAndTheStringsWhole) {
  TTempDir dir;
  const std::uint16_t port = 9995;  // only named in the pcap's headers
  const fs::path setup = WriteSetup(dir.Path() / "vendor.vdx", port, EnterpriseFlows());
  const fs::path pcap = dir.Path() / "vendor.pcap";
  const fs::path report = dir.Path() / "report.json";
  const TProcessResult sent =
      RunProcess({SendToolPath(), "--format", "ipfix", "--packets", "2", "--seed", "3",
                  "--output", "pcap:" + pcap.string(), "--report", report.string(),
                  setup.string()},
                 ProcessTimeout);
  ASSERT_EQ(sent.ExitCode, 0) << sent.Err;
  // The report names each element with its type and values as the line gives them.
  const nlohmann::json fields = nlohmann::json::parse(ReadFileBytes(report))["flows"][2]["fields"];
  EXPECT_EQ(fields, nlohmann::json::parse(R"({"e32473.2": "s:alice|bob|carol"})"));
  const TProcessResult read = RunProcess(
      TsharkFieldsCommand(pcap, port,
                          {"_ws.malformed", "cflow.template_ipfix_field_pen",
                           "cflow.template_ipfix_field_type_enterprise",
                           "cflow.enterprise_private_entry", "cflow.string_len_short",
                           "cflow.string_len_long", "cflow.srcaddr"}),
      ProcessTimeout);
  ASSERT_EQ(read.ExitCode, 0) << read.Err;
  const std::vector<std::string> lines = SplitLines(read.Out);
  ASSERT_EQ(lines.size(), 2u) << read.Out;
  const std::set<std::string> listed = {Hex("alice"), Hex("bob"), Hex("carol")};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> values = Split(lines[i], '\t');
    ASSERT_EQ(values.size(), 7u) << lines[i];
    EXPECT_EQ(values[0], "") << "malformed in datagram " << i;
    // The first datagram carries the templates: 260 with four elements, 261 with one.
    EXPECT_EQ(values[1], i == 0 ? "32473;32473;32473;32473;32473" : "") << i;
    EXPECT_EQ(values[2], i == 0 ? "1;2;3;4;2" : "") << i;
    const std::vector<std::string> entries = Split(values[3], ';');
    ASSERT_EQ(entries.size(), 5u) << values[3];
    EXPECT_EQ(entries[0], "00000007");
    EXPECT_EQ(entries[1], Hex("Ge-0/0/1"));
    EXPECT_EQ(entries[2], Hex(std::string("Fixed") + std::string(11, '\0')));
    EXPECT_EQ(entries[3], Hex(LongText));
    EXPECT_EQ(listed.count(entries[4]), 1u) << entries[4];
    // The short form's length octets: 8, then 255 that opens the long form, then the listed
    // string's; the long form's 16 bits.
    const std::vector<std::string> shorts = Split(values[4], ';');
    ASSERT_EQ(shorts.size(), 3u) << values[4];
    EXPECT_EQ(shorts[0], "8");
    EXPECT_EQ(shorts[1], "255");
    EXPECT_EQ(std::stoul(shorts[2]) * 2, entries[4].size());
    EXPECT_EQ(values[5], std::to_string(LongText.size()));
    EXPECT_EQ(values[6], "10.9.0.1;10.9.0.2;10.9.0.3");
  }
}

// ipfixDump reads the IPFIX file of a run of the vendor profile: the templates name each
// enterprise element by its PEN and ID with its length (65535: variable), and every record's
// strings have the lengths of the setup's.
TEST(EnterpriseCollectorTest, IpfixDumpReadsTheElementsWithTheirLengths) {
  TTempDir dir;
  const fs::path setup = WriteSetup(dir.Path() / "vendor.vdx", 9995, EnterpriseFlows());
  const fs::path file = dir.Path() / "vendor.ipfix";
  const TProcessResult sent =
      RunProcess({SendToolPath(), "--format", "ipfix", "--packets", "2", "--seed", "3",
                  "--output", "ipfix-file:" + file.string(), setup.string()},
                 ProcessTimeout);
  ASSERT_EQ(sent.ExitCode, 0) << sent.Err;
  const TProcessResult dump = RunProcess({"ipfixDump", "--in", file.string()}, ProcessTimeout);
  ASSERT_EQ(dump.ExitCode, 0) << dump.Err;
  EXPECT_EQ(dump.Err, "");
  const std::string& out = dump.Out;
  for (const char* text : {"ent: 32473  id:     1  type: octet     len:     4",
                           "ent: 32473  id:     2  type: octet     len: 65535",
                           "ent: 32473  id:     3  type: octet     len:    16",
                           "ent: 32473  id:     4  type: octet     len: 65535"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out.substr(0, 6000);
  }
  // Each pass's records of Vendor, the listed string beside them.
  std::map<std::string, int> lengths;
  for (const std::string& line : SplitLines(out)) {
    if (line.find("(32473/") == std::string::npos) continue;
    const auto at = line.find("len: ");
    if (at != std::string::npos) ++lengths[line.substr(line.find("(32473/"), 9) + line.substr(at)];
  }
  EXPECT_EQ(lengths["(32473/2)len: 8"], 2);
  EXPECT_EQ(lengths["(32473/3)len: 16"], 2);
  EXPECT_EQ(lengths["(32473/4)len: " + std::to_string(LongText.size())], 2);
  int listed = 0;
  for (const char* length : {"len: 5", "len: 3"}) listed += lengths[std::string("(32473/2)") + length];
  EXPECT_EQ(listed, 2) << out.substr(0, 6000);
  const TProcessResult stats =
      RunProcess({"ipfixDump", "--in", file.string(), "--stats"}, ProcessTimeout);
  ASSERT_EQ(stats.ExitCode, 0) << stats.Err;
  EXPECT_NE(stats.Out.find("2 Messages, 6 Data Records, 3 Template Records"), std::string::npos)
      << stats.Out;
}

// nfcapd skips the enterprise elements it does not know and stores every record of the vendor
// profile (examples/vendor-enterprise.vdx) with its addresses, ports and interfaces, without a
// sequence error: the web and the video flow share a template, so that a record after one with
// variable-length strings is read from where they end.
TEST(EnterpriseCollectorTest, NfcapdStoresTheRecordsOfTheVendorProfile) {
  TTempDir dir;
  const std::uint16_t port = FreeLoopbackPort();
  TNfcapd nfcapd("127.0.0.1", port, dir.Path() / "nfcapd");
  ASSERT_TRUE(nfcapd.Listening()) << nfcapd.Wait(1s).Err;
  const TProcessResult send = RunProcess(
      {SendToolPath(), "--collector", "127.0.0.1", "--port", std::to_string(port), "--packets",
       "2", "--mode", "0", "--speed", "1", "--seed", "5",
       (ExamplesDir() / "vendor-enterprise.vdx").string()},
      ProcessTimeout);
  ASSERT_EQ(send.ExitCode, 0) << send.Err;
  EXPECT_TRUE(nfcapd.Drained());
  const TProcessResult collector = nfcapd.Stop(ProcessTimeout);
  ASSERT_FALSE(collector.TimedOut);
  EXPECT_NE(collector.Err.find("Flows: 8, "), std::string::npos) << collector.Err;
  EXPECT_NE(collector.Err.find("Sequence Errors: 0,"), std::string::npos) << collector.Err;
  const std::string file = nfcapd.File();
  ASSERT_FALSE(file.empty()) << collector.Err;
  const TProcessResult dump =
      RunProcess({"nfdump", "-q", "-N", "-r", file, "-o", "fmt:%da|%dp|%in|%out|%pr"},
                 ProcessTimeout);
  ASSERT_EQ(dump.ExitCode, 0) << dump.Err;
  std::map<std::string, int> rows;
  for (const std::string& line : SplitLines(dump.Out)) {
    if (line.empty()) continue;
    std::string row;
    for (const std::string& part : Split(line, '|')) row += Trim(part) + "|";
    // The web and video flows' destinations are drawn from subnets: keep the subnet.
    for (const std::string subnet : {"198.51.100.", "203.0.113."}) {
      if (row.rfind(subnet, 0) == 0 && row.rfind("203.0.113.80|", 0) != 0) {
        row = subnet + "x" + row.substr(row.find('|'));
      }
    }
    ++rows[row];
  }
  const std::map<std::string, int> expected = {
      {"198.51.100.x|443|2|1|6|", 2},
      {"203.0.113.x|443|2|1|6|", 2},
      {"192.0.2.53|53|2|1|17|", 2},
      {"203.0.113.80|80|2|1|6|", 2},
  };
  EXPECT_EQ(rows, expected) << dump.Out;
}

}  // namespace
}  // namespace vandrel::testing
