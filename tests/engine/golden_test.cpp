// The rebuilt data path sends the very datagrams the sender sent before it was rebuilt: every
// scenario of tests/engine/golden/scenarios.h runs through StartRun on the virtual clock that
// tests/engine/golden/README.md describes, into an in-memory transport, and every datagram is
// compared byte for byte with its fixture (<Name>.hex), in the order it was handed over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/formats.h"
#include "engine/memorytransport.h"
#include "engine/senderrun.h"
#include "flows/simfile.h"
#include "tests/engine/golden/scenarios.h"
#include "values/randomsource.h"

namespace vandrel {
namespace {

using golden::TGoldenScenario;

// The fixtures' clock: D, the datagrams handed to the transports so far, is one millisecond
// each. No scenario waits, so the waits only move it where a run would have.
class TGoldenClock : public TClock {
 public:
  explicit TGoldenClock(const TMemoryWire& Wire) : FWire(Wire) {}

  TTime Now() override {
    return TTime{} + std::chrono::seconds(1000) + std::chrono::milliseconds(Handed());
  }
  TTickReading Read() override {
    const std::uint64_t d = Handed();
    TTickReading reading;
    reading.Ticks = static_cast<std::uint32_t>(100000000u + d);
    reading.UnixSecs = static_cast<std::uint32_t>(1800000000u + d / 1000u);
    reading.UnixNsecs = static_cast<std::uint32_t>((d % 1000u) * 1000000u);
    reading.Steady = Now();
    return reading;
  }
  void SleepUntil(TTime, TStopSignal&) override { ADD_FAILURE() << "a scenario slept"; }
  void WaitUntil(TTime, TStopSignal&) override { ADD_FAILURE() << "a scenario waited"; }
  void Yield() override {}

 private:
  std::uint64_t Handed() const { return FWire.Datagrams.size(); }
  const TMemoryWire& FWire;
};

// One line of a fixture: the exporter and the datagram.
struct TGoldenDatagram {
  std::size_t Exporter = 0;
  std::string Hex;
};

std::vector<TGoldenDatagram> ReadFixture(const std::string& Name) {
  std::ifstream in(std::string(VANDREL_GOLDEN_DIR) + "/" + Name + ".hex", std::ios::binary);
  std::vector<TGoldenDatagram> lines;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    TGoldenDatagram datagram;
    fields >> datagram.Exporter >> datagram.Hex;
    lines.push_back(datagram);
  }
  return lines;
}

std::string Hex(const std::vector<std::uint8_t>& Bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : Bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

TSenderOverrides OverridesOf(const TGoldenScenario& S) {
  TSenderOverrides overrides;
  overrides.Collector = "127.0.0.1";
  overrides.Port = 2055;
  overrides.Speed = S.Interval;
  overrides.SpeedMode = S.SpeedMode;
  overrides.Exporters = S.Exporters;
  overrides.BindAddress = "127.0.0.2-127.0.0." + std::to_string(1 + S.Exporters);
  overrides.Faults.Drop = S.Drop;
  overrides.Faults.Duplicate = S.Duplicate;
  overrides.Faults.Reorder = S.Reorder;
  overrides.Faults.RebootSeconds = S.RebootSeconds;
  overrides.Faults.TemplatesLate = S.TemplatesLate;
  overrides.MaxPackets = S.MaxPackets;
  overrides.Format = FormatOfWord(S.Format);
  overrides.DomainId = S.DomainId;
  overrides.MaxDatagram = S.MaxDatagram;
  overrides.TemplatePackets = S.TemplatePackets;
  overrides.TemplateSeconds = S.TemplateSeconds;
  return overrides;
}

// Runs S as vandrel-send would, into Wire.
void RunScenario(const TGoldenScenario& S, TMemoryWire& Wire) {
  TSimSettings settings;
  TSimFlowList flows;
  ReadSimulationText(S.Setup, settings, flows);
  const TSenderOverrides overrides = OverridesOf(S);
  ASSERT_TRUE(overrides.Format) << S.Name;
  ASSERT_FALSE(CheckFlowsForFormat(flows, *overrides.Format)) << S.Name;
  TSenderSettings run = MakeSenderSettings(settings, overrides);
  run.Faults.Seed = S.Seed;
  TGoldenClock clock(Wire);
  RandSeed(S.Seed);
  TSenderRun sender(run, flows, 1, &clock, TMemoryTransport::Maker(Wire));
  sender.WaitFor();
  EXPECT_EQ(sender.FailureMessage(), "") << S.Name;
}

TEST(Golden, EveryScenarioSendsTheSameDatagramsAsBefore) {
  for (const TGoldenScenario& s : golden::Scenarios) {
    const std::string name(s.Name);
    const std::vector<TGoldenDatagram> expected = ReadFixture(name);
    ASSERT_FALSE(expected.empty()) << name << ": no fixture";
    TMemoryWire wire;
    RunScenario(s, wire);
    // VANDREL_GOLDEN_WRITE names a folder to write what this build sends, in the fixtures' form,
    // instead of comparing: for a change of the wire that is meant (golden/README.md).
    if (const char* folder = std::getenv("VANDREL_GOLDEN_WRITE")) {
      std::ofstream out(std::string(folder) + "/" + name + ".hex", std::ios::binary);
      for (const TWireDatagram& d : wire.Datagrams) out << d.Exporter << ' ' << Hex(d.Bytes) << '\n';
      continue;
    }
    ASSERT_EQ(wire.Datagrams.size(), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const TWireDatagram& got = wire.Datagrams[i];
      EXPECT_EQ(got.Exporter, expected[i].Exporter) << name << ", datagram " << i;
      ASSERT_EQ(Hex(got.Bytes), expected[i].Hex) << name << ", datagram " << i;
    }
  }
}

}  // namespace
}  // namespace vandrel
