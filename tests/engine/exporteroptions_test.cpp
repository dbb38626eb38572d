// The options templates and options data records that announce an exporter's sampler and
// interface table in NetFlow v9 and IPFIX: their bytes, where they go and when.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/flowexport.h"
#include "support/flowsetup.h"
#include "support/wire.h"
#include "values/errors.h"
#include "values/randomsource.h"

namespace vandrel {
namespace {

using testing::AddFlow;
using testing::Be16;
using testing::Be32;

const char* const OneFlow = "f,1,tcp,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000";
const TTickReading Clock{100000, 0x65A0B1C2u, 123456789u};

// The template set of 256 alone: 84 octets in both.
constexpr std::size_t V9OptionsAt = 20 + 84;
constexpr std::size_t IpfixOptionsAt = 16 + 84;

TExportSettings SettingsWith(TExportFormat Format, const TExporterOptions& Options) {
  TExportSettings settings;
  settings.Format = Format;
  settings.DomainId = 0x0A0B0C0Du;
  settings.Options = Options;
  return settings;
}

TExporterOptions Sampler(std::uint32_t Interval, TSamplerFields Fields, std::uint8_t Algorithm) {
  TExporterOptions options;
  options.SamplingInterval = Interval;
  options.Sampler = Fields;
  options.SamplingAlgorithm = Algorithm;
  return options;
}

// The first datagram of a run of one flow.
std::vector<std::uint8_t> FirstDatagram(const TExportSettings& Settings) {
  TSimFlowList list;
  AddFlow(list, OneFlow);
  TFlowExporter exporter(Settings);
  RandSeed(3);
  exporter.BuildPass(list, Clock);
  const auto datagram = exporter.Datagram(0);
  return {datagram.begin(), datagram.end()};
}

std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& Bytes, std::size_t At,
                                std::size_t Size) {
  if (At + Size > Bytes.size()) return {};
  return {Bytes.begin() + static_cast<std::ptrdiff_t>(At),
          Bytes.begin() + static_cast<std::ptrdiff_t>(At + Size)};
}

TEST(ExporterOptions, NetFlowV9SamplerInEachFormExactBytes) {
  const struct {
    const char* Label;
    TExporterOptions Options;
    std::vector<std::uint8_t> Expected;  // the options FlowSets after the template FlowSet
  } cases[] = {
      {"34 alone",
       Sampler(100, TSamplerFields::Interval, 2),
       {0x00, 0x01, 0x00, 0x14,              // options template FlowSet, length 20
        0x01, 0x02, 0x00, 0x04, 0x00, 0x04,  // template 258, scope 4 octets, options 4
        0x00, 0x01, 0x00, 0x04,              // scope System, 4 octets
        0x00, 0x22, 0x00, 0x04,              // SAMPLING_INTERVAL
        0x00, 0x00,                          // padding
        0x01, 0x02, 0x00, 0x0C,              // data of 258, length 12
        0x0A, 0x0B, 0x0C, 0x0D,              // the system: the source ID
        0x00, 0x00, 0x00, 0x64}},            // interval 100
      {"34 and 35",
       Sampler(100, TSamplerFields::IntervalAlgorithm, 2),
       {0x00, 0x01, 0x00, 0x18,              // options template FlowSet, length 24
        0x01, 0x02, 0x00, 0x04, 0x00, 0x08,  // template 258, scope 4 octets, options 8
        0x00, 0x01, 0x00, 0x04,              // scope System
        0x00, 0x22, 0x00, 0x04,  // SAMPLING_INTERVAL
        0x00, 0x23, 0x00, 0x01,  // SAMPLING_ALGORITHM
        0x00, 0x00,              // padding
        0x01, 0x02, 0x00, 0x10,  // data of 258, length 16
        0x0A, 0x0B, 0x0C, 0x0D,  // the system
        0x00, 0x00, 0x00, 0x64,  // interval 100
        0x02,                    // random
        0x00, 0x00, 0x00}},      // padding
      {"sampler table",
       Sampler(4096, TSamplerFields::Table, 1),
       {0x00, 0x01, 0x00, 0x1C,              // options template FlowSet, length 28
        0x01, 0x02, 0x00, 0x04, 0x00, 0x0C,  // template 258, scope 4 octets, options 12
        0x00, 0x01, 0x00, 0x04,              // scope System
        0x00, 0x30, 0x00, 0x02,  // FLOW_SAMPLER_ID
        0x00, 0x31, 0x00, 0x01,  // FLOW_SAMPLER_MODE
        0x00, 0x32, 0x00, 0x04,  // FLOW_SAMPLER_RANDOM_INTERVAL
        0x00, 0x00,              // padding
        0x01, 0x02, 0x00, 0x10,  // data of 258, length 16
        0x0A, 0x0B, 0x0C, 0x0D,  // the system
        0x00, 0x01,              // sampler 1
        0x01,                    // deterministic
        0x00, 0x00, 0x10, 0x00,  // 4096
        0x00}},                  // padding
  };
  for (const auto& c : cases) {
    const TExportSettings settings = SettingsWith(efNetFlowV9, c.Options);
    const std::vector<std::uint8_t> datagram = FirstDatagram(settings);
    EXPECT_EQ(Slice(datagram, V9OptionsAt, c.Expected.size()), c.Expected) << c.Label;
    EXPECT_EQ(OptionsSize(settings), c.Expected.size()) << c.Label;
    // The data FlowSet of 256 follows; the count holds the template, the options template, the
    // options record and the flow record.
    EXPECT_EQ(Be16(datagram, V9OptionsAt + c.Expected.size()), 256) << c.Label;
    EXPECT_EQ(Be16(datagram, 2), 4) << c.Label;
    EXPECT_EQ(datagram.size(), MinDatagramSize(efNetFlowV9) + c.Expected.size()) << c.Label;
  }
}

TEST(ExporterOptions, NetFlowV9InterfaceNamesAreFixedLengthAsTheLongest) {
  TExporterOptions options;
  options.Interfaces = {{1, 0, "eth0", "LAN"}, {258, 0, "ge-0/0/10", ""}};
  const std::vector<std::uint8_t> expected = {
      0x00, 0x01, 0x00, 0x18,              // options template FlowSet, length 24
      0x01, 0x03, 0x00, 0x04, 0x00, 0x08,  // template 259, scope 4 octets, options 8
      0x00, 0x02, 0x00, 0x04,              // scope Interface, 4 octets
      0x00, 0x52, 0x00, 0x09,              // IF_NAME, 9 octets: "ge-0/0/10"
      0x00, 0x53, 0x00, 0x03,              // IF_DESC, 3 octets: "LAN"
      0x00, 0x00,                          // padding
      0x01, 0x03, 0x00, 0x24,              // data of 259, length 36: 4 + 2 x 16
      0x00, 0x00, 0x00, 0x01, 'e', 't', 'h', '0', 0, 0, 0, 0, 0, 'L', 'A', 'N',
      0x00, 0x00, 0x01, 0x02, 'g', 'e', '-', '0', '/', '0', '/', '1', '0', 0, 0, 0};
  const TExportSettings settings = SettingsWith(efNetFlowV9, options);
  const std::vector<std::uint8_t> datagram = FirstDatagram(settings);
  EXPECT_EQ(Slice(datagram, V9OptionsAt, expected.size()), expected);
  EXPECT_EQ(Be16(datagram, 2), 5);  // template, options template, two interfaces, one flow

  // Neither names nor descriptions: fields of one octet, zero.
  options.Interfaces = {{7, 0, "", ""}};
  const std::vector<std::uint8_t> empty = FirstDatagram(SettingsWith(efNetFlowV9, options));
  EXPECT_EQ(Be16(empty, V9OptionsAt + 16), 1);  // IF_NAME's length
  EXPECT_EQ(Be16(empty, V9OptionsAt + 20), 1);  // IF_DESC's length
}

TEST(ExporterOptions, IpfixSamplerAndVariableLengthNamesExactBytes) {
  TExporterOptions options = Sampler(100, TSamplerFields::Table, 2);  // one form in IPFIX
  const std::string longName(300, 'x');
  options.Interfaces = {{5, 0, "Gi0/5", ""}, {6, 0, longName, "Core"}};
  std::vector<std::uint8_t> expected = {
      0x00, 0x03, 0x00, 0x28,              // options template set, length 40
      0x01, 0x02, 0x00, 0x03, 0x00, 0x01,  // template 258, 3 fields, 1 of them scope
      0x00, 0x8F, 0x00, 0x04,              // meteringProcessId
      0x01, 0x31, 0x00, 0x04,              // samplingPacketInterval
      0x01, 0x32, 0x00, 0x04,              // samplingPacketSpace
      0x01, 0x03, 0x00, 0x03, 0x00, 0x01,  // template 259
      0x00, 0x0A, 0x00, 0x04,              // ingressInterface
      0x00, 0x52, 0xFF, 0xFF,              // interfaceName, variable length
      0x00, 0x53, 0xFF, 0xFF,              // interfaceDescription, variable length
      0x01, 0x02, 0x00, 0x10,              // data of 258, length 16
      0x0A, 0x0B, 0x0C, 0x0D,              // the metering process: the domain ID
      0x00, 0x00, 0x00, 0x01,              // one packet sampled
      0x00, 0x00, 0x00, 0x63,              // then 99 not
      0x01, 0x03, 0x01, 0x47,              // data of 259, length 327
      0x00, 0x00, 0x00, 0x05, 0x05, 'G', 'i', '0', '/', '5', 0x00,
      0x00, 0x00, 0x00, 0x06, 0xFF, 0x01, 0x2C};  // 300 octets: 255, then the length in two
  for (const char c : longName) expected.push_back(static_cast<std::uint8_t>(c));
  expected.insert(expected.end(), {0x04, 'C', 'o', 'r', 'e'});
  const TExportSettings settings = SettingsWith(efIpfix, options);
  const std::vector<std::uint8_t> datagram = FirstDatagram(settings);
  EXPECT_EQ(Slice(datagram, IpfixOptionsAt, expected.size()), expected);
  EXPECT_EQ(Be16(datagram, IpfixOptionsAt + expected.size()), 256);
  EXPECT_EQ(Be16(datagram, 2), datagram.size());
  EXPECT_EQ(OptionsSize(settings), expected.size());
}

// The options go out with the templates, on their schedule; an IPFIX sequence number counts
// the options data records as data records.
TEST(ExporterOptions, OptionsFollowTheTemplatesSchedule) {
  TExporterOptions options = Sampler(10, TSamplerFields::Interval, 1);
  options.Interfaces = {{1, 0, "a", "b"}, {2, 0, "c", "d"}};
  for (const TExportFormat format : {efNetFlowV9, efIpfix}) {
    TExportSettings settings = SettingsWith(format, options);
    settings.TemplatePackets = 3;
    TSimFlowList list;
    AddFlow(list, OneFlow);
    TFlowExporter exporter(settings);
    const std::size_t optionsAt = format == efNetFlowV9 ? V9OptionsAt : IpfixOptionsAt;
    const std::uint16_t optionsSet = format == efNetFlowV9 ? 1 : 3;
    const std::uint16_t templateSet = format == efNetFlowV9 ? 0 : 2;
    const std::size_t headerSize = format == efNetFlowV9 ? 20 : 16;
    std::string got;
    std::vector<std::uint32_t> sequences;
    for (int pass = 0; pass < 7; ++pass) {
      exporter.BuildPass(list, Clock);
      const auto datagram = exporter.Datagram(0);
      const bool templates = Be16(datagram, headerSize) == templateSet;
      const bool announced =
          datagram.size() > optionsAt + 2 && Be16(datagram, optionsAt) == optionsSet;
      got += templates && announced ? 'T' : templates ? 't' : announced ? '?' : '.';
      sequences.push_back(exporter.DatagramSequence(0));
    }
    EXPECT_EQ(got, "T..T..T") << ExportFormatName(format);
    if (format == efIpfix) {
      // 3 options records and the flow record with the templates, the flow record alone else.
      EXPECT_EQ(sequences, (std::vector<std::uint32_t>{0, 4, 5, 6, 10, 11, 12}));
    } else {
      EXPECT_EQ(sequences, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
    }
  }
}

// v5 and sFlow have no options templates: their bytes stay as they are with the facts.
TEST(ExporterOptions, FormatsWithoutOptionsTemplatesIgnoreTheFacts) {
  TExporterOptions options = Sampler(10, TSamplerFields::Interval, 1);
  options.Interfaces = {{1, 0, "a", "b"}};
  for (const TExportFormat format : {efNetFlowV5, efSflow}) {
    EXPECT_EQ(FirstDatagram(SettingsWith(format, options)),
              FirstDatagram(SettingsWith(format, {})))
        << ExportFormatName(format);
    EXPECT_EQ(OptionsSize(SettingsWith(format, options)), 0u);
  }
}

// A table that leaves no room for a flow record in the datagram is refused before a run.
TEST(ExporterOptions, ATableTooLargeForTheDatagramIsRefused) {
  TExporterOptions options;
  for (std::uint32_t i = 1; i <= 80; ++i) {
    options.Interfaces.push_back({i, 0, "name", "a description"});
  }
  for (const TExportFormat format : {efNetFlowV9, efIpfix}) {
    TExportSettings settings = SettingsWith(format, options);
    const auto problem = CheckExportOptions(settings);
    ASSERT_TRUE(problem) << ExportFormatName(format);
    EXPECT_NE(problem->find("the largest datagram is 1400 bytes"), std::string::npos) << *problem;
    EXPECT_THROW(TFlowExporter{settings}, Exception);
    settings.MaxDatagram = MinDatagramSize(format) + OptionsSize(settings);
    EXPECT_EQ(CheckExportOptions(settings), std::nullopt) << ExportFormatName(format);
    settings.MaxDatagram -= 1;
    EXPECT_TRUE(CheckExportOptions(settings)) << ExportFormatName(format);
  }
  // A name the fields cannot state is beyond any datagram.
  options.Interfaces = {{1, 0, std::string(65536, 'n'), ""}};
  TExportSettings settings = SettingsWith(efIpfix, options);
  settings.MaxDatagram = 65507;
  EXPECT_TRUE(CheckExportOptions(settings));
}

}  // namespace
}  // namespace vandrel
