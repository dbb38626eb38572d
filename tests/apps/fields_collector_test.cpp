// A flow's more fields and its NAT profile (flows/flowfields.h) as vandrel-send sends them, read
// by decoders nobody here wrote: Debian's nfcapd/nfdump and tshark. The datagrams for tshark
// are received on loopback by the test and written into a pcap file; nfcapd receives its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "childprocess.h"
#include "nfacctd.h"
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

// How nfdump 1.7.1 names a natEvent in %nevt (its table of NAT events).
std::string NatEventWord(int Event) {
  switch (Event) {
    case 1: return "ADD";
    case 2: return "DELETE";
    default: return std::to_string(Event);
  }
}

// One flow per source address, so that a decoder's rows are told apart by it.
const std::vector<std::string> FieldFlows = {
    "Plain,1,UDP,10.9.0.1,1000,10.8.0.1,53,-5,0,0,100",
    "Base,1,UDP,10.9.0.2,1000,10.8.0.2,53,-5,0,0,100,,in=3,out=5,tos=184,smask=24,dmask=16,"
    "nexthop=10.255.0.5,sas=64512,das=65001",
    "Core,1,TCP,10.9.0.3,1000,10.8.0.3,443,-5,0,0,200,,in=7,out=9,smask=16,dmask=8,"
    "nexthop=10.255.0.9,bgpnexthop=192.0.2.33,sas=4200000001,das=64500,vlan=100,postvlan=200,"
    "mpls=16001:5:1,direction=out",
    "NAT,1,TCP,192.168.10.4,40000,203.0.113.80,443,-5,0,0,300,,in=2,out=1,nat=1,"
    "xsrc=198.51.100.7,xdst=203.0.113.80,xsport=50001,xdport=8443,fwevent=1",
};

// A setup of Flows in Version, to Port on loopback.
fs::path WriteSetup(const fs::path& File, int Version, std::uint16_t Port,
                    const std::vector<std::string>& Flows) {
  std::string text = "[system]\r\ncollector=127.0.0.1\r\ncollectorport=" + std::to_string(Port) +
                     "\r\nversion=" + std::to_string(Version) + "\r\n\r\n[flows]\r\n";
  for (const std::string& flow : Flows) text += flow + "\r\n";
  WriteBytes(File, text);
  return File;
}

// vandrel-send's datagram of one pass of Setup in Format, written into Pcap.
TProcessResult SendOnePassToPcap(const std::string& Format, const fs::path& Setup,
                                 const fs::path& Pcap) {
  return RunProcess({SendToolPath(), "--format", Format, "--packets", "1", "--output",
                     "pcap:" + Pcap.string(), Setup.string()},
                    ProcessTimeout);
}

// Runs nfcapd on a free loopback port and sends FieldFlows to it for two passes with --format
// Format and a report; answers the capture file and the report.
struct TNfcapdRun {
  std::string File;
  nlohmann::json Report;
};
TNfcapdRun RunNfcapd(const fs::path& Folder, const std::string& Format, int Version) {
  TNfcapdRun run;
  const fs::path capture = Folder / ("nfcapd-" + Format);
  const std::uint16_t port = FreeLoopbackPort();
  const fs::path setup = WriteSetup(Folder / (Format + ".vdx"), Version, port, FieldFlows);
  const fs::path reportFile = Folder / (Format + "-report.json");
  TNfcapd nfcapd("127.0.0.1", port, capture);
  EXPECT_TRUE(nfcapd.Listening()) << nfcapd.Wait(1s).Err;
  const TProcessResult send = RunProcess(
      {SendToolPath(), "--format", Format, "--packets", "2", "--mode", "0", "--speed", "1", "--seed",
       "5", "--report", reportFile.string(), setup.string()},
      ProcessTimeout);
  EXPECT_EQ(send.ExitCode, 0) << send.Err;
  EXPECT_TRUE(nfcapd.Drained());
  const TProcessResult collector = nfcapd.Stop(ProcessTimeout);
  EXPECT_FALSE(collector.TimedOut);
  if (send.ExitCode == 0) run.Report = nlohmann::json::parse(ReadFileBytes(reportFile));
  run.File = nfcapd.File();
  EXPECT_FALSE(run.File.empty()) << "no capture file in " << capture << "\n" << collector.Err;
  return run;
}

// nfdump's rows of File in the format Fields ("%sa|%in|..."), each field trimmed, by source
// address; every flow sends one record a pass, two passes.
std::map<std::string, std::vector<std::string>> Dump(const std::string& File,
                                                     const std::string& Fields) {
  std::map<std::string, std::vector<std::string>> rows;
  if (File.empty()) return rows;
  const TProcessResult dump =
      RunProcess({"nfdump", "-q", "-N", "-r", File, "-o", "fmt:" + Fields}, ProcessTimeout);
  EXPECT_EQ(dump.ExitCode, 0) << dump.Err;
  std::map<std::string, int> seen;
  for (const std::string& line : SplitLines(dump.Out)) {
    if (line.empty()) continue;
    std::vector<std::string> row;
    for (const std::string& part : Split(line, '|')) row.push_back(Trim(part));
    // %mpls prints all ten labels of the stack: the top one is the first.
    if (Fields.ends_with("%mpls")) row.back() = Split(row.back(), ' ').front();
    rows[row.at(0)] = row;
    ++seen[row.at(0)];
  }
  for (const auto& [source, count] : seen) EXPECT_EQ(count, 2) << source << "\n" << dump.Out;
  return rows;
}

// nfdump shows interfaces, AS numbers, masks, next hops, BGP next hop, VLANs, ToS and the MPLS
// label as the setup gives them, in v9 and IPFIX, and the NAT profile as the report shows it.
TEST(FieldsCollectorTest, NfdumpShowsTheSetupsFieldsAndNatProfile) {
  TTempDir dir;
  const std::string fields = "%sa|%in|%out|%sas|%das|%smk|%dmk|%nh|%nhb|%svln|%dvln|%tos|%mpls";
  const std::map<std::string, std::vector<std::string>> expected = {
      {"10.9.0.1", {"10.9.0.1", "0", "0", "0", "0", "0", "0", "0.0.0.0", "0.0.0.0", "0", "0", "0",
                    "0-0-0"}},
      {"10.9.0.2", {"10.9.0.2", "3", "5", "64512", "65001", "24", "16", "10.255.0.5", "0.0.0.0",
                    "0", "0", "184", "0-0-0"}},
      {"10.9.0.3", {"10.9.0.3", "7", "9", "4200000001", "64500", "16", "8", "10.255.0.9",
                    "192.0.2.33", "100", "200", "0", "16001-5-1"}},
  };
  for (const auto& [format, version] : {std::pair<std::string, int>{"v9", 9}, {"ipfix", 10}}) {
    const TNfcapdRun run = RunNfcapd(dir.Path(), format, version);
    const auto rows = Dump(run.File, fields);
    for (const auto& [source, want] : expected) {
      ASSERT_EQ(rows.count(source), 1u) << format << " " << source;
      EXPECT_EQ(rows.at(source), want) << format << " " << source;
    }
    // The NAT profile, as the report's entry of the flow shows it.
    ASSERT_EQ(run.Report["flows"].size(), FieldFlows.size());
    const nlohmann::json& nat = run.Report["flows"][3]["nat"];
    const auto nats = Dump(run.File, "%sa|%nevt|%nsa|%nda|%nsp|%ndp");
    ASSERT_EQ(nats.count("192.168.10.4"), 1u) << format;
    const std::vector<std::string> want = {
        "192.168.10.4", NatEventWord(nat["nat"].get<int>()), nat["xsrc"].get<std::string>(),
        nat["xdst"].get<std::string>(), std::to_string(nat["xsport"].get<int>()),
        std::to_string(nat["xdport"].get<int>())};
    EXPECT_EQ(nats.at("192.168.10.4"), want) << format;
  }
}

// tshark decodes every data record of the templates of their own with the setup's values and
// nothing malformed, in v9 and IPFIX (from vandrel-send's pcap output: nothing is sent).
TEST(FieldsCollectorTest, TsharkDecodesEveryRecordWithTheSetupsValues) {
  TTempDir dir;
  const std::uint16_t port = 9995;  // only named in the pcap's headers
  const fs::path setup = WriteSetup(dir.Path() / "fields.vdx", 9, port, FieldFlows);
  // Each field with its values in the records' order (tshark lists a field's values over the
  // records of a datagram; records without the field add none).
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"_ws.malformed", ""},
      {"cflow.srcaddr", "10.9.0.1;10.9.0.2;10.9.0.3;192.168.10.4"},
      {"cflow.inputint", "0;3;7;2"},
      {"cflow.outputint", "0;5;9;1"},
      {"cflow.srcas", "0;64512;4200000001;0"},
      {"cflow.dstas", "0;65001;64500;0"},
      {"cflow.srcmask", "0;24;16;0"},
      {"cflow.nexthop", "0.0.0.0;10.255.0.5;10.255.0.9;0.0.0.0"},
      {"cflow.bgpnexthop", "192.0.2.33"},
      {"cflow.vlanid", "100"},
      {"cflow.post_vlanid", "200"},
      {"cflow.mpls_label", "16001"},
      {"cflow.direction", "1"},
      {"cflow.nat_event", "1"},
      {"cflow.post_natsource_ipv4_address", "198.51.100.7"},
      {"cflow.post_natdestination_ipv4_address", "203.0.113.80"},
      {"cflow.post_naptsource_transport_port", "50001"},
      {"cflow.post_naptdestination_transport_port", "8443"},
      {"cflow.firewall_event", "1"},
  };
  for (const std::string format : {"v9", "ipfix"}) {
    const fs::path pcap = dir.Path() / (format + ".pcap");
    const TProcessResult sent =
        RunProcess({SendToolPath(), "--format", format, "--packets", "2", "--seed", "3",
                    "--output", "pcap:" + pcap.string(), setup.string()},
                   ProcessTimeout);
    ASSERT_EQ(sent.ExitCode, 0) << sent.Err;
    std::vector<std::string> names;
    for (const auto& field : expected) names.push_back(field.first);
    const TProcessResult read = RunProcess(TsharkFieldsCommand(pcap, port, names), ProcessTimeout);
    ASSERT_EQ(read.ExitCode, 0) << format << "\n" << read.Err;
    const std::vector<std::string> lines = SplitLines(read.Out);
    ASSERT_EQ(lines.size(), 2u) << format << "\n" << read.Out;
    // The first datagram carries the templates and the records; the second, the records alone.
    for (const std::string& line : lines) {
      const std::vector<std::string> values = Split(line, '\t');
      ASSERT_EQ(values.size(), expected.size()) << format << "\n" << line;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(values[i], expected[i].second) << format << " " << expected[i].first;
      }
    }
  }
}

// An IPv6 flow's NAT profile (NAT66): tshark decodes its translated addresses as
// postNATSourceIPv6Address and postNATDestinationIPv6Address, in v9 and IPFIX, nothing malformed.
TEST(FieldsCollectorTest, TsharkDecodesTheIpv6PostNatAddresses) {
  TTempDir dir;
  const std::uint16_t port = 9995;  // only named in the pcap's headers
  const fs::path setup = WriteSetup(
      dir.Path() / "nat66.vdx", 9, port,
      {"NAT66,1,TCP,2001:db8:10::4,40000,2001:db8:80::80,443,-5,0,0,300,,nat=1,"
       "xsrc=2001:db8:ff::7,xdst=2001:db8:80::1:80,xsport=50001,xdport=8443"});
  for (const std::string format : {"v9", "ipfix"}) {
    const fs::path pcap = dir.Path() / (format + "-nat66.pcap");
    const TProcessResult sent = SendOnePassToPcap(format, setup, pcap);
    ASSERT_EQ(sent.ExitCode, 0) << sent.Err;
    const TProcessResult read = RunProcess(
        TsharkFieldsCommand(pcap, port,
                            {"_ws.malformed", "cflow.srcaddrv6",
                             "cflow.post_nat_source_ipv6_address",
                             "cflow.post_nat_destination_ipv6_address",
                             "cflow.post_naptsource_transport_port", "cflow.nat_event"}),
        ProcessTimeout);
    ASSERT_EQ(read.ExitCode, 0) << format << "\n" << read.Err;
    EXPECT_EQ(read.Out, "\t2001:db8:10::4\t2001:db8:ff::7\t2001:db8:80::1:80\t50001\t1\n")
        << format;
  }
}

// The exporter's own address ([exporter] nexthop) is the next hop of the records of flows that
// give none of their own, in v5, v9 and IPFIX, as tshark decodes them; a flow's nexthop= wins.
TEST(FieldsCollectorTest, TsharkShowsTheExportersNextHopInRecordsWithoutOne) {
  TTempDir dir;
  const fs::path setup = dir.Path() / "hop.vdx";
  WriteBytes(setup,
             "[system]\r\ncollector=127.0.0.1\r\ncollectorport=9995\r\nversion=9\r\n\r\n"
             "[exporter]\r\nnexthop=192.0.2.1\r\n\r\n[flows]\r\n"
             "Plain,1,UDP,10.9.0.1,1000,10.8.0.1,53,-5,0,0,100\r\n"
             "Own,1,UDP,10.9.0.2,1000,10.8.0.2,53,-5,0,0,100,,nexthop=10.255.0.5\r\n"
             "Tagged,1,UDP,10.9.0.3,1000,10.8.0.3,53,-5,0,0,100,,vlan=7\r\n");
  for (const std::string format : {"v5", "v9", "ipfix"}) {
    const fs::path pcap = dir.Path() / (format + "-hop.pcap");
    const TProcessResult sent = SendOnePassToPcap(format, setup, pcap);
    ASSERT_EQ(sent.ExitCode, 0) << sent.Err;
    const TProcessResult read = RunProcess(
        TsharkFieldsCommand(pcap, 9995, {"_ws.malformed", "cflow.nexthop"}), ProcessTimeout);
    ASSERT_EQ(read.ExitCode, 0) << format << "\n" << read.Err;
    EXPECT_EQ(read.Out, "\t192.0.2.1;10.255.0.5;192.0.2.1\n") << format;
  }
}

// Fields that cannot be sent are refused before anything is sent, with exit status 2 and a
// message naming the flow and the field.
TEST(FieldsCollectorTest, VandrelSendRefusesFieldsThatCannotBeSent) {
  TTempDir dir;
  TLoopbackReceiver receiver;
  receiver.StartDraining();
  const struct {
    int Version;
    std::string Fields;
    std::string Problem;
  } cases[] = {
      {9, "in=4294967296", "flow 2 \"bad\": the field \"in=4294967296\" is out of range"},
      {10, "vlan=4096", "flow 2 \"bad\": the field \"vlan=4096\" is out of range: a VLAN ID"},
      {10, "mpls=1048576", "the field \"mpls=1048576\" is out of range: an MPLS label"},
      {9, "vlam=5", "the field \"vlam=5\" is unknown"},
      {9, "xsrc=10.0.0", "the field \"xsrc=10.0.0\" is out of range: a post-NAT address"},
      {5, "sas=70000", "The flow \"bad\" has sas=70000, which NetFlow v5 cannot carry"},
      {10, "e0.7=u4:1", "flow 2 \"bad\": the field \"e0.7=u4:1\" cannot be sent: an enterprise "
                        "element's PEN is 1 to 4294967295"},
      {10, "e9.7=s:" + std::string(65536, 'x'), "a string is at most 65535 bytes: one has 65536"},
      {10, "e9.7=u1:256", "the field \"e9.7=u1:256\" cannot be sent: the value 256 does not fit"},
      {10, "e9.7=s2:abc", "the string \"abc\" has 3 bytes, more than the 2 of s2"},
      {10, "e9.7=n4:1", "the field \"e9.7=n4:1\" cannot be sent: the type \"n4\" is unknown"},
      {10, "e9.7=s:" + std::string(1400, 'x'), "The datagram size 1400 is too small for the "
                                               "templates of the flows' more fields in IPFIX"},
      {9, "e9.7=u4:1", "The flow \"bad\" has the enterprise element e9.7, which NetFlow v9 "
                       "cannot carry"},
  };
  for (const auto& c : cases) {
    const fs::path setup = WriteSetup(
        dir.Path() / "bad.vdx", c.Version, receiver.Port(),
        {FieldFlows[0], "bad,1,UDP,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,," + c.Fields});
    const TProcessResult sent =
        RunProcess({SendToolPath(), "--packets", "1", setup.string()}, ProcessTimeout);
    EXPECT_EQ(sent.ExitCode, 2) << c.Fields << "\n" << sent.Err;
    EXPECT_NE(sent.Err.find(c.Problem), std::string::npos) << c.Fields << "\n" << sent.Err;
  }
  EXPECT_TRUE(receiver.Drain().empty());
}

// nfacctd (pmacct) shows interfaces, AS numbers and the VLAN as its primitives in_iface,
// out_iface, src_as, dst_as and vlan, in v9 and IPFIX. nfacctd 1.7.7 takes vlan from the VLAN
// (58) of an ingress flow and from the post VLAN (59) of one whose direction (61) is egress:
// the Core flow (direction=out) shows its postvlan, a flow without a direction its vlan.
TEST(FieldsCollectorTest, NfacctdShowsInterfacesAsNumbersAndVlan) {
  TTempDir dir;
  struct TWant {
    std::int64_t In, Out, SourceAs, DestAs, Vlan;
    bool operator==(const TWant&) const = default;
  };
  const std::map<std::string, TWant> expected = {
      {"10.9.0.1", {0, 0, 0, 0, 0}},
      {"10.9.0.2", {3, 5, 64512, 65001, 0}},
      {"10.9.0.3", {7, 9, 4200000001, 64500, 200}},
      {"192.168.10.4", {2, 1, 0, 0, 0}},
      {"10.9.0.5", {11, 12, 0, 0, 300}},
  };
  std::vector<std::string> flows = FieldFlows;
  flows.push_back("Tagged,1,UDP,10.9.0.5,1000,10.8.0.5,53,-5,0,0,100,,in=11,out=12,vlan=300,"
                  "postvlan=400");
  for (const std::string format : {"v9", "ipfix"}) {
    TNfacctd nfacctd("127.0.0.1", 1000);
    const fs::path setup =
        WriteSetup(dir.Path() / (format + "-pm.vdx"), 9, nfacctd.Port(), flows);
    const TProcessResult sent = RunProcess(
        {SendToolPath(), "--format", format, "--packets", "2", "--seed", "3", setup.string()},
        ProcessTimeout);
    ASSERT_EQ(sent.ExitCode, 0) << sent.Err;
    const TNfacctdResult result = nfacctd.Stop();
    EXPECT_TRUE(result.Problems.empty()) << format << "\n" << result.Log;
    ASSERT_EQ(result.Rows.size(), 2 * flows.size()) << format << "\n" << result.Log;
    for (const TNfacctdRow& row : result.Rows) {
      ASSERT_EQ(expected.count(row.SourceIp), 1u) << row.SourceIp;
      const TWant got{row.InputInterface, row.OutputInterface, row.SourceAs, row.DestAs, row.Vlan};
      EXPECT_EQ(got, expected.at(row.SourceIp)) << format << " " << row.SourceIp;
    }
  }
}

}  // namespace
}  // namespace vandrel::testing
