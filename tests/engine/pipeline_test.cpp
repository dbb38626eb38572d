// The pieces of the data path on their own: the formats table, the pacer on a virtual clock, and
// the sender on an in-memory transport (its counting, its faults, a virtual run).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/flowexport.h"
#include "engine/formats.h"
#include "engine/memorytransport.h"
#include "engine/pacer.h"
#include "engine/senderrun.h"
#include "engine/tflowsender.h"
#include "engine/udptransport.h"
#include "support/flowsetup.h"
#include "support/loopbackreceiver.h"
#include "support/wire.h"
#include "values/errors.h"

namespace vandrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AddFlow;
using testing::Be16;
using testing::Be32;

TEST(Formats, OneTableNamesEveryFormat) {
  struct {
    std::int32_t version;
    TExportFormat format;
    const char* name;
    const char* word;
    std::uint16_t header;
  } cases[] = {
      {5, efNetFlowV5, "NetFlow v5", "v5", 5},
      {9, efNetFlowV9, "NetFlow v9", "v9", 9},
      {10, efIpfix, "IPFIX", "ipfix", 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatOfVersion(c.version), c.format) << c.name;
    EXPECT_EQ(FormatInfo(c.format).FileVersion, c.version) << c.name;
    EXPECT_EQ(FormatInfo(c.format).HeaderVersion, c.header) << c.name;
    EXPECT_EQ(ExportFormatName(c.format), c.name);
    EXPECT_EQ(FormatOfWord(c.word), c.format) << c.word;
    std::string upper = c.word;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(FormatOfWord(upper), c.format) << upper;
  }
  // A file's version key means v5 for any other number, as it always did.
  for (const std::int32_t other : {0, 1, 6, 8, 11, -5, 1000}) {
    EXPECT_EQ(FormatOfVersion(other), efNetFlowV5) << other;
  }
  EXPECT_FALSE(FormatOfWord("v10"));
  EXPECT_FALSE(FormatOfWord(""));
  EXPECT_EQ(ExportFormatName(static_cast<TExportFormat>(7)), "format 7");
}

// The table's smallest datagram is the one the encoder takes, and a byte less it refuses.
TEST(Formats, TheSmallestDatagramIsTheEncodersOwn) {
  for (const TFormatInfo& format : ExportFormats()) {
    if (!format.Templated) continue;
    TExportSettings settings;
    settings.Format = format.Format;
    settings.MaxDatagram = format.MinDatagram;
    EXPECT_NO_THROW(TFlowExporter{settings}) << format.Name;
    settings.MaxDatagram = format.MinDatagram - 1;
    EXPECT_THROW(TFlowExporter{settings}, Exception) << format.Name;
  }
}

struct TPacerRun {
  std::vector<std::uint64_t> Batches;
  std::vector<TClock::TTime> Times;  // the clock when each batch was granted
  std::uint64_t Missed = 0;
};

// Drives a pacer on a virtual clock until it ends the run (or Limit batches), each batch
// "sending" at once; Stall moves the clock on by that much before batch StallAt.
TPacerRun DrivePacer(const TPacing& Pacing, std::size_t Limit, std::size_t StallAt = 0,
                     std::chrono::nanoseconds Stall = {}) {
  TVirtualClock clock;
  TStopSignal stop;
  TPacer pacer(Pacing, clock, stop);
  pacer.Start();
  TPacerRun run;
  std::uint64_t sent = 0;
  while (run.Batches.size() < Limit) {
    if (StallAt != 0 && run.Batches.size() == StallAt) clock.Advance(Stall);
    const std::uint64_t n = pacer.NextBatch(sent);
    if (n == 0) break;
    run.Batches.push_back(n);
    run.Times.push_back(clock.Now());
    sent += n;
  }
  run.Missed = pacer.Missed();
  return run;
}

std::uint64_t Sum(const std::vector<std::uint64_t>& Values) {
  std::uint64_t total = 0;
  for (const std::uint64_t v : Values) total += v;
  return total;
}

TEST(Pacer, ARateSendsItsScheduleOnTime) {
  struct {
    const char* label;
    double rate, seconds;
    std::uint64_t perBatch;  // datagrams per wake-up
    std::uint32_t burst = 0;
    milliseconds late{1};  // the longest a wake-up's first datagram waits past its time
  } cases[] = {
      {"10 per second", 10, 3, 1},
      {"1000 per second", 1000, 2, 1},
      {"10000 per second", 10000, 1, 10},
      {"1e6 per second", 1e6, 0.01, 32},
      // A burst wakes once its last datagram is due, up to (Burst - 1) / rate after its first.
      {"10000 per second, bursts of 32", 10000, 1, 32, 32, milliseconds(4)},
      {"500 per second, bursts of 8", 500, 2, 8, 8, milliseconds(15)},
      // A millisecond's worth is more than the burst: as without it.
      {"1e6 per second, bursts of 8", 1e6, 0.01, 32, 8},
  };
  for (const auto& c : cases) {
    TPacing pacing{3, 0, c.rate, 0, c.seconds};
    pacing.Burst = c.burst;
    const TPacerRun run = DrivePacer(pacing, 1000000);
    const auto total = static_cast<std::uint64_t>(c.rate * c.seconds);
    EXPECT_EQ(Sum(run.Batches), total) << c.label;
    EXPECT_EQ(run.Missed, 0u) << c.label;
    ASSERT_FALSE(run.Batches.empty()) << c.label;
    EXPECT_EQ(run.Batches[1], c.perBatch) << c.label;
    // Every batch leaves once its last datagram is due, no more than the millisecond a fast
    // rate wakes for (or the burst) after its first one, counted from the start so that nothing
    // drifts; a slow rate sends each datagram at its time exactly.
    const auto dueOf = [&c](std::uint64_t k) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(static_cast<double>(k) / c.rate));
    };
    std::uint64_t before = 0;
    for (std::size_t b = 0; b < run.Batches.size(); ++b) {
      const auto at = run.Times[b] - run.Times[0];
      const std::string label = std::string(c.label) + ", batch " + std::to_string(b);
      EXPECT_GE(at, dueOf(before + run.Batches[b] - 1) - std::chrono::nanoseconds(1)) << label;
      EXPECT_LE(at - dueOf(before), c.late) << label;
      if (c.perBatch == 1) {
        EXPECT_LE(std::chrono::abs(at - dueOf(before)), std::chrono::nanoseconds(1)) << label;
      }
      before += run.Batches[b];
    }
  }
}

TEST(Pacer, AStallIsCaughtUpOrCountedAsMissed) {
  struct {
    const char* label;
    milliseconds stall;
    std::uint64_t missed;  // at 1000 per second
  } cases[] = {
      {"0.4 s is caught up", milliseconds(400), 0},
      {"1 s is caught up", milliseconds(1000), 0},
      // Due by then: 1,309 (the stall comes at 8 ms); 9 sent, one leaves now.
      {"1.3 s starts a new schedule", milliseconds(1300), 1299},
  };
  for (const auto& c : cases) {
    // 1.5 s at 1000 a second; the stall comes before the tenth batch (datagram 9).
    const TPacerRun run = DrivePacer({3, 0, 1000, 0, 1.5}, 100000, 9, c.stall);
    EXPECT_EQ(Sum(run.Batches) + run.Missed, 1500u) << c.label;
    EXPECT_EQ(run.Missed, c.missed) << c.label;
    if (c.missed == 0) {
      // Caught up by sending back to back: a full batch right after the stall.
      EXPECT_EQ(run.Batches[9], TPacer::MaxBatch) << c.label;
    }
  }
}

TEST(Pacer, LimitsEndTheRun) {
  struct {
    const char* label;
    TPacing pacing;
    std::uint64_t datagrams;
  } cases[] = {
      {"MaxPackets without a wait", {3, 0, 0, 70, 0}, 70},
      {"MaxPackets with a rate", {0, 0, 500, 7, 0}, 7},
      {"MaxSeconds with a rate", {0, 0, 100, 0, 0.5}, 50},
      {"the earlier of both", {0, 0, 100, 20, 0.5}, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sum(DrivePacer(c.pacing, 100000).Batches), c.datagrams) << c.label;
  }
  TVirtualClock clock;
  TStopSignal stop;
  TPacer zero({1, 0, 0, 0, 0}, clock, stop);
  zero.Start();
  EXPECT_THROW(zero.BeforePass(1), Exception);
}

// A sender on a virtual clock and an in-memory transport.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    AddFlow(Flows, "web,1,tcp,10.1.2-5.*,1000-2000,192.168.0.1,80,-60,0,0,100-1500");
    AddFlow(Flows, "dns,1,udp,172.16.0.1,53,10.0.0.2,1024-65535,-30,0,0,40-80");
    Sender.Configure(TSenderSettings{}, &Flows);
    Sender.Settings.Host = "192.0.2.1";  // never reached: the transport is in memory
    Sender.Settings.SpeedMode = 3;
    Sender.Clock = &Clock;
    Sender.MakeTransport = TMemoryTransport::Maker(Wire);
  }

  void Run() {
    Sender.Start();
    Sender.WaitFor();
  }

  TSimFlowList Flows;
  TVirtualClock Clock;
  TMemoryWire Wire;
  tflowsender Sender{true};
};

// Only datagrams the transport took are counted: a refused send counts nothing, and a batch
// refused part way counts the datagrams before the refusal.
TEST_F(PipelineTest, OnlyWhatTheTransportTookIsCounted) {
  struct {
    const char* label;
    std::int32_t mode;
    std::size_t failAfter;
    std::int64_t counted;
  } cases[] = {
      {"refused at once, batched", 3, 0, 0},
      {"refused at once, one by one", 0, 0, 0},
      {"the first alone, then 4 of a batch", 3, 5, 5},
      {"after 7, one by one", 0, 7, 7},
  };
  for (const auto& c : cases) {
    Wire = TMemoryWire{};
    Wire.FailAfter = c.failAfter;
    tflowsender sender(true);
    sender.Configure(Sender.Settings, &Flows);
    sender.Settings.SpeedMode = c.mode;
    sender.Settings.Interval = 0;
    sender.Settings.MaxPackets = 100;
    sender.Clock = &Clock;
    sender.MakeTransport = TMemoryTransport::Maker(Wire);
    sender.Start();
    sender.WaitFor();
    EXPECT_EQ(sender.FailureMessage(), Wire.FailureText) << c.label;
    EXPECT_EQ(sender.PacketsSent.load(), c.counted) << c.label;
    EXPECT_EQ(sender.FlowsSent.load(), 2 * c.counted) << c.label;
    ASSERT_EQ(sender.ExporterTallies().size(), 1u) << c.label;
    EXPECT_EQ(sender.ExporterTallies()[0].Datagrams, static_cast<std::uint64_t>(c.counted))
        << c.label;
    EXPECT_EQ(Wire.Datagrams.size(), c.failAfter) << c.label;
    TRateReader rates;
    EXPECT_EQ(StatisticsTexts(rates.Read(sender.Totals())).PacketsSent,
              std::to_string(c.counted) + " packets send")
        << c.label;
  }
}

// Each fault changes what reaches the transport, and the tallies say how: the wire holds every
// datagram built less the dropped ones plus the duplicates, a reordered one after its successor.
TEST_F(PipelineTest, FaultsShowOnTheWireAsTheTalliesSay) {
  struct {
    const char* label;
    double drop, duplicate, reorder;
  } cases[] = {
      {"none", 0, 0, 0},
      {"drop", 0.2, 0, 0},
      {"duplicate", 0, 0.2, 0},
      {"reorder", 0, 0, 0.2},
      {"all", 0.1, 0.1, 0.1},
  };
  for (const auto& c : cases) {
    Wire = TMemoryWire{};
    tflowsender sender(true);
    sender.Configure(Sender.Settings, &Flows);
    sender.Settings.MaxPackets = 500;
    sender.Settings.Faults.Drop = c.drop;
    sender.Settings.Faults.Duplicate = c.duplicate;
    sender.Settings.Faults.Reorder = c.reorder;
    sender.Settings.Faults.Seed = 99;
    sender.Clock = &Clock;
    sender.MakeTransport = TMemoryTransport::Maker(Wire);
    sender.Start();
    sender.WaitFor();
    ASSERT_EQ(sender.FailureMessage(), "") << c.label;
    const TExporterTally& tally = sender.ExporterTallies().at(0);
    EXPECT_EQ(tally.Datagrams, 500u) << c.label;
    EXPECT_EQ(Wire.Datagrams.size(), 500u - tally.Dropped + tally.Duplicated) << c.label;
    EXPECT_EQ(tally.Dropped > 0, c.drop > 0) << c.label;
    EXPECT_EQ(tally.Duplicated > 0, c.duplicate > 0) << c.label;
    EXPECT_EQ(tally.Reordered > 0, c.reorder > 0) << c.label;
    // v5 sequences: a datagram before its predecessor on the wire is a reordered one.
    std::uint64_t backwards = 0;
    for (std::size_t i = 1; i < Wire.Datagrams.size(); ++i) {
      if (Be32(Wire.Datagrams[i].Bytes, 16) < Be32(Wire.Datagrams[i - 1].Bytes, 16)) ++backwards;
    }
    EXPECT_LE(backwards, tally.Reordered) << c.label;
    EXPECT_EQ(backwards > 0, c.reorder > 0) << c.label;
  }
}

// Counts the data records of the datagrams of one exporter as a collector would, from the bytes
// alone: v5 by its header's count; v9 and IPFIX by walking the sets, learning the templates and
// dividing each data set by its template's record size. v9's header count (template records and
// data records) is checked on the way.
class TRecordCounter {
 public:
  std::uint64_t Records(const std::vector<std::uint8_t>& D) {
    const std::uint16_t version = Be16(D, 0);
    if (version == 5) return Be16(D, 2);
    const bool v9 = version == 9;
    std::size_t at = v9 ? 20 : 16;
    std::uint64_t data = 0;
    std::uint64_t templates = 0;
    while (at + 4 <= D.size()) {
      const std::uint16_t id = Be16(D, at);
      const std::size_t length = Be16(D, at + 2);
      if (length < 4 || at + length > D.size()) {
        ADD_FAILURE() << "set " << id << " of length " << length << " at " << at;
        return data;
      }
      if (id == (v9 ? 0 : 2)) {
        for (std::size_t t = at + 4; t + 4 <= at + length;) {
          const std::uint16_t templateId = Be16(D, t);
          const std::size_t fields = Be16(D, t + 2);
          std::size_t size = 0;
          for (std::size_t f = 0; f < fields; ++f) size += Be16(D, t + 4 + 4 * f + 2);
          FRecordSize[templateId] = size;
          t += 4 + 4 * fields;
          ++templates;
        }
      } else if (id >= 256) {
        const std::size_t size = FRecordSize[id];
        if (size == 0) {
          ADD_FAILURE() << "data set " << id << " before its template";
          return data;
        }
        data += (length - 4) / size;
      }
      at += length;
    }
    if (v9) {
      EXPECT_EQ(Be16(D, 2), templates + data) << "v9 count";
    }
    return data;
  }

 private:
  std::map<std::uint16_t, std::size_t> FRecordSize;
};

// The tallies' on-wire totals are what the transport took, exporter by exporter: a duplicate
// twice, a dropped datagram not at all, a held-back one once it went, and none of a failed send.
TEST_F(PipelineTest, TheSentTotalsAreWhatTheWireReceived) {
  struct {
    const char* label;
    TExportFormat format;
    std::int32_t mode;  // 3: batches; 0: one datagram at a time
    double drop, duplicate, reorder;
    std::size_t failAfter;
  } cases[] = {
      {"v5, no faults", efNetFlowV5, 3, 0, 0, 0, SIZE_MAX},
      {"v5, duplicate", efNetFlowV5, 3, 0, 0.2, 0, SIZE_MAX},
      {"v9, drop", efNetFlowV9, 3, 0.2, 0, 0, SIZE_MAX},
      {"ipfix, reorder", efIpfix, 3, 0, 0, 0.3, SIZE_MAX},
      {"v9, all three, one at a time", efNetFlowV9, 0, 0.1, 0.2, 0.2, SIZE_MAX},
      {"ipfix, all three", efIpfix, 3, 0.1, 0.2, 0.2, SIZE_MAX},
      {"ipfix, duplicate, the wire fails", efIpfix, 3, 0, 0.3, 0, 157},
      {"v5, reorder, the wire fails", efNetFlowV5, 0, 0, 0, 0.3, 41},
  };
  TSimFlowList flows;
  testing::FillFlows(flows, 5);
  for (const auto& c : cases) {
    Wire = TMemoryWire{};
    Wire.FailAfter = c.failAfter;
    tflowsender sender(true);
    sender.Configure(Sender.Settings, &flows);
    sender.Settings.SpeedMode = c.mode;
    sender.Settings.Interval = 0;
    sender.Settings.MaxPackets = 400;
    sender.Settings.Exporters = 2;
    sender.Settings.Export.Format = c.format;
    // v9 and IPFIX split a pass over the five flows into datagrams of different record counts,
    // each with the templates, so that the records of every datagram on the wire can be read.
    sender.Settings.Export.MaxDatagram = 300;
    sender.Settings.Export.TemplatePackets = 1;
    sender.Settings.Faults.Drop = c.drop;
    sender.Settings.Faults.Duplicate = c.duplicate;
    sender.Settings.Faults.Reorder = c.reorder;
    sender.Settings.Faults.Seed = 7;
    sender.Clock = &Clock;
    sender.MakeTransport = TMemoryTransport::Maker(Wire);
    sender.Start();
    sender.WaitFor();
    const bool fails = c.failAfter != SIZE_MAX;
    EXPECT_EQ(sender.FailureMessage(), fails ? Wire.FailureText : "") << c.label;
    const std::vector<TExporterTally>& tallies = sender.ExporterTallies();
    ASSERT_EQ(tallies.size(), 2u) << c.label;
    std::uint64_t datagrams = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      const std::string label = std::string(c.label) + ", exporter " + std::to_string(k);
      TRecordCounter counter;
      std::uint64_t received = 0;
      std::uint64_t records = 0;
      for (const TWireDatagram& d : Wire.Datagrams) {
        if (d.Exporter != k) continue;
        ++received;
        records += counter.Records(d.Bytes);
      }
      const TExporterTally& tally = tallies[k];
      EXPECT_EQ(tally.DatagramsSent, received) << label;
      EXPECT_EQ(tally.RecordsSent, records) << label;
      datagrams += tally.Datagrams;
      if (!fails) {
        EXPECT_EQ(tally.DatagramsSent, tally.Datagrams - tally.Dropped + tally.Duplicated) << label;
      }
      if (c.drop == 0 && c.duplicate == 0 && c.reorder == 0) {
        EXPECT_EQ(tally.RecordsSent, tally.Records) << label;
      }
    }
    EXPECT_EQ(Wire.Datagrams.size(), fails ? c.failAfter : datagrams - tallies[0].Dropped -
                                                                 tallies[1].Dropped +
                                                                 tallies[0].Duplicated +
                                                                 tallies[1].Duplicated)
        << c.label;
  }
}

// A virtual run of a rate sends as fast as the transport takes the datagrams, and every datagram
// carries the time the schedule gave it (within the millisecond a fast rate wakes for).
TEST_F(PipelineTest, AVirtualRunKeepsTheScheduleInItsDatagrams) {
  constexpr double Rate = 10000;
  constexpr double Seconds = 3;
  Sender.Settings.RatePerSecond = Rate;
  Sender.Settings.MaxSeconds = Seconds;
  Run();
  ASSERT_EQ(Sender.FailureMessage(), "");
  ASSERT_EQ(Wire.Datagrams.size(), static_cast<std::size_t>(Rate * Seconds));
  const TTickReading start = Wire.Datagrams.front().Time;
  for (std::size_t k = 0; k < Wire.Datagrams.size(); ++k) {
    const TWireDatagram& d = Wire.Datagrams[k];
    const auto scheduled = std::chrono::duration<double>(static_cast<double>(k) / Rate);
    const auto at = d.Time.Steady - start.Steady;
    ASSERT_GE(at, std::chrono::duration_cast<std::chrono::nanoseconds>(scheduled)) << k;
    ASSERT_LE(at - std::chrono::duration_cast<std::chrono::nanoseconds>(scheduled), milliseconds(1))
        << k;
    // The header's uptime is the clock's.
    ASSERT_EQ(Be32(d.Bytes, 4), d.Time.Ticks) << k;
  }
  EXPECT_EQ(Sender.PacketsMissed.load(), 0);
}

// A reboot schedule moves on for any period above 0, even one that rounds to no time on the
// steady clock, and passes every missed time in one step.
TEST(Pacer, ASeriesOfTimesAlwaysMovesOn) {
  using std::chrono::nanoseconds;
  const TClock::TTime t0{std::chrono::seconds(1000)};
  const struct {
    const char* label;
    nanoseconds due, now, period, expected;  // from t0
  } cases[] = {
      {"not due yet", nanoseconds(50), nanoseconds(10), nanoseconds(50), nanoseconds(50)},
      {"due now", nanoseconds(50), nanoseconds(50), nanoseconds(50), nanoseconds(100)},
      {"two passed", nanoseconds(50), nanoseconds(149), nanoseconds(50), nanoseconds(150)},
      {"a period of no time", nanoseconds(0), nanoseconds(0), nanoseconds(0), nanoseconds(1)},
      {"a tick, a second behind", nanoseconds(0), nanoseconds(1000000000), nanoseconds(1),
       nanoseconds(1000000001)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextAfter(t0 + c.due, t0 + c.now, c.period) - t0, c.expected) << c.label;
  }
}

TEST_F(PipelineTest, RebootsTooCloseForTheClockStillLetTheRunEnd) {
  for (const double every : {1e-12, 1e-9, 1e-6}) {
    Wire = TMemoryWire{};
    tflowsender sender(true);
    sender.Configure(Sender.Settings, &Flows);
    sender.Settings.RatePerSecond = 1000;
    sender.Settings.MaxPackets = 20;
    sender.Settings.Faults.RebootSeconds = every;
    sender.Clock = &Clock;
    sender.MakeTransport = TMemoryTransport::Maker(Wire);
    sender.Start();
    sender.WaitFor();
    ASSERT_EQ(sender.FailureMessage(), "") << every;
    EXPECT_EQ(Wire.Datagrams.size(), 20u) << every;
    // Nearly every pass reboots (the passes of a batch share their clock reading).
    EXPECT_GE(sender.ExporterTallies().at(0).Reboots, 10u) << every;
  }
}

// The UDP transport says what the system took: nothing, with the reason, when the host does
// not resolve; a first datagram put to be held goes at once all the same, so the failure comes
// with it.
TEST(UdpTransport, ARefusedSendTakesNothingAndSaysWhy) {
  const std::vector<std::uint8_t> datagram(100, 0);
  const std::span<const std::uint8_t> one(datagram);
  for (const bool put : {false, true}) {
    TUdpTransport transport("nohost.invalid", 2055, "");
    const TSendResult result = put ? transport.Put(one, TTickReading{}, true)
                                   : transport.Send(std::span(&one, 1), TTickReading{});
    EXPECT_EQ(result.Taken, 0u) << put;
    EXPECT_NE(result.Failure.find("nohost.invalid"), std::string::npos) << result.Failure;
    EXPECT_EQ(transport.Held(), 0u) << put;
    EXPECT_TRUE(transport.Connectionless());
    EXPECT_EQ(transport.MaxMessage(), 65507u);
  }
}

// The UDP transport stages as the in-memory one does: the first datagram leaves at once, held
// ones wait for Flush and then leave in order.
TEST(UdpTransport, HoldsTheBatchUntilFlush) {
  testing::TLoopbackReceiver receiver;
  TUdpTransport transport("127.0.0.1", receiver.Port(), "");
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::uint8_t k = 0; k < 3; ++k) datagrams.emplace_back(20, k);
  EXPECT_EQ(transport.Put(datagrams[0], TTickReading{}, true).Taken, 1u);
  ASSERT_TRUE(receiver.Receive(5000));
  EXPECT_EQ(transport.Put(datagrams[1], TTickReading{}, true).Taken, 0u);
  EXPECT_EQ(transport.Put(datagrams[2], TTickReading{}, true).Taken, 0u);
  EXPECT_EQ(transport.Held(), 2u);
  EXPECT_FALSE(receiver.Receive(50));
  EXPECT_EQ(transport.Flush().Taken, 2u);
  EXPECT_EQ(transport.Held(), 0u);
  for (std::size_t k = 1; k < 3; ++k) {
    const auto got = receiver.Receive(5000);
    ASSERT_TRUE(got) << k;
    EXPECT_EQ(got->Bytes, datagrams[k]) << k;
  }
}

// A batching transport's stage (here the in-memory one's, which is the UDP transport's): the
// first datagram goes alone, the held ones go together at Flush, one put without Hold takes the
// held ones with it, and a failure part way says how many left. Each step: the operation ('h'
// put with Hold, 'n' put without, 'f' flush, 'x' the wire takes one more and then fails), then
// what the call took and what the wire and the stage hold after it.
TEST(DatagramStage, HoldsUntilTheBatchEndsAndSendsInOrder) {
  struct TStep {
    char op;
    std::size_t taken, sends, onWire, held;
  };
  struct {
    const char* label;
    std::vector<TStep> steps;
  } cases[] = {
      {"the first alone, the others at Flush",
       {{'h', 1, 1, 1, 0},
        {'h', 0, 1, 1, 1},
        {'h', 0, 1, 1, 2},
        {'f', 2, 2, 3, 0},
        {'f', 0, 2, 3, 0}}},
      {"without Hold, each at once", {{'n', 1, 1, 1, 0}, {'n', 1, 2, 2, 0}}},
      {"without Hold, after the held ones",
       {{'h', 1, 1, 1, 0}, {'h', 0, 1, 1, 1}, {'n', 2, 2, 3, 0}}},
      {"a first datagram without Hold opens too",
       {{'n', 1, 1, 1, 0}, {'h', 0, 1, 1, 1}, {'f', 1, 2, 2, 0}}},
      {"a batch refused part way",
       {{'h', 1, 1, 1, 0},
        {'h', 0, 1, 1, 1},
        {'h', 0, 1, 1, 2},
        {'x', 0, 1, 1, 2},
        {'f', 1, 2, 2, 0}}},
  };
  for (const auto& c : cases) {
    TMemoryWire wire;
    TMemoryTransport transport(wire, 0);
    std::uint8_t next = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const TStep& step = c.steps[i];
      const std::vector<std::uint8_t> datagram(10, next);
      TSendResult result;
      if (step.op == 'x') {
        wire.FailAfter = 1;
      } else if (step.op == 'f') {
        result = transport.Flush();
      } else {
        result = transport.Put(datagram, TTickReading{}, step.op == 'h');
        ++next;
      }
      const std::string at = std::string(c.label) + ", step " + std::to_string(i);
      EXPECT_EQ(result.Taken, step.taken) << at;
      EXPECT_EQ(result.Failure.empty(), step.op != 'f' || wire.FailAfter != 0) << at;
      EXPECT_EQ(wire.Sends, step.sends) << at;
      EXPECT_EQ(wire.Datagrams.size(), step.onWire) << at;
      EXPECT_EQ(transport.Held(), step.held) << at;
    }
    for (std::size_t k = 0; k < wire.Datagrams.size(); ++k) {
      EXPECT_EQ(wire.Datagrams[k].Bytes,
                std::vector<std::uint8_t>(10, static_cast<std::uint8_t>(k)))
          << c.label << ", datagram " << k;
    }
  }
}

}  // namespace
}  // namespace vandrel
