// The routing transport of several collectors and of the options apart: where each datagram
// goes, and the messages cut from a datagram that carries the templates (their sets, the v9
// count and the IPFIX length), on in-memory transports. That collectors decode the messages is
// shown in tests/apps/cluster_collector_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/clustertransport.h"
#include "engine/flowexport.h"
#include "engine/memorytransport.h"
#include "support/flowsetup.h"
#include "support/wire.h"
#include "values/randomsource.h"

namespace vandrel {
namespace {

using testing::AddFlow;
using testing::Be16;

const TTickReading Clock{100000, 0x65A0B1C2u, 123456789u};

// A message's set IDs in order.
std::vector<std::uint16_t> SetIds(const std::vector<std::uint8_t>& Message, TExportFormat Format) {
  std::vector<std::uint16_t> ids;
  for (std::size_t at = Format == efNetFlowV9 ? 20 : 16; at + 4 <= Message.size();) {
    ids.push_back(Be16(Message, at));
    const std::uint16_t length = Be16(Message, at + 2);
    if (length < 4) break;
    at += length;
  }
  return ids;
}

// Two datagrams of one exporter with a sampler: the first with the templates and the options,
// the second without; and their tags.
struct TTwoDatagrams {
  std::vector<std::uint8_t> Bytes[2];
  TDatagramTag Tags[2];
};
TTwoDatagrams TwoDatagrams(TExportFormat Format) {
  TExportSettings settings;
  settings.Format = Format;
  settings.Options.SamplingInterval = 100;
  TSimFlowList list;
  AddFlow(list, "f,1,tcp,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000");
  AddFlow(list, "g,1,udp,10.0.0.3,53,10.0.0.4,1024,-60,0,0,100");
  TFlowExporter exporter(settings);
  RandSeed(3);
  TTwoDatagrams two;
  for (int i = 0; i < 2; ++i) {
    exporter.BuildPass(list, Clock);
    const auto datagram = exporter.Datagram(0);
    const TDatagramInfo& info = exporter.Info(0);
    two.Bytes[i].assign(datagram.begin(), datagram.end());
    two.Tags[i] = {info.Records, info.TemplatesEnd, info.OptionsBegin, info.TemplateRecords,
                   info.OptionRecords};
  }
  return two;
}

struct TCluster {
  TMemoryWire Wires[2];
  TMemoryWire OptionWires[2];
  std::unique_ptr<TClusterTransport> Transport;

  TCluster(const TClusterRouting& Routing, std::size_t Collectors) {
    std::vector<std::unique_ptr<TTransport>> collectors;
    std::vector<std::unique_ptr<TTransport>> options;
    for (std::size_t c = 0; c < Collectors; ++c) {
      collectors.push_back(std::make_unique<TMemoryTransport>(Wires[c], c));
      if (Routing.OptionsApart) {
        options.push_back(std::make_unique<TMemoryTransport>(OptionWires[c], 10 + c));
      }
    }
    Transport = std::make_unique<TClusterTransport>(std::move(collectors), std::move(options),
                                                    Routing);
  }
  std::vector<std::vector<std::uint16_t>> Sets(const TMemoryWire& Wire, TExportFormat Format) {
    std::vector<std::vector<std::uint16_t>> sets;
    for (const TWireDatagram& d : Wire.Datagrams) sets.push_back(SetIds(d.Bytes, Format));
    return sets;
  }
};

// The header of a cut message counts what it holds: v9 its records, IPFIX its octets.
void ExpectHeaderCounts(const std::vector<std::uint8_t>& Message, TExportFormat Format,
                        std::size_t Records, const std::string& Label) {
  if (Format == efNetFlowV9) {
    EXPECT_EQ(Be16(Message, 2), Records) << Label;
  } else {
    EXPECT_EQ(Be16(Message, 2), Message.size()) << Label;
  }
}

TEST(ClusterTransport, CutsTheTemplatesForTheCollectorsThatGetThem) {
  for (const TExportFormat format : {efNetFlowV9, efIpfix}) {
    const std::string label = ExportFormatName(format);
    const TTwoDatagrams two = TwoDatagrams(format);
    const std::uint16_t templateSet = format == efNetFlowV9 ? 0 : 2;
    const std::uint16_t optionsSet = format == efNetFlowV9 ? 1 : 3;
    ASSERT_GT(two.Tags[0].TemplatesEnd, 0u) << label;
    ASSERT_EQ(two.Tags[1].TemplatesEnd, 0u) << label;
    const std::size_t templateCount = two.Tags[0].TemplateRecords + two.Tags[0].OptionRecords;

    // To all: the datagram whole to its collector, the templates and options alone to the other.
    TCluster all({TSpread::Datagram, TTemplatesTo::All, false, format, 0}, 2);
    EXPECT_EQ(all.Transport->PutTagged(two.Bytes[0], two.Tags[0], Clock, false).Taken, 1u);
    EXPECT_EQ(all.Transport->PutTagged(two.Bytes[1], two.Tags[1], Clock, false).Taken, 1u);
    ASSERT_EQ(all.Wires[0].Datagrams.size(), 1u) << label;
    EXPECT_EQ(all.Wires[0].Datagrams[0].Bytes, two.Bytes[0]) << label;
    ASSERT_EQ(all.Wires[1].Datagrams.size(), 2u) << label;
    const std::vector<std::uint8_t>& alone = all.Wires[1].Datagrams[0].Bytes;
    EXPECT_EQ(SetIds(alone, format), (std::vector<std::uint16_t>{templateSet, optionsSet, 258}))
        << label;
    ExpectHeaderCounts(alone, format, templateCount, label + " templates alone");
    EXPECT_EQ(all.Wires[1].Datagrams[1].Bytes, two.Bytes[1]) << label;
    const std::vector<TCollectorCount> counts = all.Transport->CollectorCounts();
    EXPECT_EQ(counts[0].Records, two.Tags[0].Records) << label;
    EXPECT_EQ(counts[1].Records, two.Tags[1].Records) << label;
    EXPECT_EQ(counts[1].Datagrams, 2u) << label;
    EXPECT_EQ(counts[1].TemplateDatagrams, 1u) << label;

    // To the first: the second collector's turn with the templates leaves it the data alone.
    TCluster first({TSpread::Datagram, TTemplatesTo::First, false, format, 0}, 2);
    first.Transport->PutTagged(two.Bytes[1], two.Tags[1], Clock, false);
    first.Transport->PutTagged(two.Bytes[0], two.Tags[0], Clock, false);
    ASSERT_EQ(first.Wires[0].Datagrams.size(), 2u) << label;
    EXPECT_EQ(SetIds(first.Wires[0].Datagrams[1].Bytes, format),
              (std::vector<std::uint16_t>{templateSet, optionsSet, 258}))
        << label;
    ASSERT_EQ(first.Wires[1].Datagrams.size(), 1u) << label;
    const std::vector<std::uint8_t>& data = first.Wires[1].Datagrams[0].Bytes;
    EXPECT_EQ(SetIds(data, format), std::vector<std::uint16_t>{256}) << label;
    ExpectHeaderCounts(data, format, two.Tags[0].Records, label + " data alone");
    EXPECT_EQ(first.Transport->CollectorCounts()[1].TemplateDatagrams, 0u) << label;

    // The options apart, one collector: the flows' socket without them, the second with them.
    TCluster apart({TSpread::Datagram, TTemplatesTo::All, true, format, 0}, 1);
    apart.Transport->PutTagged(two.Bytes[0], two.Tags[0], Clock, false);
    ASSERT_EQ(apart.Wires[0].Datagrams.size(), 1u) << label;
    const std::vector<std::uint8_t>& flows = apart.Wires[0].Datagrams[0].Bytes;
    EXPECT_EQ(SetIds(flows, format), (std::vector<std::uint16_t>{templateSet, 256})) << label;
    ExpectHeaderCounts(flows, format, two.Tags[0].TemplateRecords + two.Tags[0].Records,
                       label + " flows apart");
    ASSERT_EQ(apart.OptionWires[0].Datagrams.size(), 1u) << label;
    const std::vector<std::uint8_t>& options = apart.OptionWires[0].Datagrams[0].Bytes;
    EXPECT_EQ(SetIds(options, format), (std::vector<std::uint16_t>{optionsSet, 258})) << label;
    ExpectHeaderCounts(options, format, two.Tags[0].OptionRecords, label + " options apart");
    EXPECT_EQ(flows.size() + options.size() - (format == efNetFlowV9 ? 20 : 16),
              two.Bytes[0].size())
        << label;
  }
}

// By exporter: every datagram of exporter k to collector k mod N, whatever the format; datagrams
// held until Flush; a send that fails fails the datagram, taking nothing.
TEST(ClusterTransport, SpreadsByExporterAndFailsWithTheCollector) {
  const std::vector<std::uint8_t> datagram(60, 5);
  TCluster byExporter({TSpread::Exporter, TTemplatesTo::All, false, efNetFlowV5, 3}, 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(byExporter.Transport->PutTagged(datagram, {2}, Clock, false).Taken, 1u);
  }
  EXPECT_EQ(byExporter.Wires[0].Datagrams.size(), 0u);
  EXPECT_EQ(byExporter.Wires[1].Datagrams.size(), 3u);
  EXPECT_EQ(byExporter.Transport->CollectorCounts()[1].Records, 6u);

  // Held: the messages wait in the collectors' transports until Flush takes every datagram.
  TCluster held({TSpread::Datagram, TTemplatesTo::All, false, efNetFlowV5, 0}, 2);
  EXPECT_EQ(held.Transport->PutTagged(datagram, {1}, Clock, false).Taken, 1u);
  for (int i = 0; i < 4; ++i) {
    const TSendResult kept = held.Transport->PutTagged(datagram, {1}, Clock, true);
    EXPECT_EQ(kept.Taken, 0u);
    EXPECT_TRUE(kept.Failure.empty());
  }
  EXPECT_EQ(held.Transport->Held(), 4u);
  // Each collector's first goes alone (engine/datagramstage.h).
  EXPECT_EQ(held.Wires[0].Datagrams.size() + held.Wires[1].Datagrams.size(), 2u);
  EXPECT_EQ(held.Transport->Flush().Taken, 4u);
  EXPECT_EQ(held.Wires[0].Datagrams.size(), 3u);
  EXPECT_EQ(held.Wires[1].Datagrams.size(), 2u);
  EXPECT_EQ(held.Transport->Held(), 0u);

  TCluster failing({TSpread::Datagram, TTemplatesTo::All, false, efNetFlowV5, 0}, 2);
  failing.Wires[1].FailAfter = 0;
  EXPECT_EQ(failing.Transport->PutTagged(datagram, {1}, Clock, false).Taken, 1u);
  const TSendResult failed = failing.Transport->PutTagged(datagram, {1}, Clock, false);
  EXPECT_EQ(failed.Taken, 0u);
  EXPECT_EQ(failed.Failure, failing.Wires[1].FailureText);
  EXPECT_EQ(failing.Transport->CollectorCounts()[1].Datagrams, 0u);
}

}  // namespace
}  // namespace vandrel
