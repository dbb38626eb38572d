#include "engine/flowexport.h"
#include "engine/senderrun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/netflow.h"
#include "values/errors.h"
#include "values/randomsource.h"
#include "support/flowsetup.h"
#include "support/lockprobe.h"
#include "support/wire.h"

namespace vandrel {
namespace {

using testing::AddFlow;
using testing::Be16;
using testing::Be32;
using testing::LockIsFree;
using testing::RecordAt;

// n enabled flows whose source port is their index, so that the ports show which flows made
// which records.
void AddIndexedFlows(TSimFlowList& list, int n) {
  for (int i = 0; i < n; ++i) {
    AddFlow(list, "f,1,tcp,10.0.0.1," + std::to_string(i) + ",10.0.0.2,80,-60,0,0,1000");
  }
}

TExportSettings Settings(TExportFormat format, std::size_t maxDatagram = 1400,
                         std::uint32_t templatePackets = 20, std::uint32_t templateSeconds = 30) {
  TExportSettings settings;
  settings.Format = format;
  settings.MaxDatagram = maxDatagram;
  settings.TemplatePackets = templatePackets;
  settings.TemplateSeconds = templateSeconds;
  return settings;
}

std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> datagram) {
  return {datagram.begin(), datagram.end()};
}

std::uint64_t Be64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{Be32(b, at)} << 32 | Be32(b, at + 4);
}

// Element numbers the checks below read; the same in v9 and IPFIX.
enum : std::uint16_t {
  ieBytes = 1,
  iePackets = 2,
  ieProtocol = 4,
  ieTcpFlags = 6,
  ieSourcePort = 7,
  ieSourceAddress = 8,
  ieDestPort = 11,
  ieDestAddress = 12,
  ieIcmpTypeCode = 32,
  ieLastSwitched = 21,
  ieFirstSwitched = 22,
  ieStartMillis = 152,
  ieEndMillis = 153,
};

// One data record as a collector sees it: each element's value, read big-endian.
using TDecodedRecord = std::map<std::uint16_t, std::uint64_t>;

struct TDecodedMessage {
  std::uint16_t Version = 0;
  std::uint16_t CountOrLength = 0;  // v9: records; IPFIX: octets
  std::uint32_t Sequence = 0;
  std::uint32_t Domain = 0;
  int TemplateRecords = 0;
  std::vector<TDecodedRecord> Records;
  // Every data set in order: its template and how many records it holds.
  std::vector<std::pair<std::uint16_t, std::size_t>> DataSets;
};

// A collector of our own for the tests: walks the sets of each message as RFC 3954 and RFC 7011
// describe them, learns the templates it is sent and decodes data records through them. Every
// structural fault it meets is a test failure.
class TTestCollector {
 public:
  TDecodedMessage Decode(std::span<const std::uint8_t> d) {
    TDecodedMessage m;
    if (d.size() < 16) {
      ADD_FAILURE() << "a datagram of " << d.size() << " octets";
      return m;
    }
    m.Version = Be16(d, 0);
    m.CountOrLength = Be16(d, 2);
    const bool v9 = m.Version == 9;
    std::size_t at = 0;
    if (v9) {
      m.Sequence = Be32(d, 12);
      m.Domain = Be32(d, 16);
      at = 20;
    } else {
      EXPECT_EQ(m.Version, 10);
      EXPECT_EQ(m.CountOrLength, d.size()) << "IPFIX message length";
      m.Sequence = Be32(d, 8);
      m.Domain = Be32(d, 12);
      at = 16;
    }
    while (at < d.size()) {
      if (at + 4 > d.size()) {
        ADD_FAILURE() << "a set header cut off at " << at;
        return m;
      }
      const std::uint16_t id = Be16(d, at);
      const std::size_t length = Be16(d, at + 2);
      if (length < 4 || at + length > d.size()) {
        ADD_FAILURE() << "set " << id << " of length " << length << " at " << at;
        return m;
      }
      if (v9) {
        EXPECT_EQ(length % 4, 0u) << "v9 FlowSet " << id << " not padded to 32 bits";
      }
      const std::span<const std::uint8_t> body = d.subspan(at + 4, length - 4);
      if (id == (v9 ? 0 : 2)) {
        ReadTemplates(body, m);
      } else if (id >= 256) {
        ReadData(id, body, v9, m);
      } else {
        ADD_FAILURE() << "unexpected set ID " << id;
      }
      at += length;
    }
    if (v9) {
      EXPECT_EQ(m.CountOrLength, m.TemplateRecords + m.Records.size()) << "v9 count";
    }
    return m;
  }

 private:
  struct TField {
    std::uint16_t Id;
    std::uint16_t Length;
  };

  void ReadTemplates(std::span<const std::uint8_t> body, TDecodedMessage& m) {
    std::size_t at = 0;
    while (body.size() - at >= 4) {
      const std::uint16_t id = Be16(body, at);
      const std::size_t count = Be16(body, at + 2);
      at += 4;
      ASSERT_LE(at + 4 * count, body.size()) << "template " << id << " cut off";
      std::vector<TField> fields;
      for (std::size_t f = 0; f < count; ++f, at += 4) {
        fields.push_back({Be16(body, at), Be16(body, at + 2)});
      }
      FTemplates[id] = fields;
      ++m.TemplateRecords;
    }
    for (; at < body.size(); ++at) EXPECT_EQ(body[at], 0) << "template set padding";
  }

  void ReadData(std::uint16_t id, std::span<const std::uint8_t> body, bool v9,
                TDecodedMessage& m) {
    const auto found = FTemplates.find(id);
    ASSERT_NE(found, FTemplates.end()) << "data set " << id << " before its template";
    std::size_t recordSize = 0;
    for (const TField& f : found->second) recordSize += f.Length;
    const std::size_t records = body.size() / recordSize;
    const std::size_t padding = body.size() % recordSize;
    EXPECT_GE(records, 1u) << "an empty data set";
    m.DataSets.emplace_back(id, records);
    if (v9) {
      EXPECT_LT(padding, 4u) << "v9 data FlowSet padding";
    } else {
      EXPECT_EQ(padding, 0u) << "IPFIX data set padding";
    }
    std::size_t at = 0;
    for (std::size_t r = 0; r < records; ++r) {
      TDecodedRecord record;
      for (const TField& f : found->second) {
        std::uint64_t value = 0;
        for (std::size_t k = 0; k < f.Length; ++k) value = value << 8 | body[at + k];
        record[f.Id] = value;
        at += f.Length;
      }
      m.Records.push_back(record);
    }
    for (; at < body.size(); ++at) EXPECT_EQ(body[at], 0) << "data set padding";
  }

  std::map<std::uint16_t, std::vector<TField>> FTemplates;
};

const char* const ExactFlow = "X,1,300,10.1.2.3,70000,192.168.200.4,9001,-180,-5,0,305419896";
const TTickReading ExactClock{100000, 0x65A0B1C2u, 123456789u};

// An exporter with a seed of its own draws what the process-wide source seeded alike draws, so a
// seeded run of one exporter keeps its records; other exporters' streams differ from it.
TEST(FlowExport, AnExportersOwnSeedDrawsAsTheProcessWideSourceDoes) {
  TSimFlowList list;
  AddFlow(list, ExactFlow);
  AddFlow(list, "Y,1,17,10.0.0.0/8,1-65535,192.168.0.0/16,53,-10,0,0,40-1400");
  for (const TExportFormat format : {efNetFlowV5, efNetFlowV9, efIpfix, efSflow}) {
    const auto bytesOf = [&](std::optional<std::uint64_t> Seed) {
      TExportSettings settings = Settings(format);
      settings.RecordSeed = Seed;
      TFlowExporter exporter(settings);
      std::vector<std::uint8_t> bytes;
      for (int pass = 0; pass < 3; ++pass) {
        exporter.BuildPass(list, ExactClock);
        for (std::size_t i = 0; i < exporter.DatagramCount(); ++i) {
          const auto datagram = exporter.Datagram(i);
          bytes.insert(bytes.end(), datagram.begin(), datagram.end());
        }
      }
      return bytes;
    };
    RandSeed(11);
    const std::vector<std::uint8_t> shared = bytesOf(std::nullopt);
    RandSeed(99);
    EXPECT_EQ(bytesOf(ExporterSeed(11, 0)), shared) << FormatInfo(format).Word;
    EXPECT_NE(bytesOf(ExporterSeed(11, 1)), shared) << FormatInfo(format).Word;
    // Nothing was drawn from the process-wide source meanwhile.
    EXPECT_EQ(ProcessRandomState.Next(), TRandomState::Seeded(99).Next()) << FormatInfo(format).Word;
  }
}

TEST(FlowExport, NetFlowV9ExactBytesOfTheFirstDatagram) {
  TSimFlowList list;
  AddFlow(list, ExactFlow);
  TExportSettings settings = Settings(efNetFlowV9);
  settings.DomainId = 0x0A0B0C0Du;
  TFlowExporter exporter(settings);
  RandSeed(7);
  EXPECT_EQ(exporter.BuildPass(list, ExactClock), 1u);
  ASSERT_EQ(exporter.DatagramCount(), 1u);
  const std::vector<std::uint8_t> expected = {
      // header
      0x00, 0x09, 0x00, 0x02,  // version 9, count: the template record and one data record
      0x00, 0x01, 0x86, 0xA0,  // sysUptime 100000
      0x65, 0xA0, 0xB1, 0xC2,  // unix_secs
      0x00, 0x00, 0x00, 0x00,  // sequence: no packet before
      0x0A, 0x0B, 0x0C, 0x0D,  // source ID
      // template FlowSet
      0x00, 0x00, 0x00, 0x54,  // FlowSet ID 0, length 84
      0x01, 0x00, 0x00, 0x13,  // template 256, 19 fields
      0x00, 0x08, 0x00, 0x04,  // IPV4_SRC_ADDR
      0x00, 0x0C, 0x00, 0x04,  // IPV4_DST_ADDR
      0x00, 0x0F, 0x00, 0x04,  // IPV4_NEXT_HOP
      0x00, 0x0A, 0x00, 0x02,  // INPUT_SNMP
      0x00, 0x0E, 0x00, 0x02,  // OUTPUT_SNMP
      0x00, 0x02, 0x00, 0x04,  // IN_PKTS
      0x00, 0x01, 0x00, 0x04,  // IN_BYTES
      0x00, 0x16, 0x00, 0x04,  // FIRST_SWITCHED
      0x00, 0x15, 0x00, 0x04,  // LAST_SWITCHED
      0x00, 0x07, 0x00, 0x02,  // L4_SRC_PORT
      0x00, 0x0B, 0x00, 0x02,  // L4_DST_PORT
      0x00, 0x20, 0x00, 0x02,  // ICMP_TYPE
      0x00, 0x06, 0x00, 0x01,  // TCP_FLAGS
      0x00, 0x04, 0x00, 0x01,  // PROTOCOL
      0x00, 0x05, 0x00, 0x01,  // SRC_TOS
      0x00, 0x10, 0x00, 0x02,  // SRC_AS
      0x00, 0x11, 0x00, 0x02,  // DST_AS
      0x00, 0x09, 0x00, 0x01,  // SRC_MASK
      0x00, 0x0D, 0x00, 0x01,  // DST_MASK
      // data FlowSet
      0x01, 0x00, 0x00, 0x34,  // template 256, length 52: 4 + 47 + 1 octet of padding
      0x0A, 0x01, 0x02, 0x03,  // 10.1.2.3
      0xC0, 0xA8, 0xC8, 0x04,  // 192.168.200.4
      0x00, 0x00, 0x00, 0x00,  // next hop
      0x00, 0x00, 0x00, 0x00,  // input, output
      0x00, 0x03, 0x1B, 0x5E,  // packets 203614: 203613 of 1500 bytes and one of 396
      0x12, 0x34, 0x56, 0x78,  // bytes 305419896
      0x00, 0x00, 0x00, 0x00,  // first: 0, as 100000 - 180000 falls before the start
      0x00, 0x01, 0x73, 0x18,  // last: 95000
      0x11, 0x70, 0x23, 0x29,  // ports 70000 -> 4464, 9001
      0x00, 0x00,              // ICMP type and code: not an ICMP record
      0x00, 0x2C, 0x00,        // TCP flags (no TCP), protocol 300 -> 44, ToS
      0x00, 0x00, 0x00, 0x00,  // AS numbers
      0x00, 0x00,              // masks
      0x00,                    // padding
  };
  EXPECT_EQ(Bytes(exporter.Datagram(0)), expected);
  EXPECT_EQ(expected.size(), MinDatagramSize(efNetFlowV9));
}

TEST(FlowExport, NetFlowV9ExactBytesOfAnIpv6Record) {
  TSimFlowList list;
  // ICMPv6 echo request (type 128, code 0) from one fixed address to another: nothing to draw.
  AddFlow(list, "Y,1,58,2001:db8::1,0,2001:db8:0:1::2,32768,-180,-5,0,1000");
  TFlowExporter exporter(Settings(efNetFlowV9));
  EXPECT_EQ(exporter.BuildPass(list, ExactClock), 1u);
  ASSERT_EQ(exporter.DatagramCount(), 1u);
  const std::vector<std::uint8_t> expected = {
      // header
      0x00, 0x09, 0x00, 0x03,  // version 9, count: two template records and one data record
      0x00, 0x01, 0x86, 0xA0,  // sysUptime 100000
      0x65, 0xA0, 0xB1, 0xC2,  // unix_secs
      0x00, 0x00, 0x00, 0x00,  // sequence
      0x00, 0x00, 0x00, 0x00,  // source ID
      // template FlowSet: 256 as always, then 257
      0x00, 0x00, 0x00, 0xA4,  // FlowSet ID 0, length 164
      0x01, 0x00, 0x00, 0x13,  // template 256, 19 fields
      0x00, 0x08, 0x00, 0x04, 0x00, 0x0C, 0x00, 0x04, 0x00, 0x0F, 0x00, 0x04,
      0x00, 0x0A, 0x00, 0x02, 0x00, 0x0E, 0x00, 0x02, 0x00, 0x02, 0x00, 0x04,
      0x00, 0x01, 0x00, 0x04, 0x00, 0x16, 0x00, 0x04, 0x00, 0x15, 0x00, 0x04,
      0x00, 0x07, 0x00, 0x02, 0x00, 0x0B, 0x00, 0x02, 0x00, 0x20, 0x00, 0x02,
      0x00, 0x06, 0x00, 0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x05, 0x00, 0x01,
      0x00, 0x10, 0x00, 0x02, 0x00, 0x11, 0x00, 0x02, 0x00, 0x09, 0x00, 0x01,
      0x00, 0x0D, 0x00, 0x01,
      0x01, 0x01, 0x00, 0x13,  // template 257, 19 fields
      0x00, 0x1B, 0x00, 0x10,  // IPV6_SRC_ADDR
      0x00, 0x1C, 0x00, 0x10,  // IPV6_DST_ADDR
      0x00, 0x3E, 0x00, 0x10,  // IPV6_NEXT_HOP
      0x00, 0x0A, 0x00, 0x02,  // INPUT_SNMP
      0x00, 0x0E, 0x00, 0x02,  // OUTPUT_SNMP
      0x00, 0x02, 0x00, 0x04,  // IN_PKTS
      0x00, 0x01, 0x00, 0x04,  // IN_BYTES
      0x00, 0x16, 0x00, 0x04,  // FIRST_SWITCHED
      0x00, 0x15, 0x00, 0x04,  // LAST_SWITCHED
      0x00, 0x07, 0x00, 0x02,  // L4_SRC_PORT
      0x00, 0x0B, 0x00, 0x02,  // L4_DST_PORT
      0x00, 0x20, 0x00, 0x02,  // ICMP_TYPE, for ICMPv6 records in v9
      0x00, 0x06, 0x00, 0x01,  // TCP_FLAGS
      0x00, 0x04, 0x00, 0x01,  // PROTOCOL
      0x00, 0x05, 0x00, 0x01,  // SRC_TOS
      0x00, 0x10, 0x00, 0x02,  // SRC_AS
      0x00, 0x11, 0x00, 0x02,  // DST_AS
      0x00, 0x1D, 0x00, 0x01,  // IPV6_SRC_MASK
      0x00, 0x1E, 0x00, 0x01,  // IPV6_DST_MASK
      // data FlowSet
      0x01, 0x01, 0x00, 0x58,  // template 257, length 88: 4 + 83 + 1 octet of padding
      0x20, 0x01, 0x0D, 0xB8, 0x00, 0x00, 0x00, 0x00,  // 2001:db8::1
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
      0x20, 0x01, 0x0D, 0xB8, 0x00, 0x00, 0x00, 0x01,  // 2001:db8:0:1::2
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // next hop
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,  // input, output
      0x00, 0x00, 0x00, 0x01,  // packets
      0x00, 0x00, 0x03, 0xE8,  // bytes 1000
      0x00, 0x00, 0x00, 0x00,  // first: 0, as 100000 - 180000 falls before the start
      0x00, 0x01, 0x73, 0x18,  // last: 95000
      0x00, 0x00, 0x80, 0x00,  // ports 0, 32768
      0x80, 0x00,              // ICMPv6 type 128, code 0
      0x00, 0x3A, 0x00,        // TCP flags, protocol 58, ToS
      0x00, 0x00, 0x00, 0x00,  // AS numbers
      0x00, 0x00,              // prefix lengths
      0x00,                    // padding
  };
  EXPECT_EQ(Bytes(exporter.Datagram(0)), expected);
  EXPECT_EQ(expected.size(), MinDatagramSize(efNetFlowV9, true));
}

// IPv4 and IPv6 flows in one pass: each run of one kind is one data set, records in list order,
// and the datagrams hold as many records as fit, whatever the mix.
TEST(FlowExport, AMixedPassKeepsListOrderInSetsOfEachKind) {
  TSimFlowList list;
  const char* const kinds = "4466646666444";
  for (int i = 0; kinds[i] != '\0'; ++i) {
    const std::string port = std::to_string(i);
    AddFlow(list, kinds[i] == '4'
                      ? "v4,1,udp,10.0.0.*," + port + ",10.0.0.2,53,-1,0,0,100"
                      : "v6,1,udp,2001:db8::1-ff," + port + ",2001:db8::2,53,-1,0,0,100");
  }
  AddFlow(list, "off,0,udp,10.0.0.1,99,2001:db8::2,53,-1,0,0,100");  // disabled: no record
  for (const TExportFormat format : {efNetFlowV9, efIpfix}) {
    for (const std::size_t max : {MinDatagramSize(format, true), std::size_t{400}, std::size_t{1400}}) {
      const std::string label = ExportFormatName(format) + " max " + std::to_string(max);
      TExportSettings settings = Settings(format, max);
      TFlowExporter exporter(settings);
      EXPECT_EQ(exporter.BuildPass(list, ExactClock), 13u) << label;
      TTestCollector collector;
      std::vector<TDecodedRecord> records;
      for (std::size_t d = 0; d < exporter.DatagramCount(); ++d) {
        const auto datagram = exporter.Datagram(d);
        EXPECT_LE(datagram.size(), max) << label;
        const auto m = collector.Decode(datagram);
        EXPECT_EQ(m.Records.size(), exporter.DatagramRecords(d)) << label;
        records.insert(records.end(), m.Records.begin(), m.Records.end());
        if (d + 1 < exporter.DatagramCount()) {
          // The next record would not have fitted: at most one IPv6 record's set of room left.
          EXPECT_GT(datagram.size() + 4 + (format == efIpfix ? 107u : 83u) + 3u, max) << label;
        }
      }
      ASSERT_EQ(records.size(), 13u) << label;
      for (std::size_t r = 0; r < records.size(); ++r) {
        EXPECT_EQ(records[r].at(ieSourcePort), r) << label;
        EXPECT_EQ(records[r].count(27), kinds[r] == '6' ? 1u : 0u) << label << " record " << r;
        EXPECT_EQ(records[r].count(8), kinds[r] == '4' ? 1u : 0u) << label << " record " << r;
      }
    }
  }
}

TEST(FlowExport, FlowsThatAFormatCannotCarryAreNamedBeforeARun) {
  const std::string mixed = "has an IPv4 and an IPv6 address";
  const std::string v5 = "NetFlow v5 cannot carry: choose NetFlow v9 or IPFIX.";
  const struct {
    std::vector<std::string> Lines;
    TExportFormat Format;
    std::string Named;  // the flow the message names, empty for none
    std::string Says;
  } cases[] = {
      {{"a,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,1", "b,1,udp,2001:db8::1,1,2001:db8::2,2,-1,0,0,1"},
       efNetFlowV9, "", ""},
      {{"a,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,1", "m,1,udp,2001:db8::1,1,10.0.0.2,2,-1,0,0,1",
        "n,1,udp,10.0.0.1,1,2001:db8::/64,2,-1,0,0,1"},
       efIpfix, "m", mixed},
      {{"n,1,udp,10.0.0.1,1,2001:db8::*,2,-1,0,0,1"}, efNetFlowV5, "n", mixed},
      {{"a,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,1", "six,1,udp,::1,1,::2,2,-1,0,0,1"}, efNetFlowV5,
       "six", v5},
      {{"six,1,udp,::1,1,::2,2,-1,0,0,1"}, efNetFlowV9, "", ""},
      // Disabled flows are not looked at; an invalid address is not an IPv6 one.
      {{"m,0,udp,2001:db8::1,1,10.0.0.2,2,-1,0,0,1", "six,0,udp,::1,1,::2,2,-1,0,0,1"},
       efNetFlowV5, "", ""},
      {{"bad,1,udp,10.0.0.300,1,10.0.0.2,2,-1,0,0,1"}, efNetFlowV5, "", ""},
      // v5 holds interfaces and AS numbers in 16 bits.
      {{"w,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,1,,in=65535,sas=65536"}, efNetFlowV5, "w",
       "has sas=65536, which NetFlow v5 cannot carry"},
      {{"w,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,1,,in=65536"}, efNetFlowV9, "", ""},
  };
  for (const auto& c : cases) {
    TSimFlowList list;
    for (const std::string& line : c.Lines) AddFlow(list, line);
    const std::optional<std::string> problem = CheckFlowsForFormat(list, c.Format);
    if (c.Named.empty()) {
      EXPECT_FALSE(problem) << c.Lines.back() << ": " << problem.value_or("");
    } else {
      ASSERT_TRUE(problem) << c.Lines.back();
      EXPECT_NE(problem->find("The flow \"" + c.Named + "\" "), std::string::npos) << *problem;
      EXPECT_NE(problem->find(c.Says), std::string::npos) << *problem;
    }
  }
}

TEST(FlowExport, IpfixExactBytesOfTheFirstDatagram) {
  TSimFlowList list;
  AddFlow(list, ExactFlow);
  TExportSettings settings = Settings(efIpfix);
  settings.DomainId = 0x0A0B0C0Du;
  TFlowExporter exporter(settings);
  RandSeed(7);
  EXPECT_EQ(exporter.BuildPass(list, ExactClock), 1u);
  ASSERT_EQ(exporter.DatagramCount(), 1u);
  const std::vector<std::uint8_t> expected = {
      // header
      0x00, 0x0A, 0x00, 0xAF,  // version 10, length 175
      0x65, 0xA0, 0xB1, 0xC2,  // export time
      0x00, 0x00, 0x00, 0x00,  // sequence: no data record before
      0x0A, 0x0B, 0x0C, 0x0D,  // observation domain ID
      // template set
      0x00, 0x02, 0x00, 0x54,  // set ID 2, length 84
      0x01, 0x00, 0x00, 0x13,  // template 256, 19 fields
      0x00, 0x08, 0x00, 0x04,  // sourceIPv4Address
      0x00, 0x0C, 0x00, 0x04,  // destinationIPv4Address
      0x00, 0x0F, 0x00, 0x04,  // ipNextHopIPv4Address
      0x00, 0x0A, 0x00, 0x04,  // ingressInterface
      0x00, 0x0E, 0x00, 0x04,  // egressInterface
      0x00, 0x02, 0x00, 0x08,  // packetDeltaCount
      0x00, 0x01, 0x00, 0x08,  // octetDeltaCount
      0x00, 0x98, 0x00, 0x08,  // flowStartMilliseconds
      0x00, 0x99, 0x00, 0x08,  // flowEndMilliseconds
      0x00, 0x07, 0x00, 0x02,  // sourceTransportPort
      0x00, 0x0B, 0x00, 0x02,  // destinationTransportPort
      0x00, 0x20, 0x00, 0x02,  // icmpTypeCodeIPv4
      0x00, 0x06, 0x00, 0x01,  // tcpControlBits, reduced to 1 octet
      0x00, 0x04, 0x00, 0x01,  // protocolIdentifier
      0x00, 0x05, 0x00, 0x01,  // ipClassOfService
      0x00, 0x10, 0x00, 0x04,  // bgpSourceAsNumber
      0x00, 0x11, 0x00, 0x04,  // bgpDestinationAsNumber
      0x00, 0x09, 0x00, 0x01,  // sourceIPv4PrefixLength
      0x00, 0x0D, 0x00, 0x01,  // destinationIPv4PrefixLength
      // data set
      0x01, 0x00, 0x00, 0x4B,  // template 256, length 75: 4 + 71, no padding
      0x0A, 0x01, 0x02, 0x03,  // 10.1.2.3
      0xC0, 0xA8, 0xC8, 0x04,  // 192.168.200.4
      0x00, 0x00, 0x00, 0x00,  // next hop
      0x00, 0x00, 0x00, 0x00,  // ingress interface
      0x00, 0x00, 0x00, 0x00,  // egress interface
      0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x1B, 0x5E,  // packets 203614, as in v9
      0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78,  // bytes 305419896
      0x00, 0x00, 0x01, 0x8C, 0xFB, 0xB3, 0x9F, 0x2B,  // start: 1705030082123 - 180000 ms
      0x00, 0x00, 0x01, 0x8C, 0xFB, 0xB6, 0x4A, 0xC3,  // end: 1705030082123 - 5000 ms
      0x11, 0x70, 0x23, 0x29,  // ports 70000 -> 4464, 9001
      0x00, 0x00,              // ICMP type and code: not an ICMP record
      0x00, 0x2C, 0x00,        // TCP flags (no TCP), protocol 300 -> 44, ToS
      0x00, 0x00, 0x00, 0x00,  // source AS
      0x00, 0x00, 0x00, 0x00,  // destination AS
      0x00, 0x00,              // prefix lengths
  };
  EXPECT_EQ(Bytes(exporter.Datagram(0)), expected);
  EXPECT_EQ(expected.size(), MinDatagramSize(efIpfix));
}

TEST(FlowExport, NetFlowV5IsTheAssembledPacketWithTheRecordsBeforeAsSequence) {
  TSimFlowList list;
  for (int i = 0; i < 5; ++i) AddFlow(list, "a,1,tcp,10.0.*.*,1-60000,10.1.2.3,80,-60,0,0,1-9999");
  AddFlow(list, "off,0,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,0,1");
  TFlowExporter exporter(Settings(efNetFlowV5));
  for (std::uint32_t pass = 0; pass < 3; ++pass) {
    RandSeed(pass);
    std::vector<std::uint8_t> expected;
    AssembleNetFlowV5Packet(list, 5 * pass, ExactClock, expected);
    RandSeed(pass);
    EXPECT_EQ(exporter.BuildPass(list, ExactClock), 5u);
    ASSERT_EQ(exporter.DatagramCount(), 1u);
    EXPECT_EQ(Bytes(exporter.Datagram(0)), expected) << "pass " << pass;
  }
}

// Every record exactly once, in list order, over as many datagrams as the size asks for; every
// datagram within the size and complete; the sequences continuing from pass to pass.
TEST(FlowExport, APassSplitsOverDatagramsOfTheGivenSize) {
  struct {
    TExportFormat format;
    std::size_t maxDatagram;
    int flows;
  } cases[] = {
      {efNetFlowV9, 156, 7},     // the smallest: 1 record beside the templates, 2 without
      {efNetFlowV9, 167, 9},     // 3 records without templates would need 168 with padding
      {efNetFlowV9, 168, 9},
      {efNetFlowV9, 300, 40},
      {efNetFlowV9, 1400, 95},   // 27 records beside the templates, 29 without
      {efNetFlowV9, 65507, 1500},
      {efIpfix, 175, 7},
      {efIpfix, 245, 9},         // one octet short of a second record beside the templates
      {efIpfix, 246, 9},
      {efIpfix, 1400, 95},       // 18 records beside the templates, 19 without
      {efIpfix, 65507, 1000},
      {efNetFlowV9, 1400, 0},    // no enabled flow: the templates alone
      {efIpfix, 1400, 0},
  };
  for (const auto& c : cases) {
    const std::string label = ExportFormatName(c.format) + " at " +
                              std::to_string(c.maxDatagram) + " with " + std::to_string(c.flows);
    TSimFlowList list;
    AddIndexedFlows(list, c.flows);
    TFlowExporter exporter(Settings(c.format, c.maxDatagram, 2, 0));
    TTestCollector collector;
    std::uint32_t packets = 0;
    std::uint32_t records = 0;
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(exporter.BuildPass(list, ExactClock), static_cast<std::uint32_t>(c.flows))
          << label;
      ASSERT_GE(exporter.DatagramCount(), 1u) << label;
      int nextPort = 0;
      for (std::size_t i = 0; i < exporter.DatagramCount(); ++i) {
        const auto d = exporter.Datagram(i);
        const std::string at = label + ", pass " + std::to_string(pass) + ", datagram " +
                               std::to_string(i);
        EXPECT_LE(d.size(), c.maxDatagram) << at;
        const TDecodedMessage m = collector.Decode(d);
        EXPECT_EQ(m.Sequence, c.format == efNetFlowV9 ? packets : records) << at;
        const bool templates = packets % 2 == 0 || c.flows == 0;
        EXPECT_EQ(m.TemplateRecords, templates ? 1 : 0) << at << ": every 2nd datagram";
        EXPECT_TRUE(!m.Records.empty() || c.flows == 0) << at << ": a datagram without records";
        for (const TDecodedRecord& r : m.Records) {
          EXPECT_EQ(r.at(ieSourcePort), static_cast<std::uint64_t>(nextPort++)) << at;
        }
        ++packets;
        records += static_cast<std::uint32_t>(m.Records.size());
        // A datagram other than the last holds all the records that fit.
        if (i + 1 < exporter.DatagramCount()) {
          const bool v9 = c.format == efNetFlowV9;
          const std::size_t dataSet = 4 + (m.Records.size() + 1) * (v9 ? 47 : 71);
          const std::size_t oneMore =
              (v9 ? 20 : 16) + (templates ? 84 : 0) + (v9 ? (dataSet + 3) / 4 * 4 : dataSet);
          EXPECT_GT(oneMore, c.maxDatagram) << at << ": room for another record";
        }
      }
      EXPECT_EQ(nextPort, c.flows) << label << ", pass " << pass;
    }
  }
}

// The packing shape: the data sets of each datagram, their records, and the headers' counts and
// sequence numbers over two passes (the templates only in the run's first datagram).
TEST(FlowExport, ThePackingShapeClosesSetsAfterNRecordsAndDatagramsAfterMSets) {
  using TShape = std::vector<std::vector<std::size_t>>;  // records per data set, per datagram
  struct {
    const char* label;
    TExportFormat format;
    std::size_t maxDatagram;
    std::uint32_t recordsPerSet, setsPerMessage;
    const char* kinds;  // a flow per letter: 4 IPv4, 6 IPv6
    TShape expected;    // the first pass's; the second holds the same records
  } cases[] = {
      {"a firewall's 8 x 1", efNetFlowV9, 1400, 1, 8, "44444444444444444444",
       {{1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1}}},
      {"a firewall's 8 x 1", efIpfix, 1400, 1, 8, "44444444444444444444",
       {{1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1}}},
      {"5 x 2", efNetFlowV9, 1400, 5, 2, "44444444444444444444444", {{5, 5}, {5, 5}, {3}}},
      // 1,300 octets beside the templates: five sets of 3 (217 each), then one of 2 that fills
      // the datagram; without them six sets of 3 and one of 1.
      {"3 a set, no set limit", efIpfix, 1400, 3, 0, "4444444444444444444444444444444444444444",
       {{3, 3, 3, 3, 3, 2}, {3, 3, 3, 3, 3, 3, 1}, {3, 1}}},
      // Sets close at each change of kind, and the datagram after 3 of them.
      {"3 sets of alternating kinds", efNetFlowV9, 1400, 0, 3, "4646464",
       {{1, 1, 1}, {1, 1, 1}, {1}}},
      {"2 a set of alternating runs", efIpfix, 1400, 2, 0, "4446666644",
       {{2, 1, 2, 2, 1, 2}}},
      // The smallest datagram: one set beside the templates, two without.
      {"8 x 1 in the smallest datagram", efNetFlowV9, 156, 1, 8, "44444", {{1}, {1, 1}, {1, 1}}},
      // Limits beyond what fits leave the fill-up as it is: 27 records beside the templates.
      {"limits beyond what fits", efNetFlowV9, 1400, 100, 100, "4444444444444444444444444444444",
       {{27}, {4}}},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.label) + " in " + ExportFormatName(c.format);
    TSimFlowList list;
    for (int i = 0; c.kinds[i] != '\0'; ++i) {
      const std::string port = std::to_string(i);
      AddFlow(list, c.kinds[i] == '4'
                        ? "v4,1,udp,10.0.0.1," + port + ",10.0.0.2,53,-1,0,0,100"
                        : "v6,1,udp,2001:db8::1," + port + ",2001:db8::2,53,-1,0,0,100");
    }
    const std::size_t flows = std::string(c.kinds).size();
    TExportSettings settings = Settings(c.format, c.maxDatagram, 0, 0);
    settings.RecordsPerSet = c.recordsPerSet;
    settings.SetsPerMessage = c.setsPerMessage;
    TFlowExporter exporter(settings);
    TTestCollector collector;
    std::uint32_t datagrams = 0;
    std::uint32_t records = 0;
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(exporter.BuildPass(list, ExactClock), flows) << label;
      TShape shape;
      std::size_t nextPort = 0;
      for (std::size_t d = 0; d < exporter.DatagramCount(); ++d) {
        const std::string at = label + ", pass " + std::to_string(pass) + ", datagram " +
                               std::to_string(d);
        const auto datagram = exporter.Datagram(d);
        EXPECT_LE(datagram.size(), c.maxDatagram) << at;
        const TDecodedMessage m = collector.Decode(datagram);  // checks v9's count, IPFIX's length
        EXPECT_EQ(m.Sequence, c.format == efNetFlowV9 ? datagrams : records) << at;
        EXPECT_EQ(exporter.DatagramSequence(d), m.Sequence) << at;
        EXPECT_EQ(m.Records.size(), exporter.DatagramRecords(d)) << at;
        std::vector<std::size_t> sets;
        std::size_t r = 0;
        for (const auto& [id, count] : m.DataSets) {
          sets.push_back(count);
          for (std::size_t k = 0; k < count; ++k, ++r) {
            const bool ipv6 = c.kinds[nextPort] == '6';
            EXPECT_EQ(id, ipv6 ? 257 : 256) << at << ", record " << r;
            EXPECT_EQ(m.Records[r].at(ieSourcePort), nextPort++) << at;
          }
        }
        shape.push_back(sets);
        ++datagrams;
        records += static_cast<std::uint32_t>(m.Records.size());
      }
      EXPECT_EQ(nextPort, flows) << label << ", pass " << pass;
      if (pass == 0) {
        EXPECT_EQ(shape, c.expected) << label;
      }
    }
  }
}

// A shape that changes nothing sends what the fill-up sends, byte for byte.
TEST(FlowExport, AShapeBeyondWhatFitsSendsTheSameBytes) {
  for (const TExportFormat format : {efNetFlowV9, efIpfix}) {
    TSimFlowList list;
    AddIndexedFlows(list, 95);
    TExportSettings shaped = Settings(format);
    shaped.RecordsPerSet = 1000;
    shaped.SetsPerMessage = 1;
    TFlowExporter plain(Settings(format));
    TFlowExporter packed(shaped);
    for (int pass = 0; pass < 3; ++pass) {
      plain.BuildPass(list, ExactClock);
      packed.BuildPass(list, ExactClock);
      ASSERT_EQ(packed.DatagramCount(), plain.DatagramCount()) << ExportFormatName(format);
      for (std::size_t d = 0; d < plain.DatagramCount(); ++d) {
        EXPECT_EQ(Bytes(packed.Datagram(d)), Bytes(plain.Datagram(d)))
            << ExportFormatName(format) << ", pass " << pass << ", datagram " << d;
      }
    }
  }
}

TEST(FlowExport, MaxDatagramsCutsAPassAndTheSequencesGoOnWithoutAGap) {
  for (const TExportFormat format : {efNetFlowV9, efIpfix}) {
    TSimFlowList list;
    AddIndexedFlows(list, 10);
    TFlowExporter exporter(Settings(format, MinDatagramSize(format), 0, 0));
    TTestCollector collector;
    // With the templates one record fits, without them two.
    EXPECT_EQ(exporter.BuildPass(list, ExactClock, 2), 3u) << ExportFormatName(format);
    EXPECT_EQ(exporter.DatagramCount(), 2u);
    collector.Decode(exporter.Datagram(0));
    collector.Decode(exporter.Datagram(1));
    EXPECT_EQ(exporter.BuildPass(list, ExactClock, 0), 0u);
    EXPECT_EQ(exporter.DatagramCount(), 0u);
    EXPECT_EQ(exporter.BuildPass(list, ExactClock, 1), 2u);
    ASSERT_EQ(exporter.DatagramCount(), 1u);
    const TDecodedMessage m = collector.Decode(exporter.Datagram(0));
    EXPECT_EQ(m.Sequence, format == efNetFlowV9 ? 2u : 3u) << ExportFormatName(format);
    ASSERT_EQ(m.Records.size(), 2u);
    EXPECT_EQ(m.Records[0].at(ieSourcePort), 0u) << "a new pass starts at the first flow";
  }
}

// Which datagrams carry the templates, pass by pass on a fake clock, one datagram per pass.
TEST(FlowExport, TemplatesInTheFirstDatagramThenEveryNDatagramsOrSSeconds) {
  struct {
    const char* label;
    std::uint32_t packets, seconds;
    std::vector<std::uint32_t> ticks;  // the clock of each pass
    std::string expected;              // 'T' for a datagram with templates, '.' without
  } cases[] = {
      {"every 3", 3, 0, std::vector<std::uint32_t>(8, 5000), "T..T..T."},
      {"every 1", 1, 0, std::vector<std::uint32_t>(3, 5000), "TTT"},
      {"never again", 0, 0, {0, 100000000, 200000000, 300000000}, "T..."},
      {"every 30 s", 0, 30, {1000, 11000, 30999, 31000, 32000, 61000, 200000}, "T..T.TT"},
      {"whichever first", 3, 30, {0, 29000, 30000, 31000, 32000, 33000, 34000}, "T.T..T."},
      {"across the wrap", 0, 30, {0xFFFFF000u, 0x00006000u, 0x0000A000u}, "T.T"},
      {"a clock going back", 0, 30, {50000, 40000}, "TT"},  // seen as a wrap: 2^32 - 10 s later
  };
  for (const auto& c : cases) {
    TSimFlowList list;
    AddIndexedFlows(list, 1);
    TFlowExporter exporter(Settings(efNetFlowV9, 1400, c.packets, c.seconds));
    std::string got;
    for (const std::uint32_t ticks : c.ticks) {
      exporter.BuildPass(list, TTickReading{ticks, 0, 0});
      got += Be16(exporter.Datagram(0), 20) == 0 ? 'T' : '.';  // the template FlowSet's ID is 0
    }
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

// One exporter of several: its own ID and uptime in every header and record; a restart brings
// uptime and sequence back to zero and the templates back into the next datagram.
TEST(FlowExport, AnExportersIdAndUptimeAndARestart) {
  struct {
    TExportFormat Format;
    std::size_t IdAt, UptimeAt, SequenceAt;  // header offsets; UptimeAt 0: no uptime (IPFIX)
    std::size_t FirstSetAt;
  } cases[] = {
      {efNetFlowV5, 20, 4, 16, 0},
      {efNetFlowV9, 16, 4, 12, 20},
      {efIpfix, 12, 0, 8, 16},
  };
  for (const auto& c : cases) {
    const std::string label = ExportFormatName(c.Format);
    TSimFlowList list;
    AddIndexedFlows(list, 2);
    TExportSettings settings = Settings(c.Format);
    settings.DomainId = 0x102;  // v5 carries its low 8 bits
    settings.UptimeOffset = 3000;
    TFlowExporter exporter(settings);
    exporter.BuildPass(list, ExactClock);
    exporter.BuildPass(list, ExactClock);
    std::span<const std::uint8_t> d = exporter.Datagram(0);
    if (c.Format == efNetFlowV5) {
      EXPECT_EQ(d[20], 0) << label << ": engine type";
      EXPECT_EQ(d[21], 0x02) << label << ": engine ID";
      EXPECT_EQ(Be32(d, RecordAt(0) + testing::rfLast), 103000u) << label;
    } else {
      EXPECT_EQ(Be32(d, c.IdAt), 0x102u) << label;
    }
    if (c.UptimeAt != 0) {
      EXPECT_EQ(Be32(d, c.UptimeAt), 103000u) << label;
    }
    EXPECT_EQ(Be32(d, c.SequenceAt), exporter.DatagramSequence(0)) << label;
    EXPECT_NE(exporter.DatagramSequence(0), 0u) << label << ": the second pass";
    if (c.FirstSetAt != 0) {
      EXPECT_GE(Be16(d, c.FirstSetAt), 256) << label << ": no templates";
    }

    // Rebooted 500 ms after ExactClock's tick count; the next pass comes 250 ms later.
    exporter.Restart(ExactClock.Ticks + 500);
    exporter.BuildPass(list, TTickReading{ExactClock.Ticks + 750, ExactClock.UnixSecs, 0});
    d = exporter.Datagram(0);
    EXPECT_EQ(exporter.DatagramSequence(0), 0u) << label;
    EXPECT_EQ(Be32(d, c.SequenceAt), 0u) << label;
    if (c.UptimeAt != 0) {
      EXPECT_EQ(Be32(d, c.UptimeAt), 250u) << label;
    }
    if (c.FirstSetAt != 0) {
      EXPECT_LT(Be16(d, c.FirstSetAt), 256) << label << ": templates";
    }
    EXPECT_EQ(exporter.TemplatesWithheld(), 0u) << label;
  }
}

// Late templates: the first datagram with data after a start goes without them, the next one
// brings them.
TEST(FlowExport, LateTemplatesFollowTheFirstData) {
  for (const TExportFormat format : {efNetFlowV9, efIpfix}) {
    const std::string label = ExportFormatName(format);
    const std::size_t firstSet = format == efIpfix ? 16 : 20;
    TSimFlowList list;
    AddIndexedFlows(list, 2);
    TExportSettings settings = Settings(format);
    settings.TemplatesLate = true;
    TFlowExporter exporter(settings);
    std::string got;
    const auto pass = [&] {
      exporter.BuildPass(list, ExactClock);
      got += Be16(exporter.Datagram(0), firstSet) < 256 ? 'T' : '.';
    };
    pass();
    pass();
    pass();
    exporter.Restart(ExactClock.Ticks);
    pass();
    pass();
    EXPECT_EQ(got, ".T..T") << label;
    EXPECT_EQ(exporter.TemplatesWithheld(), 2u) << label;
  }
}

// The counts of each record as its datagram holds them, with the flow it comes from, in every
// format and over split datagrams.
TEST(FlowExport, RecordCountsNameTheFlowAndReadTheDatagram) {
  for (const TExportFormat format : {efNetFlowV5, efNetFlowV9, efIpfix}) {
    const std::string label = ExportFormatName(format);
    TSimFlowList list;
    AddFlow(list, "a,1,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,0,3000");
    AddFlow(list, "off,0,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,0,1");
    // v5 carries no IPv6.
    AddFlow(list, std::string("b,") + (format == efNetFlowV5 ? "0" : "1") +
                      ",udp,2001:db8::1,1,2001:db8::2,2,-60,0,0,700");
    AddFlow(list, "c,1,udp,10.0.0.1,1,10.0.0.2,2,-60,0,0,1600");
    // v9 and IPFIX: one record a datagram beside the templates.
    const std::size_t size = format == efNetFlowV5 ? 1400 : MinDatagramSize(format, true);
    TExportSettings settings = Settings(format, size, 1);
    settings.NoteRecords = true;
    TFlowExporter exporter(settings);
    exporter.BuildPass(list, ExactClock);
    std::vector<TRecordCounts> counts;
    for (std::size_t i = 0; i < exporter.DatagramCount(); ++i) {
      exporter.DatagramRecordCounts(i, counts);
    }
    std::vector<std::tuple<int, std::uint64_t, std::uint64_t>> got;
    for (const auto& r : counts) got.emplace_back(r.Flow, r.Packets, r.Bytes);
    std::vector<std::tuple<int, std::uint64_t, std::uint64_t>> expected = {{0, 2, 3000}};
    if (format != efNetFlowV5) expected.emplace_back(2, 1, 700);
    expected.emplace_back(3, 2, 1600);
    EXPECT_EQ(got, expected) << label;
  }
}

TEST(FlowExport, TemplatesEveryNDatagramsWithinOnePassAndWithoutFlows) {
  TSimFlowList list;
  AddIndexedFlows(list, 30);
  // Datagrams of 3 records beside the templates and 4 without.
  TFlowExporter exporter(Settings(efIpfix, 16 + 84 + 4 + 3 * 71, 2, 0));
  TTestCollector collector;
  exporter.BuildPass(list, ExactClock);
  std::string got;
  for (std::size_t i = 0; i < exporter.DatagramCount(); ++i) {
    const TDecodedMessage m = collector.Decode(exporter.Datagram(i));
    got += (m.TemplateRecords == 1 ? "T" : ".") + std::to_string(m.Records.size()) + " ";
  }
  EXPECT_EQ(got, "T3 .4 T3 .4 T3 .4 T3 .4 T2 ");

  // A pass without enabled flows sends the templates though they are not due, and that counts.
  {
    TFlowListGuard lock(list.Lock);
    for (int i = 0; i < 30; ++i) list.FlowAt(i).Enabled = false;
  }
  EXPECT_EQ(exporter.BuildPass(list, ExactClock), 0u);
  ASSERT_EQ(exporter.DatagramCount(), 1u);
  const TDecodedMessage empty = collector.Decode(exporter.Datagram(0));
  EXPECT_EQ(empty.TemplateRecords, 1);
  EXPECT_TRUE(empty.Records.empty());
  EXPECT_EQ(exporter.Datagram(0).size(), 16u + 84u);
  {
    TFlowListGuard lock(list.Lock);
    list.FlowAt(0).Enabled = true;
  }
  exporter.BuildPass(list, ExactClock);
  EXPECT_EQ(collector.Decode(exporter.Datagram(0)).TemplateRecords, 0)
      << "the empty pass's templates count";
}

// Flows of every pattern, with and without Packets, TCP and not: the draws of a whole record.
void AddMixedFlows(TSimFlowList& list) {
  AddFlow(list, "a,1,6-17,10.1-200.*.*,1000-60000,172.16.*.1-250,1-65535,-60,0,0,1-2000000000");
  AddFlow(list, "b,0,1-200,10.*.*.*,1-60000,10.*.*.*,1-60000,-60,0,0,1-2000000000");
  AddFlow(list, "c,1,0-255,*.*.*.*,0-65535,*.*.*.*,0-65535,-7200,-3600,1,1-2000000000");
  AddFlow(list, "d,1,1-100,1.2.3.0-255,5-9000,4.5.6.*,7-8000,-60,5,0,40-1500,1-40");
  AddFlow(list, "p,1,icmp,10.9.0.1,0,10.9.0.2,768-2048,-10,0,0,84");  // type and code 3.0-8.0
  for (int i = 0; i < 20; ++i) {
    AddFlow(list, "e,1,tcp,192.168.*.*,1024-65535,10.0.0.80,80,-1,0," + std::to_string(i % 5) +
                      ",40-150000" + (i % 2 == 0 ? "" : ",3-90"));
  }
}

// The same seed gives the same flows in every format: addresses, ports, protocol, bytes of every
// pattern, packets, TCP flags and times, with the sizes that other patterns carry over from
// earlier records, across datagrams too.
TEST(FlowExport, TheSameSeedDrawsTheSameRecordsInEveryFormat) {
  TSimFlowList list;
  AddMixedFlows(list);
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(7);
  TTickReading clock{1000, 1700000000u, 999999999u};
  clock.Steady = start + std::chrono::seconds(100);  // the sinus a third into its period
  const std::uint64_t wallMs = 1700000000999u;

  RandSeed(99);
  std::vector<std::uint8_t> v5;
  const std::uint32_t n = AssembleNetFlowV5Packet(list, 0, clock, v5, TPatternRun{start, 300});
  const std::uint64_t afterV5 = RandomBelow(UINT64_MAX);
  ASSERT_EQ(n, 24u);

  for (const TExportFormat format : {efNetFlowV9, efIpfix}) {
    RandSeed(99);
    TFlowExporter exporter(Settings(format, 400), start);  // several datagrams
    EXPECT_EQ(exporter.BuildPass(list, clock), n);
    EXPECT_EQ(RandomBelow(UINT64_MAX), afterV5) << "another number of draws";
    EXPECT_GT(exporter.DatagramCount(), 1u);
    TTestCollector collector;
    std::vector<TDecodedRecord> records;
    for (std::size_t i = 0; i < exporter.DatagramCount(); ++i) {
      const auto m = collector.Decode(exporter.Datagram(i));
      records.insert(records.end(), m.Records.begin(), m.Records.end());
    }
    ASSERT_EQ(records.size(), n);
    std::size_t r = 0;
    for (int i = 0; i < list.Count(); ++i) {
      const TSimFlow& flow = std::as_const(list).Flows(i);
      if (!flow.Enabled) continue;
      const std::string label = ExportFormatName(format) + " record " + std::to_string(r);
      const std::size_t at = testing::RecordAt(r);
      const TDecodedRecord& got = records[r++];
      EXPECT_EQ(got.at(ieSourceAddress), Be32(v5, at + testing::rfSrcAddr)) << label;
      EXPECT_EQ(got.at(ieDestAddress), Be32(v5, at + testing::rfDstAddr)) << label;
      EXPECT_EQ(got.at(ieSourcePort), Be16(v5, at + testing::rfSrcPort)) << label;
      EXPECT_EQ(got.at(ieDestPort), Be16(v5, at + testing::rfDstPort)) << label;
      EXPECT_EQ(got.at(ieProtocol), v5[at + testing::rfProt]) << label;
      EXPECT_EQ(got.at(ieIcmpTypeCode),
                v5[at + testing::rfProt] == 1 ? Be16(v5, at + testing::rfDstPort) : 0u)
          << label;
      EXPECT_EQ(got.at(ieBytes), Be32(v5, at + testing::rfDOctets)) << label;
      EXPECT_EQ(got.at(iePackets), Be32(v5, at + testing::rfDPkts)) << label;
      EXPECT_EQ(got.at(ieTcpFlags), v5[at + testing::rfTcpFlags]) << label;
      if (format == efNetFlowV9) {
        EXPECT_EQ(got.at(ieFirstSwitched), Be32(v5, at + testing::rfFirst)) << label;
        EXPECT_EQ(got.at(ieLastSwitched), Be32(v5, at + testing::rfLast)) << label;
      } else {
        EXPECT_EQ(got.at(ieStartMillis), wallMs + 1000 * std::int64_t{flow.FlowFrom}) << label;
        EXPECT_EQ(got.at(ieEndMillis), wallMs + 1000 * std::int64_t{flow.FlowTo}) << label;
      }
    }
  }
}

// Two runs with the same seed send the same records, whatever their clocks say, as long as they
// stand at the same time of their run: only the times differ.
TEST(FlowExport, TheSameSeedGivesTheSameRecordsInAnotherRun) {
  TSimFlowList list;
  AddMixedFlows(list);
  const auto first = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto second = first + std::chrono::hours(5);
  TTickReading firstClock{1000, 1700000000u, 5u};
  firstClock.Steady = first + std::chrono::seconds(42);
  TTickReading secondClock{0xFFFFF000u, 1800000000u, 123456789u};
  secondClock.Steady = second + std::chrono::seconds(42);

  for (const TExportFormat format : {efNetFlowV5, efNetFlowV9, efIpfix}) {
    // Each record of two passes, the second on the state the first left, without its times.
    const auto records = [&](std::chrono::steady_clock::time_point start,
                             const TTickReading& clock) {
      RandSeed(31);
      TFlowExporter exporter(Settings(format), start);
      TTestCollector collector;
      std::vector<std::vector<std::uint8_t>> found;
      for (int pass = 0; pass < 2; ++pass) {
        exporter.BuildPass(list, clock);
        for (std::size_t i = 0; i < exporter.DatagramCount(); ++i) {
          const auto d = exporter.Datagram(i);
          if (format == efNetFlowV5) {
            for (std::size_t r = 0; r < Be16(d, 2); ++r) {
              std::vector<std::uint8_t> record = Bytes(d.subspan(testing::RecordAt(r), 48));
              std::fill_n(record.begin() + testing::rfFirst, 8, std::uint8_t{0});
              found.push_back(record);
            }
            continue;
          }
          for (TDecodedRecord record : collector.Decode(d).Records) {
            for (const std::uint16_t time :
                 {ieFirstSwitched, ieLastSwitched, ieStartMillis, ieEndMillis}) {
              record.erase(time);
            }
            std::vector<std::uint8_t> values;
            for (const auto& [id, value] : record) {
              for (int k = 0; k < 8; ++k) {
                values.push_back(static_cast<std::uint8_t>(value >> 8 * k));
              }
            }
            found.push_back(values);
          }
        }
      }
      return found;
    };
    const auto once = records(first, firstClock);
    EXPECT_EQ(once.size(), 48u) << ExportFormatName(format);
    EXPECT_EQ(records(second, secondClock), once) << ExportFormatName(format);
  }
}

TEST(FlowExport, IpfixTimesWrapIn64Bits) {
  TSimFlowList list;
  TSimFlow& flow = AddFlow(list, "f,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,1");
  flow.FlowFrom = INT32_MIN;  // 68 years before a clock of 1970 plus 10 s
  flow.FlowTo = INT32_MAX;
  TFlowExporter exporter(Settings(efIpfix));
  exporter.BuildPass(list, TTickReading{0, 10, 500000000});
  const auto d = exporter.Datagram(0);
  const std::size_t record = 16 + 84 + 4;
  EXPECT_EQ(Be64(d, record + 36), 10500u - 2147483648000u);  // modulo 2^64
  EXPECT_EQ(Be64(d, record + 44), 10500u + 2147483647000u);
}

TEST(FlowExport, DatagramSizesAndFormatsOutsideTheirRangeAreRefused) {
  EXPECT_EQ(MinDatagramSize(efNetFlowV5), 72u);
  EXPECT_EQ(MinDatagramSize(efNetFlowV9), 156u);  // 20 + 84 + 4 + 47 + 1 padding
  EXPECT_EQ(MinDatagramSize(efIpfix), 175u);      // 16 + 84 + 4 + 71
  // IPFIX may fill a message's 16-bit length (over TCP); v9 stays within a UDP datagram.
  for (const auto& [format, max] : {std::pair{efNetFlowV9, MaxUdpPayload},
                                   std::pair{efIpfix, MaxStreamMessage}}) {
    const std::size_t min = MinDatagramSize(format);
    EXPECT_THROW(TFlowExporter(Settings(format, min - 1)), Exception);
    EXPECT_THROW(TFlowExporter(Settings(format, max + 1)), Exception);
    EXPECT_NO_THROW(TFlowExporter(Settings(format, min)));
    EXPECT_NO_THROW(TFlowExporter(Settings(format, max)));
  }
  // v9 goes in one UDP datagram; an IPFIX message (as an IPFIX file holds it) as far as its
  // length field reaches.
  EXPECT_THROW(TFlowExporter(Settings(efNetFlowV9, MaxUdpPayload + 1)), Exception);
  EXPECT_NO_THROW(TFlowExporter(Settings(efIpfix, 65535)));
  EXPECT_THROW(TFlowExporter(Settings(efIpfix, 65536)), Exception);
  EXPECT_NO_THROW(TFlowExporter(Settings(efNetFlowV5, 0))) << "v5 has no datagram size";
  EXPECT_THROW(TFlowExporter(Settings(static_cast<TExportFormat>(8))), Exception);
}

TEST(FlowExport, ThePatternPeriodIsAPositiveNumberOfSeconds) {
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(2);
  for (const TExportFormat format : {efNetFlowV5, efNetFlowV9, efIpfix}) {
    for (const double period : {0.0, -300.0, std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity()}) {
      TExportSettings settings = Settings(format);
      settings.PatternPeriod = period;
      EXPECT_THROW(TFlowExporter(settings, start), Exception) << period;
    }
    TExportSettings settings = Settings(format);
    EXPECT_EQ(settings.PatternPeriod, 300.0);
    settings.PatternPeriod = 0.5;
    const TFlowExporter exporter(settings, start);
    EXPECT_EQ(exporter.Patterns().Period, 0.5);
    EXPECT_EQ(exporter.Patterns().Start, start);
  }
  // Without a start, the run starts when the exporter is made.
  const auto before = std::chrono::steady_clock::now();
  const TFlowExporter exporter(Settings(efIpfix));
  EXPECT_GE(exporter.Patterns().Start, before);
  EXPECT_LE(exporter.Patterns().Start, std::chrono::steady_clock::now());
}

// The period and the run's start reach the records of every format: the sinus at the upper bound
// half a period after the start, at the lower bound a whole period after it.
TEST(FlowExport, TheSinusFollowsTheRunsStartAndPeriod) {
  TSimFlowList list;
  AddFlow(list, "s,1,udp,10.0.0.1,1,10.0.0.2,2,-60,0,1,100-90000");
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(3);
  for (const TExportFormat format : {efNetFlowV5, efNetFlowV9, efIpfix}) {
    TExportSettings settings = Settings(format);
    settings.PatternPeriod = 20;
    TFlowExporter exporter(settings, start);
    TTestCollector collector;
    const std::pair<int, std::uint64_t> passes[] = {{0, 100}, {10, 90000}, {20, 100}, {30, 90000}};
    for (const auto& [seconds, bytes] : passes) {
      TTickReading clock = ExactClock;
      clock.Steady = start + std::chrono::seconds(seconds);
      exporter.BuildPass(list, clock);
      const auto d = exporter.Datagram(0);
      const std::uint64_t got = format == efNetFlowV5
                                    ? Be32(d, testing::RecordAt(0) + testing::rfDOctets)
                                    : collector.Decode(d).Records.at(0).at(ieBytes);
      EXPECT_EQ(got, bytes) << ExportFormatName(format) << " at " << seconds << " s";
    }
  }
}

TEST(FlowExport, ReadsTheClockUnderTheLockAndLeavesItFree) {
  TSimFlowList list;
  AddIndexedFlows(list, 3);
  for (const TExportFormat format : {efNetFlowV5, efNetFlowV9, efIpfix}) {
    TFlowExporter exporter(Settings(format));
    bool lockedWhileReading = false;
    exporter.BuildPass(list, [&] {
      lockedWhileReading = !LockIsFree(list.Lock);
      return ExactClock;
    });
    EXPECT_TRUE(lockedWhileReading) << ExportFormatName(format);
    EXPECT_TRUE(LockIsFree(list.Lock)) << ExportFormatName(format);
  }
}

TEST(FlowExport, AFailureLeavesNoDatagramAndTheRunAsItWas) {
  TSimFlowList list;
  AddIndexedFlows(list, 3);
  for (const TExportFormat format : {efNetFlowV9, efIpfix}) {
    TFlowExporter exporter(Settings(format));
    exporter.BuildPass(list, ExactClock);
    EXPECT_THROW(exporter.BuildPass(list, []() -> TTickReading { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(exporter.DatagramCount(), 0u);
    EXPECT_TRUE(LockIsFree(list.Lock));
    // A clock reader that enables a flow breaks its contract: the build notices.
    {
      TFlowListGuard lock(list.Lock);
      list.FlowAt(2).Enabled = false;
    }
    EXPECT_THROW(exporter.BuildPass(list,
                                    [&] {
                                      TFlowListGuard again(list.Lock);  // held already: re-entrant
                                      list.FlowAt(2).Enabled = true;
                                      return ExactClock;
                                    }),
                 Exception);
    EXPECT_EQ(exporter.DatagramCount(), 0u);
    exporter.BuildPass(list, ExactClock);
    const auto d = exporter.Datagram(0);
    const std::string label = ExportFormatName(format);
    if (format == efNetFlowV9) {
      EXPECT_EQ(Be32(d, 12), 1u) << label << ": one packet before";
      EXPECT_NE(Be16(d, 20), 0) << label << ": no templates, as in the second datagram";
    } else {
      EXPECT_EQ(Be32(d, 8), 3u) << label << ": three records before";
      EXPECT_NE(Be16(d, 16), 2) << label << ": no templates, as in the second datagram";
    }
  }
}

// An exporter keeps what it works out from the flows (the counts, each flow's ranges) from one
// pass to the next: every change made under the list's Lock, of a value, a flag, the membership
// or the whole list, shows in the next pass, and so does another list given to the same exporter.
TEST(FlowExport, ThePassesFollowEveryChangeOfTheFlowList) {
  // Each record's source address, destination port and bytes, in order.
  using TSeen = std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>>;
  // v9 through one collector for the run, which learns the templates once.
  const auto seen = [](const TFlowExporter& exporter, TTestCollector& collector) {
    TSeen records;
    const auto d = exporter.Datagram(0);
    if (exporter.Settings().Format == efNetFlowV5) {
      for (std::size_t i = 0; i < exporter.DatagramRecords(0); ++i) {
        const std::size_t at = RecordAt(i);
        records.emplace_back(Be32(d, at + testing::rfSrcAddr), Be16(d, at + testing::rfDstPort),
                             Be32(d, at + testing::rfDOctets));
      }
      return records;
    }
    for (const TDecodedRecord& r : collector.Decode(d).Records) {
      records.emplace_back(r.at(ieSourceAddress), r.at(ieDestPort), r.at(ieBytes));
    }
    return records;
  };
  // Each edit as the window makes it, under the list's Lock.
  using TEdit = void (*)(TSimFlowList&);
  const struct {
    const char* What;
    TEdit Edit;
    TSeen Expected;
  } steps[] = {
      {"as loaded", [](TSimFlowList&) {}, {{0x0A000001, 80, 100}, {0x0A000003, 81, 200}}},
      {"a port",
       [](TSimFlowList& l) {
         TFlowListGuard lock(l.Lock);
         l.FlowAt(0).DestPort.SetText("443");
       },
       {{0x0A000001, 443, 100}, {0x0A000003, 81, 200}}},
      {"an address",
       [](TSimFlowList& l) {
         TFlowListGuard lock(l.Lock);
         l.FlowAt(1).SourceIp.SetText("10.0.9.7-7");
       },
       {{0x0A000001, 443, 100}, {0x0A000907, 81, 200}}},
      {"a size",
       [](TSimFlowList& l) {
         TFlowListGuard lock(l.Lock);
         l.FlowAt(0).Size.SetText("5000");
       },
       {{0x0A000001, 443, 5000}, {0x0A000907, 81, 200}}},
      {"a flow off",
       [](TSimFlowList& l) {
         TFlowListGuard lock(l.Lock);
         l.FlowAt(1).Enabled = false;
       },
       {{0x0A000001, 443, 5000}}},
      {"a flow added",
       [](TSimFlowList& l) { AddFlow(l, "c,1,udp,10.0.0.5,1,10.0.0.6,82,-1,0,0,300"); },
       {{0x0A000001, 443, 5000}, {0x0A000005, 82, 300}}},
      {"the list loaded",
       [](TSimFlowList& l) {
         TFlowListGuard lock(l.Lock);
         l.LoadFromText("d,1,udp,10.0.0.8,1,10.0.0.9,83,-1,0,0,400");
       },
       {{0x0A000008, 83, 400}}},
  };
  // The exporter's own generator (the list held shared) and the process-wide one (held whole).
  for (const auto& [format, seeded] : {std::pair{efNetFlowV5, true}, std::pair{efNetFlowV9, true},
                                       std::pair{efNetFlowV9, false}}) {
    TSimFlowList list;
    AddFlow(list, "a,1,udp,10.0.0.1,1000,10.0.0.2,80,-1,0,0,100");
    AddFlow(list, "b,1,udp,10.0.0.3,1000,10.0.0.4,81,-1,0,0,200");
    TSimFlowList other;
    AddFlow(other, "o,1,udp,10.0.0.99,1,10.0.0.98,99,-1,0,0,999");
    TExportSettings settings = Settings(format);
    if (seeded) settings.RecordSeed = 1;
    TFlowExporter exporter(settings);
    TTestCollector collector;
    for (const auto& step : steps) {
      const std::string label =
          ExportFormatName(format) + (seeded ? " seeded, " : ", ") + step.What;
      step.Edit(list);  // the pass before it was over this list
      exporter.BuildPass(list, ExactClock);
      EXPECT_EQ(seen(exporter, collector), step.Expected) << label;
      exporter.BuildPass(other, ExactClock);
      EXPECT_EQ(seen(exporter, collector), (TSeen{{0x0A000063, 99, 999}}))
          << label << ", another list";
      exporter.BuildPass(list, ExactClock);
      EXPECT_EQ(seen(exporter, collector), step.Expected) << label << ", again";
    }
  }
}

// More fields that templates 256 and 257 have slots for fill them there: the template set stays
// 256 alone; v5's record carries the same.
TEST(FlowExport, MoreFieldsThatTheFirstTemplatesCarryFillThem) {
  const std::string line =
      "b,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,in=3,out=65535,tos=184,smask=24,dmask=16,"
      "nexthop=10.0.0.254,sas=64512,das=65001";
  for (const TExportFormat format : {efNetFlowV9, efIpfix}) {
    TSimFlowList list;
    AddFlow(list, line);
    TFlowExporter exporter(Settings(format));
    ASSERT_EQ(exporter.BuildPass(list, ExactClock), 1u);
    TTestCollector collector;
    const TDecodedMessage m = collector.Decode(exporter.Datagram(0));
    EXPECT_EQ(m.TemplateRecords, 1) << format;
    EXPECT_EQ(exporter.Datagram(0).size(), MinDatagramSize(format)) << format;
    ASSERT_EQ(m.Records.size(), 1u);
    const TDecodedRecord& r = m.Records[0];
    EXPECT_EQ(r.at(10), 3u);
    EXPECT_EQ(r.at(14), 65535u);
    EXPECT_EQ(r.at(5), 184u);
    EXPECT_EQ(r.at(9), 24u);
    EXPECT_EQ(r.at(13), 16u);
    EXPECT_EQ(r.at(15), 0x0A0000FEu);
    EXPECT_EQ(r.at(16), 64512u);
    EXPECT_EQ(r.at(17), 65001u);
  }
  TSimFlowList list;
  AddFlow(list, line);
  TFlowExporter v5(Settings(efNetFlowV5));
  ASSERT_EQ(v5.BuildPass(list, ExactClock), 1u);
  const std::span<const std::uint8_t> d = v5.Datagram(0);
  const std::size_t at = RecordAt(0);
  EXPECT_EQ(testing::Dotted(d, at + 8), "10.0.0.254");
  EXPECT_EQ(Be16(d, at + 12), 3u);
  EXPECT_EQ(Be16(d, at + 14), 65535u);
  EXPECT_EQ(d[at + 39], 184u);
  EXPECT_EQ(Be16(d, at + 40), 64512u);
  EXPECT_EQ(Be16(d, at + 42), 65001u);
  EXPECT_EQ(d[at + 44], 24u);
  EXPECT_EQ(d[at + 45], 16u);
}

// Fields 256 and 257 lack take templates of their own from 260, one per layout, announced with
// 256 and 257; their records keep list order in sets of their own.
TEST(FlowExport, OtherMoreFieldsTakeTemplatesOfTheirOwn) {
  const std::vector<std::string> lines = {
      "plain,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100",
      "vlan,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,vlan=100,postvlan=200,in=7",
      "nat,1,tcp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,nat=1,xsrc=198.51.100.7,xdst=203.0.113.9,"
      "xsport=40000,xdport=443,fwevent=1",
      "vlan2,1,udp,10.0.0.3,1,10.0.0.4,2,-1,0,0,100,,vlan=101,postvlan=1",
      "mpls,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,mpls=16001:5:1,direction=out,app=3:80,"
      "bgpnexthop=192.0.2.1",
      "six,1,udp,2001:db8::1,1,2001:db8::2,2,-1,0,0,100,,bgpnexthop=2001:db8::fe,vlan=3",
      "wide,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,sas=4200000000,in=70000",
  };
  for (const TExportFormat format : {efNetFlowV9, efIpfix}) {
    TSimFlowList list;
    for (const std::string& line : lines) AddFlow(list, line);
    TFlowExporter exporter(Settings(format));
    ASSERT_EQ(exporter.BuildPass(list, ExactClock), 7u);
    ASSERT_EQ(exporter.DatagramCount(), 1u);
    const std::span<const std::uint8_t> d = exporter.Datagram(0);
    TTestCollector collector;
    const TDecodedMessage m = collector.Decode(d);
    // 256, 257, then one of their own for vlan (vlan2 shares it), nat, mpls, six, and in v9
    // wide (IPFIX carries its numbers in 256).
    const bool v9 = format == efNetFlowV9;
    EXPECT_EQ(m.TemplateRecords, v9 ? 7 : 6) << format;
    ASSERT_EQ(m.Records.size(), 7u);
    EXPECT_EQ(m.Records[0].count(58), 0u);
    EXPECT_EQ(m.Records[1].at(58), 100u);
    EXPECT_EQ(m.Records[1].at(59), 200u);
    EXPECT_EQ(m.Records[1].at(10), 7u);
    EXPECT_EQ(m.Records[2].at(230), 1u);
    EXPECT_EQ(m.Records[2].at(225), 0xC6336407u);
    EXPECT_EQ(m.Records[2].at(226), 0xCB007109u);
    EXPECT_EQ(m.Records[2].at(227), 40000u);
    EXPECT_EQ(m.Records[2].at(228), 443u);
    EXPECT_EQ(m.Records[2].at(233), 1u);
    EXPECT_EQ(m.Records[2].at(4), 6u);
    EXPECT_EQ(m.Records[3].at(58), 101u);
    EXPECT_EQ(m.Records[3].at(8), 0x0A000003u);
    EXPECT_EQ(m.Records[4].at(70), 16001u << 4 | 5u << 1 | 1u);
    EXPECT_EQ(m.Records[4].at(61), 1u);
    EXPECT_EQ(m.Records[4].at(95), 3u << 24 | 80u);
    EXPECT_EQ(m.Records[4].at(18), 0xC0000201u);
    EXPECT_EQ(m.Records[5].at(58), 3u);
    EXPECT_EQ(m.Records[5].count(63), 1u);
    EXPECT_EQ(m.Records[6].at(16), 4200000000u);
    EXPECT_EQ(m.Records[6].at(10), 70000u);
    // The sets in wire order: the templates, then data sets of 256, 260, 261, 260, 262, 263 and
    // (v9) 264 or 256.
    std::vector<std::uint16_t> sets;
    for (std::size_t at = v9 ? 20 : 16; at < d.size(); at += Be16(d, at + 2)) {
      sets.push_back(Be16(d, at));
    }
    const std::vector<std::uint16_t> expected = {
        static_cast<std::uint16_t>(v9 ? 0 : 2), 256, 260, 261, 260, 262, 263,
        static_cast<std::uint16_t>(v9 ? 264 : 256)};
    EXPECT_EQ(sets, expected) << format;

    // The next pass (templates not due) sends the same sets without the template set; a flow of
    // a new layout sends the templates at once, the new one after the others.
    ASSERT_EQ(exporter.BuildPass(list, ExactClock), 7u);
    EXPECT_EQ(collector.Decode(exporter.Datagram(0)).TemplateRecords, 0);
    {
      TFlowListGuard lock(list.Lock);
      list.Flows(0).SetMoreFields({"direction=in"});
    }
    ASSERT_EQ(exporter.BuildPass(list, ExactClock), 7u);
    const TDecodedMessage again = collector.Decode(exporter.Datagram(0));
    EXPECT_EQ(again.TemplateRecords, v9 ? 8 : 7) << format;
    EXPECT_EQ(again.Records[0].at(61), 0u);
    EXPECT_EQ(Be16(exporter.Datagram(0), (v9 ? 20 : 16) + Be16(exporter.Datagram(0), v9 ? 22 : 18)),
              v9 ? 265 : 264);
  }
}

// The exporter's next hop (its nexthop fact) is the next hop of the records of the flows of its
// family that give none of their own, in v5, v9 and IPFIX; a flow's nexthop= wins, and a flow of
// the other family keeps 0.
TEST(FlowExport, TheExportersNextHopFillsRecordsWithoutOne) {
  for (const TExportFormat format : {efNetFlowV5, efNetFlowV9, efIpfix}) {
    TSimFlowList list;
    AddFlow(list, "plain,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100");
    AddFlow(list, "own,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,nexthop=10.0.0.254");
    AddFlow(list, "vlan,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,vlan=5");
    if (format != efNetFlowV5) AddFlow(list, "six,1,udp,2001:db8::1,1,2001:db8::2,2,-1,0,0,100");
    TExportSettings settings = Settings(format);
    settings.Options.NextHop = "192.0.2.1";
    TFlowExporter exporter(settings);
    exporter.BuildPass(list, ExactClock);
    const std::span<const std::uint8_t> d = exporter.Datagram(0);
    std::vector<std::uint64_t> hops;
    if (format == efNetFlowV5) {
      for (std::size_t r = 0; r < 3; ++r) hops.push_back(Be32(d, 24 + 48 * r + 8));
    } else {
      TTestCollector collector;
      for (const TDecodedRecord& record : collector.Decode(d).Records) {
        hops.push_back(record.count(15) ? record.at(15) : record.at(62));
      }
    }
    std::vector<std::uint64_t> expected = {0xC0000201u, 0x0A0000FEu, 0xC0000201u};
    if (format != efNetFlowV5) expected.push_back(0);
    EXPECT_EQ(hops, expected) << format;
  }
  // An IPv6 fact for the IPv6 flows (the low 64 bits of the address, as the test collector
  // reads a number).
  TSimFlowList list;
  AddFlow(list, "plain,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100");
  AddFlow(list, "six,1,udp,2001:db8::1,1,2001:db8::2,2,-1,0,0,100");
  TExportSettings settings = Settings(efIpfix);
  settings.Options.NextHop = "2001:db8::fe";
  TFlowExporter exporter(settings);
  exporter.BuildPass(list, ExactClock);
  TTestCollector collector;
  const TDecodedMessage m = collector.Decode(exporter.Datagram(0));
  ASSERT_EQ(m.Records.size(), 2u);
  EXPECT_EQ(m.Records[0].at(15), 0u);
  EXPECT_EQ(m.Records[1].at(62), 0xFEu);
}

// An IPv6 flow's NAT profile carries its translated addresses in postNATSourceIPv6Address (281)
// and postNATDestinationIPv6Address (282), 16 octets each, in v9 and IPFIX.
TEST(FlowExport, AnIpv6FlowsPostNatAddressesAreIpv6Elements) {
  for (const TExportFormat format : {efNetFlowV9, efIpfix}) {
    TSimFlowList list;
    AddFlow(list, "nat6,1,udp,2001:db8::1,1,2001:db8::2,2,-1,0,0,100,,nat=1,xsrc=2001:db8::99,"
                  "xdst=2001:db8:1::2,xsport=40000");
    AddFlow(list, "nat4,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,nat=1,xsrc=198.51.100.7");
    TFlowExporter exporter(Settings(format));
    ASSERT_EQ(exporter.BuildPass(list, ExactClock), 2u);
    TTestCollector collector;
    const TDecodedMessage m = collector.Decode(exporter.Datagram(0));
    ASSERT_EQ(m.Records.size(), 2u);
    // The low 64 bits of each address, as the test collector reads a number.
    EXPECT_EQ(m.Records[0].at(281), 0x99u) << format;
    EXPECT_EQ(m.Records[0].at(282), 0x2u) << format;
    EXPECT_EQ(m.Records[0].at(227), 40000u) << format;
    EXPECT_EQ(m.Records[0].count(225), 0u) << format;
    EXPECT_EQ(m.Records[1].at(225), 0xC6336407u) << format;
    EXPECT_EQ(m.Records[1].count(281), 0u) << format;
  }
}

// Enterprise elements in IPFIX: each field specifier with the enterprise bit and the PEN after
// it (RFC 7011 section 3.2), numbers in their octets, fixed strings padded with zeros,
// variable-length strings in the 1-octet length form below 255 and the 3-octet form (255 and
// two octets) from 255 on; a record's octets as long as its values, the message's length exact.
TEST(FlowExport, IpfixEnterpriseElementsCarryTheirPenAndVariableLengths) {
  const std::string text300(300, 'L');
  TSimFlowList list;
  AddFlow(list, "plain,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100");
  AddFlow(list, "vendor,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,e32473.1=u2:7,e32473.2=s:Ab,"
                "e4294967295.32767=s4:xy,e32473.4=s:" + text300 + ",e32473.5=u1:10-12");
  TFlowExporter exporter(Settings(efIpfix));
  ASSERT_EQ(exporter.BuildPass(list, ExactClock), 2u);
  const std::vector<std::uint8_t> d = Bytes(exporter.Datagram(0));
  ASSERT_EQ(Be16(d, 2), d.size());
  // The template set: 256 (19 fields), then 260: 19 fields and 5 enterprise ones.
  ASSERT_EQ(Be16(d, 16), 2);
  const std::size_t own = 16 + 4 + 4 + 19 * 4;
  ASSERT_EQ(Be16(d, own), 260);
  ASSERT_EQ(Be16(d, own + 2), 24);
  const std::size_t specifiers = own + 4 + 19 * 4;
  const std::tuple<std::uint16_t, std::uint16_t, std::uint32_t> expected[] = {
      {0x8001, 2, 32473}, {0x8002, 65535, 32473}, {0xFFFF, 4, 4294967295u},
      {0x8004, 65535, 32473}, {0x8005, 1, 32473}};
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t at = specifiers + 8 * i;
    EXPECT_EQ(std::make_tuple(Be16(d, at), Be16(d, at + 2), Be32(d, at + 4)), expected[i]) << i;
  }
  const std::size_t templateSetEnd = specifiers + 5 * 8;
  EXPECT_EQ(Be16(d, 18), templateSetEnd - 16);
  // The data sets: 256's record, then 260's: 71 octets, then the enterprise values.
  const std::size_t set260 = templateSetEnd + 4 + 71;
  ASSERT_EQ(Be16(d, set260), 260);
  const std::size_t recordSize = 71 + 2 + 3 + 4 + 303 + 1;
  ASSERT_EQ(Be16(d, set260 + 2), 4 + recordSize);
  ASSERT_EQ(d.size(), set260 + 4 + recordSize);
  const std::size_t values = set260 + 4 + 71;
  const std::vector<std::uint8_t> front(d.begin() + static_cast<std::ptrdiff_t>(values),
                                        d.begin() + static_cast<std::ptrdiff_t>(values + 12));
  EXPECT_EQ(front, (std::vector<std::uint8_t>{0, 7, 2, 'A', 'b', 'x', 'y', 0, 0, 255, 1, 44}));
  EXPECT_EQ(std::string(d.begin() + static_cast<std::ptrdiff_t>(values + 12),
                        d.begin() + static_cast<std::ptrdiff_t>(values + 312)),
            text300);
  // The range is drawn for every record, within its bounds, each value in turn.
  std::set<std::uint8_t> drawn;
  for (int pass = 0; pass < 60; ++pass) {
    exporter.BuildPass(list, ExactClock);
    const std::span<const std::uint8_t> next = exporter.Datagram(0);
    drawn.insert(next[next.size() - 1]);
  }
  EXPECT_EQ(drawn, (std::set<std::uint8_t>{10, 11, 12}));
}

// A list of strings is drawn from for every record, from the exporter's own generator: two
// exporters of one seed send the same strings; a variable-length record is as long as its string.
TEST(FlowExport, EnterpriseStringsAreDrawnFromTheExportersGenerator) {
  TSimFlowList list;
  AddFlow(list, "vendor,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,e32473.2=s:a|bb|ccc");
  TExportSettings settings = Settings(efIpfix);
  settings.RecordSeed = 42;
  TFlowExporter one(settings);
  TFlowExporter two(settings);
  std::set<std::string> seen;
  for (int pass = 0; pass < 40; ++pass) {
    one.BuildPass(list, ExactClock);
    two.BuildPass(list, ExactClock);
    const std::span<const std::uint8_t> d = one.Datagram(0);
    EXPECT_EQ(Bytes(d), Bytes(two.Datagram(0))) << pass;
    // The last set holds the one record: 71 octets, the length octet and the string.
    std::size_t at = 16;
    while (at + Be16(d, at + 2) < d.size()) at += Be16(d, at + 2);
    const std::size_t length = d[at + 4 + 71];
    ASSERT_EQ(Be16(d, at + 2), 4 + 71 + 1 + length) << pass;
    seen.emplace(d.begin() + static_cast<std::ptrdiff_t>(at + 4 + 72), d.end());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a", "bb", "ccc"}));
}

// NetFlow v9 has no enterprise numbers: the front ends refuse such a flow (CheckFlowsForFormat),
// and a v9 exporter leaves the elements out. A string the datagram cannot hold is refused before
// a run, naming the size it needs.
TEST(FlowExport, EnterpriseElementsAreRefusedInV9AndMustFitTheDatagram) {
  TSimFlowList list;
  AddFlow(list, "vendor,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,e32473.1=u4:7");
  const auto refusal = CheckFlowsForFormat(list, efNetFlowV9);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("\"vendor\" has the enterprise element e32473.1, which NetFlow v9 "
                          "cannot carry"),
            std::string::npos)
      << *refusal;
  EXPECT_EQ(CheckFlowsForFormat(list, efIpfix), std::nullopt);
  TFlowExporter v9(Settings(efNetFlowV9));
  ASSERT_EQ(v9.BuildPass(list, ExactClock), 1u);
  TTestCollector collector;
  const TDecodedMessage m = collector.Decode(v9.Datagram(0));
  EXPECT_EQ(m.DataSets, (std::vector<std::pair<std::uint16_t, std::size_t>>{{256, 1}}));

  TSimFlowList big;
  AddFlow(big, "big,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,e32473.1=s:" + std::string(2000, 'x'));
  EXPECT_EQ(CheckExportFlows(Settings(efIpfix, 3000), big), std::nullopt);
  const auto tooSmall = CheckExportFlows(Settings(efIpfix), big);
  ASSERT_TRUE(tooSmall);
  // 16 + the template set (4 + 80 + 88) + the set of one record (4 + 71 + 3 + 2000).
  EXPECT_NE(tooSmall->find("The datagram size 1400 is too small for the templates of the flows' "
                           "more fields in IPFIX: at least 2266 bytes"),
            std::string::npos)
      << *tooSmall;
  TFlowExporter exporter(Settings(efIpfix));
  EXPECT_THROW(exporter.BuildPass(big, ExactClock), Exception);
}

// Templates of their own that leave no room for a record in the datagram are refused with a
// message, not sent cut.
TEST(FlowExport, TemplatesOfTheirOwnMustFitTheDatagram) {
  TSimFlowList list;
  AddFlow(list, "v,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,100,,vlan=1");
  TFlowExporter exporter(Settings(efIpfix, MinDatagramSize(efIpfix)));
  try {
    exporter.BuildPass(list, ExactClock);
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("too small for the templates of the flows' more fields"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(exporter.DatagramCount(), 0u);
}

// Exporters that draw from seeds of their own build their passes at the same time on two
// threads: each clock reader, called inside its pass, waits for the other pass to have begun too
// (bounded, so that a pass that waits for the other's end fails instead of hanging). An exporter
// on the process-wide source keeps its pass to itself: no other pass begins inside it.
TEST(FlowExport, SeededExportersBuildTogetherAndTheSharedSourceAlone) {
  TSimFlowList list;
  AddIndexedFlows(list, 3);
  for (const TExportFormat format : {efNetFlowV5, efIpfix, efSflow}) {
    const std::string label = ExportFormatName(format);
    std::promise<void> firstIn, secondIn;
    std::shared_future<void> first = firstIn.get_future().share();
    std::shared_future<void> second = secondIn.get_future().share();
    const auto seededPass = [&](std::uint64_t Seed, std::promise<void>& MineIn,
                                std::shared_future<void> OtherIn) {
      TExportSettings settings = Settings(format);
      settings.RecordSeed = Seed;
      TFlowExporter exporter(settings);
      bool together = false;
      exporter.BuildPass(list, [&] {
        MineIn.set_value();
        together = OtherIn.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        return ExactClock;
      });
      return together;
    };
    auto other = std::async(std::launch::async, seededPass, 2, std::ref(secondIn), first);
    EXPECT_TRUE(seededPass(1, firstIn, second)) << label;
    EXPECT_TRUE(other.get()) << label;

    TFlowExporter shared(Settings(format));
    std::future<bool> seededDone;
    std::atomic<bool> seededBuilt{false};
    std::vector<std::string> events;
    shared.BuildPass(list, [&] {
      events.push_back("shared pass");
      seededDone = std::async(std::launch::async, [&] {
        TExportSettings settings = Settings(format);
        settings.RecordSeed = 3;
        TFlowExporter seeded(settings);
        seeded.BuildPass(list, ExactClock);
        seededBuilt = true;
        return true;
      });
      // Time for the other pass to begin, were it let in.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      events.push_back(seededBuilt ? "seeded pass inside" : "shared pass ends");
      return ExactClock;
    });
    EXPECT_TRUE(seededDone.get()) << label;
    EXPECT_EQ(events, (std::vector<std::string>{"shared pass", "shared pass ends"})) << label;
  }
}

}  // namespace
}  // namespace vandrel
