// The record one flow gives: its packet count, its TCP flags and the byte counts of the size
// patterns, drawn from a random state of the test's own.
#include "engine/flowrecord.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace vandrel {
namespace {

using Clock = std::chrono::steady_clock;

TSimFlow& Load(TSimFlow& flow, const std::string& line) {
  flow.LoadFromString(line);
  return flow;
}

// A flow of the given protocol, pattern and size, with Packets when packets is not empty.
std::string Line(const std::string& protocol, std::int32_t pattern, const std::string& size,
                 const std::string& packets = "") {
  return "f,1," + protocol + ",10.0.0.1,1,10.0.0.2,2,-60,0," + std::to_string(pattern) + "," +
         size + (packets.empty() ? "" : "," + packets);
}

// The reading t seconds after start.
TTickReading At(Clock::time_point start, double t) {
  TTickReading reading;
  reading.Steady = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(t));
  return reading;
}

TFlowRecord Draw(const TSimFlow& flow, const TTickReading& clock = {},
                 const TPatternRun& run = {}) {
  TRandomState state = TRandomState::Seeded(1);
  std::uint32_t carried = 0;
  return DrawFlowRecord(flow, clock, run, state, carried);
}

TEST(FlowRecord, PacketsAreGivenOrTheFewestOfAtMost1500BytesThatCarryTheBytes) {
  const struct {
    const char* size;
    const char* packets;  // the flow's Packets field; empty for none
    std::uint64_t expected;
  } cases[] = {
      {"0", "", 0},
      {"1", "", 1},
      {"1500", "", 1},
      {"1501", "", 2},
      {"3000", "", 2},
      {"3001", "", 3},
      {"2147483647", "", 1431656},
      {"100000", "7", 7},      // a given count is taken as it is
      {"100000", "9-9", 9},
      {"100000", "0", 0},      // even one that no byte count would give
      {"0", "5", 5},
      {"100000", "any", 67},   // "any" and "none" are kept, but derive the count
      {"100000", "none", 67},
  };
  for (const auto& c : cases) {
    TSimFlow flow;
    Load(flow, Line("udp", spRandom, c.size, c.packets));
    EXPECT_EQ(Draw(flow).Packets, c.expected) << c.size << " bytes, packets '" << c.packets << "'";
  }
}

TEST(FlowRecord, GivenPacketsAreDrawnFromTheirRangeAfterTheSize) {
  TSimFlow flow;
  Load(flow, Line("udp", spRandom, "1-1000000", "20-10"));
  TRandomState state = TRandomState::Seeded(77);
  TRandomState replay = state;
  std::uint32_t carried = 0;
  for (int i = 0; i < 1000; ++i) {
    const TFlowRecord record = DrawFlowRecord(flow, {}, {}, state, carried);
    // Single addresses take no number; the ports and the protocol, ranges of one, one each.
    for (int k = 0; k < 3; ++k) replay.Next();
    const std::uint64_t bytes = 1 + replay.Below(1000000);
    const std::uint64_t packets = 10 + replay.Below(11);
    ASSERT_EQ(record.Bytes, bytes) << i;
    ASSERT_EQ(record.Packets, packets) << i;
  }
}

TEST(FlowRecord, UptimeTimesNeverFallBeforeTheExportersStart) {
  const struct {
    std::uint32_t ticks;  // the exporter's uptime in ms
    const char* ages;     // FlowFrom,FlowTo
    std::uint32_t first;
    std::uint32_t last;
  } cases[] = {
      {100000000, "-60,0", 99940000, 100000000},  // an ordinary flow: unchanged
      {60000, "-60,0", 0, 60000},                 // exactly at the start
      {2010000, "-7200,-3600", 0, 0},             // a flow older than the host's uptime
      {50, "-5,-1", 0, 0},                        // right after a reboot
      {3000, "-5,-1", 0, 2000},                   // only the first packet before the start
      {0, "0,0", 0, 0},
      {0, "-2147483648,0", 0, 0},                 // the oldest age there is
      {4294967295u, "0,1", 4294967295u, 999},     // past 2^32 ms the count still wraps
  };
  for (const auto& c : cases) {
    TSimFlow flow;
    Load(flow, "f,1,udp,10.0.0.1,1,10.0.0.2,2," + std::string(c.ages) + ",0,1000");
    TTickReading clock;
    clock.Ticks = c.ticks;
    const TFlowRecord record = Draw(flow, clock);
    EXPECT_EQ(record.FirstUptime, c.first) << c.ticks << " ms, ages " << c.ages;
    EXPECT_EQ(record.LastUptime, c.last) << c.ticks << " ms, ages " << c.ages;
  }
}

TEST(FlowRecord, TcpRecordsCarryTheFlagsOfAWholeConnection) {
  const struct {
    const char* protocol;
    std::uint8_t flags;
  } cases[] = {
      {"tcp", 0x1B}, {"6", 0x1B}, {"262", 0x1B},  // 262 goes out as protocol 6
      {"udp", 0},    {"icmp", 0}, {"0", 0},       {"255", 0}, {"5", 0}, {"7", 0},
  };
  for (const auto& c : cases) {
    TSimFlow flow;
    Load(flow, Line(c.protocol, spRandom, "1000"));
    EXPECT_EQ(Draw(flow).TcpFlags, c.flags) << c.protocol;
  }
  EXPECT_EQ(ConnectionTcpFlags, 0x01 | 0x02 | 0x08 | 0x10) << "FIN, SYN, PSH, ACK";
}

TEST(FlowRecord, SinusRunsBetweenTheSizeBoundsOverThePeriod) {
  const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1000);
  const struct {
    double period, t;
    std::uint64_t bytes;
  } cases[] = {
      {300, 0, 1000},    {300, 50, 1500},  {300, 75, 2000},    {300, 150, 3000},
      {300, 225, 2000},  {300, 300, 1000}, {300, 3150, 3000},  // ten and a half periods
      {300, -150, 3000},                                       // a reading before the start
      {60, 30, 3000},    {60, 15, 2000},   {0.5, 0.25, 3000},  {86400, 43200, 3000},
  };
  // Bounds written either way round, and set by hand with the larger first.
  for (const char* size : {"1000-3000", "3000-1000", "hand-set"}) {
    TSimFlow flow;
    Load(flow, Line("tcp", spSinus, size));
    if (std::string(size) == "hand-set") {
      flow.Size.MinValue = 3000;
      flow.Size.MaxValue = 1000;
    }
    for (const auto& c : cases) {
      const TFlowRecord record = Draw(flow, At(start, c.t), {start, c.period});
      EXPECT_EQ(record.Bytes, c.bytes) << size << ", P " << c.period << ", t " << c.t;
      EXPECT_EQ(record.Packets, PacketsForBytes(c.bytes)) << size << ", t " << c.t;
    }
  }
}

TEST(FlowRecord, SinusBytesStayWithinTheBoundsAtTheirExtremes) {
  constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(SinusBytes(0, top, 150, 300), top);
  EXPECT_EQ(SinusBytes(0, top, 0, 300), 0u);
  EXPECT_EQ(SinusBytes(7, 7, 150, 300), 7u);
  // A period that is no positive number stays at the lower bound.
  EXPECT_EQ(SinusBytes(10, 20, 150, 0), 10u);
  EXPECT_EQ(SinusBytes(10, 20, 150, std::numeric_limits<double>::quiet_NaN()), 10u);
  EXPECT_EQ(SinusBytes(10, 20, 150, std::numeric_limits<double>::infinity()), 10u);
}

// A spike pattern is High in about one record of 100 (few) or of 10 (many) and Low in all the
// others. The seed is fixed, so the shares are too; the bounds lie 6 and 5 standard deviations
// away from the expected share.
TEST(FlowRecord, SpikesReachTheUpperBoundInOneRecordOf100OrOf10) {
  constexpr int records = 100000;
  const struct {
    std::int32_t pattern;
    int least, most;  // records at the upper bound
  } cases[] = {
      {spSpikesFew, 800, 1200},
      {spSpikesMany, 9500, 10500},
  };
  for (const auto& c : cases) {
    TSimFlow flow;
    Load(flow, Line("tcp", c.pattern, "9000-40"));
    TRandomState state = TRandomState::Seeded(2024);
    std::uint32_t carried = 0;
    int high = 0;
    int low = 0;
    for (int i = 0; i < records; ++i) {
      const std::uint64_t bytes = DrawFlowRecord(flow, {}, {}, state, carried).Bytes;
      high += bytes == 9000 ? 1 : 0;
      low += bytes == 40 ? 1 : 0;
    }
    EXPECT_EQ(high + low, records) << "pattern " << c.pattern << ": a size between the bounds";
    EXPECT_GE(high, c.least) << "pattern " << c.pattern;
    EXPECT_LE(high, c.most) << "pattern " << c.pattern;
  }
}

// Sinus takes no number from the random source and a spike pattern one; neither changes the size
// that later records of other patterns carry.
TEST(FlowRecord, PatternsTakeTheirNumbersAndLeaveTheCarriedSizeAlone) {
  const struct {
    std::int32_t pattern;
    int draws;  // numbers taken for the size
  } cases[] = {{spRandom, 1}, {spSinus, 0}, {spSpikesFew, 1}, {spSpikesMany, 1}, {4, 0}, {-1, 0}};
  TSimFlow other;
  Load(other, Line("tcp", 99, "1-100"));  // draws no size and carries
  for (const auto& c : cases) {
    TSimFlow flow;
    Load(flow, Line("tcp", c.pattern, "1-100000"));
    TRandomState state = TRandomState::Seeded(5);
    TRandomState expected = TRandomState::Seeded(5);
    std::uint32_t carried = 77;
    std::uint32_t unused = 0;
    DrawFlowRecord(flow, {}, {}, state, carried);
    DrawFlowRecord(other, {}, {}, expected, unused);
    for (int k = 0; k < c.draws; ++k) expected.Next();
    EXPECT_EQ(state.Next(), expected.Next()) << "pattern " << c.pattern;
    if (c.pattern == spRandom) {
      EXPECT_NE(carried, 77u);
    } else {
      EXPECT_EQ(carried, 77u) << "pattern " << c.pattern;
    }
  }
}

}  // namespace
}  // namespace vandrel
