#include "engine/tflowsender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/memorytransport.h"
#include "engine/pacer.h"
#include "engine/senderrun.h"
#include "engine/tickcount.h"
#include "engine/udpclient.h"
#include "values/randomsource.h"
#include "support/flowsetup.h"
#include "support/loopbackreceiver.h"
#include "support/polling.h"
#include "support/wire.h"

namespace vandrel {
namespace {

using std::chrono::steady_clock;
using testing::AddFlow;
using testing::Be16;
using testing::Be32;
using testing::PollUntil;
using testing::RecordAt;
using testing::TLoopbackReceiver;
using testing::InTurnOrder;
using testing::TReceivedDatagram;

constexpr int ReceiveTimeoutMs = 10000;
constexpr auto RunDeadline = std::chrono::seconds(30);

// Polls until the sender's thread has ended by itself; false when it did not within the deadline.
bool EndsByItself(tflowsender& sender) {
  if (!PollUntil([&sender] { return sender.Finished(); }, RunDeadline)) return false;
  sender.WaitFor();
  return true;
}

class TCountingSender;

// Records every wait of its sender instead of waiting, unless the sender's RealWaits is set.
class TCountingClock : public TRealClock {
 public:
  explicit TCountingClock(TCountingSender& Owner) : Sender(Owner) {}
  void SleepUntil(TTime Deadline, TStopSignal& Stop) override;
  void WaitUntil(TTime Deadline, TStopSignal& Stop) override;
  void Yield() override;

  TCountingSender& Sender;
};

// A sender on a TCountingClock.
class TCountingSender : public tflowsender {
 public:
  struct TWaits {
    std::vector<std::uint32_t> Sleeps;
    int Yields = 0;
    bool operator==(const TWaits&) const = default;
  };

  TCountingSender() : tflowsender(true) { Clock = &FClock; }
  ~TCountingSender() override {
    Terminate();
    WaitFor();
  }

  // The waits before the packet of each pass: Before(p) for pass p, from 1.
  TWaits Before(std::int64_t pass) const {
    const auto i = static_cast<std::size_t>(pass - 1);
    return i < FPasses.size() ? FPasses[i] : TWaits{};
  }

  bool RealWaits = false;
  std::atomic<int> WaitsBegun{0};
  std::vector<steady_clock::time_point> Deadlines;  // of the deadline pacing, in pass order
  // The wait (from 1) that first holds the thread up for Stall, as a stalled host would.
  int StallAtWait = 0;
  std::chrono::milliseconds Stall{0};
  // The sleep or wait (from 1, counted as WaitsBegun) from which on each one lasts until a stop
  // is asked for; 0 for none.
  int HoldWaitsUntilStop = 0;

  void HoldUntilStop(TStopSignal& Stop) const {
    if (HoldWaitsUntilStop <= 0 || WaitsBegun < HoldWaitsUntilStop) return;
    while (!Stop.WaitUntil(steady_clock::now() + RunDeadline)) {
    }
  }

  TWaits& Current() {
    const auto i = static_cast<std::size_t>(PacketsSent.load());
    if (FPasses.size() <= i) FPasses.resize(i + 1);
    return FPasses[i];
  }

 private:
  TCountingClock FClock{*this};
  std::vector<TWaits> FPasses;  // written by the sender thread, read after it has ended
};

void TCountingClock::SleepUntil(TTime Deadline, TStopSignal& Stop) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Now()).count();
  Sender.Current().Sleeps.push_back(static_cast<std::uint32_t>(ms));
  ++Sender.WaitsBegun;
  Sender.HoldUntilStop(Stop);
  if (Sender.RealWaits) TRealClock::SleepUntil(Deadline, Stop);
}

void TCountingClock::Yield() {
  ++Sender.Current().Yields;
  ++Sender.WaitsBegun;
  if (Sender.RealWaits) TRealClock::Yield();
}

void TCountingClock::WaitUntil(TTime Deadline, TStopSignal& Stop) {
  Sender.Deadlines.push_back(Deadline);
  ++Sender.WaitsBegun;
  if (static_cast<int>(Sender.Deadlines.size()) == Sender.StallAtWait) {
    std::this_thread::sleep_for(Sender.Stall);
  }
  Sender.HoldUntilStop(Stop);
  if (Sender.RealWaits) TRealClock::WaitUntil(Deadline, Stop);
}

std::string Describe(const TCountingSender::TWaits& w) {
  std::string text = "sleeps [";
  for (const auto ms : w.Sleeps) text += std::to_string(ms) + " ";
  return text + "] yields " + std::to_string(w.Yields);
}

class SenderTest : public ::testing::Test {
 protected:
  // Three records per packet: the second flow is disabled and the last carries the size of
  // the one before it.
  SenderTest() {
    AddFlow(Flows, "web,1,tcp,10.1.2-5.*,1000-2000,192.168.0.1,80,-60,0,0,100-1500");
    AddFlow(Flows, "off,0,udp,10.9.9.9,1,10.9.9.9,1,-60,0,0,1");
    AddFlow(Flows, "dns,1,6-17,172.16.0.0/12,53,10.0.0.*,1024-65535,-300,-10,0,40");
    AddFlow(Flows, "spiky,1,udp,10.0.0.1,1,10.0.0.2,2,-60,0,9,1000-2000");
    // Room for a fast run's datagrams while a slow (sanitized, busy) test reads and checks them.
    Receiver.SetReceiveBuffer(8 << 20);
  }

  void Configure(tflowsender& sender) {
    sender.FlowList = &Flows;
    sender.Settings.Host = "127.0.0.1";
    sender.Settings.Port = Receiver.Port();
  }

  TSimFlowList Flows;
  TLoopbackReceiver Receiver;
};

// Checks one datagram built from SenderTest's flows: the index-th packet of its run.
void ExpectFlowsPacket(const std::vector<std::uint8_t>& d, std::uint32_t index,
                       const std::string& label) {
  ASSERT_EQ(d.size(), 24u + 48u * 3u) << label;
  EXPECT_EQ(Be16(d, 0), 5) << label;
  EXPECT_EQ(Be16(d, 2), 3) << label;
  const std::uint32_t T = Be32(d, 4);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  EXPECT_LE(std::abs(static_cast<long long>(Be32(d, 8)) - secs), 600) << label << ": unix_secs";
  EXPECT_LT(Be32(d, 12), 1000000000u) << label << ": unix_nsecs";
  EXPECT_EQ(Be32(d, 16), 3 * index) << label << ": flow_sequence";
  EXPECT_EQ(Be32(d, 20), 0u) << label;

  auto in = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return lo <= v && v <= hi; };
  const std::size_t web = RecordAt(0), dns = RecordAt(1), spiky = RecordAt(2);
  EXPECT_EQ(d[web], 10) << label;
  EXPECT_EQ(d[web + 1], 1) << label;
  EXPECT_TRUE(in(d[web + 2], 2, 5)) << label;
  EXPECT_EQ(testing::Dotted(d, web + testing::rfDstAddr), "192.168.0.1") << label;
  EXPECT_TRUE(in(Be16(d, web + testing::rfSrcPort), 1000, 2000)) << label;
  EXPECT_EQ(Be16(d, web + testing::rfDstPort), 80) << label;
  EXPECT_EQ(d[web + testing::rfProt], 6) << label;
  const std::uint32_t webOctets = Be32(d, web + testing::rfDOctets);
  EXPECT_TRUE(in(webOctets, 100, 1500)) << label;
  EXPECT_EQ(Be32(d, web + testing::rfFirst), T - 60000) << label;
  EXPECT_EQ(Be32(d, web + testing::rfLast), T) << label;

  // 172.16.0.0/12: 172.16.0.0 to 172.31.255.255.
  EXPECT_EQ(d[dns + testing::rfSrcAddr], 172) << label;
  EXPECT_TRUE(in(d[dns + testing::rfSrcAddr + 1], 16, 31)) << label;
  EXPECT_EQ(Be16(d, dns + testing::rfSrcPort), 53) << label;
  EXPECT_TRUE(in(Be16(d, dns + testing::rfDstPort), 1024, 65535)) << label;
  EXPECT_TRUE(in(d[dns + testing::rfProt], 6, 17)) << label;
  EXPECT_EQ(Be32(d, dns + testing::rfDOctets), 40u) << label;
  EXPECT_EQ(Be32(d, dns + testing::rfFirst), T - 300000) << label;
  EXPECT_EQ(Be32(d, dns + testing::rfLast), T - 10000) << label;

  EXPECT_EQ(d[spiky + testing::rfProt], 17) << label;
  EXPECT_EQ(Be32(d, spiky + testing::rfDOctets), 40u) << label << ": carried size";
  // Packets of at most 1,500 bytes; the flags of a whole connection in TCP records only.
  EXPECT_EQ(Be32(d, web + testing::rfDPkts), (webOctets + 1499) / 1500) << label;
  EXPECT_EQ(Be32(d, dns + testing::rfDPkts), 1u) << label;
  EXPECT_EQ(Be32(d, spiky + testing::rfDPkts), 1u) << label;
  EXPECT_EQ(d[web + testing::rfTcpFlags], 0x1B) << label;
  EXPECT_EQ(d[dns + testing::rfTcpFlags], d[dns + testing::rfProt] == 6 ? 0x1B : 0) << label;
  EXPECT_EQ(d[spiky + testing::rfTcpFlags], 0) << label;
  for (const std::size_t r : {web, dns, spiky}) {
    for (std::size_t b = 8; b < 16; ++b) EXPECT_EQ(d[r + b], 0) << label << " byte " << b;
    for (std::size_t b = 36; b < 48; ++b) {
      if (b != testing::rfProt && b != testing::rfTcpFlags) {
        EXPECT_EQ(d[r + b], 0) << label << " byte " << b;
      }
    }
  }
}

struct TPacing {
  const char* label;
  std::int32_t mode;
  std::int32_t interval;
  double rate;
  std::int64_t packets;  // MaxPackets of a run that ends by itself
};

const TPacing EveryPacing[] = {
    {"mode 0, 1 ms", 0, 1, 0, 20}, {"mode 1, every 3", 1, 3, 0, 20},
    {"mode 2, 0", 2, 0, 0, 20},    {"mode 3", 3, 0, 0, 20},
    {"mode -1", -1, 0, 0, 20},     {"1000 per second", 0, 1000, 1000, 200},
    {"50000 per second", 0, 1000, 50000, 1000},
};

// What leaves the socket is what was built, in every pacing, from one local port, with the
// flow sequence counting the records of the earlier packets.
TEST_F(SenderTest, ReceiverGetsExactlyMaxPacketsInEveryPacing) {
  for (const TPacing& p : EveryPacing) {
    const std::int64_t Packets = p.packets;
    tflowsender sender(true);
    Configure(sender);
    sender.Settings.Port += 65536;  // only the low 16 bits count
    sender.Settings.SpeedMode = p.mode;
    sender.Settings.Interval = p.interval;
    sender.Settings.RatePerSecond = p.rate;
    sender.Settings.MaxPackets = Packets;
    sender.PacketsSent = 99;  // the run starts from zero
    sender.FlowsSent = 99;
    sender.Start();
    std::uint16_t fromPort = 0;
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(Packets); ++i) {
      const auto got = Receiver.Receive(ReceiveTimeoutMs);
      ASSERT_TRUE(got) << p.label << ": packet " << i;
      if (i == 0) fromPort = got->FromPort;
      EXPECT_EQ(got->FromPort, fromPort) << p.label;
      ExpectFlowsPacket(got->Bytes, i, std::string(p.label) + ", packet " + std::to_string(i));
    }
    ASSERT_TRUE(EndsByItself(sender)) << p.label;
    EXPECT_EQ(sender.FailureMessage(), "") << p.label;
    EXPECT_EQ(sender.PacketsSent.load(), Packets) << p.label;
    EXPECT_EQ(sender.PacketsSent.load(), Packets) << p.label;
    EXPECT_EQ(sender.FlowsSent.load(), 3 * Packets) << p.label;
    EXPECT_TRUE(Receiver.Drain().empty()) << p.label << ": more than MaxPackets";
  }
}

TEST_F(SenderTest, StopsOnRequestInEveryPacing) {
  for (const TPacing& p : EveryPacing) {
    tflowsender sender(true);
    Configure(sender);
    sender.Settings.SpeedMode = p.mode;
    sender.Settings.Interval = p.interval;
    sender.Settings.RatePerSecond = p.rate;
    sender.Start();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Receiver.Receive(ReceiveTimeoutMs)) << p.label;
    sender.Terminate();
    sender.WaitFor();
    EXPECT_TRUE(sender.Finished()) << p.label;
    EXPECT_EQ(sender.FailureMessage(), "") << p.label;
    EXPECT_GE(sender.PacketsSent.load(), 3) << p.label;
    EXPECT_EQ(sender.FlowsSent.load(), 3 * sender.PacketsSent.load()) << p.label;
    const std::int64_t sent = sender.PacketsSent;
    const auto rest = Receiver.Drain();  // the receive buffer may have dropped some
    EXPECT_LE(static_cast<std::int64_t>(rest.size()) + 3, sent) << p.label;
    for (const TReceivedDatagram& r : rest) EXPECT_EQ(r.Bytes.size(), 24u + 48u * 3u) << p.label;
  }
}

TEST_F(SenderTest, WaitsAsEachPacingModePrescribes) {
  using TWaits = TCountingSender::TWaits;
  struct {
    const char* label;
    std::int32_t mode, interval;
    double rate;
    std::int64_t packets;
    std::function<TWaits(std::int64_t pass)> before;
  } cases[] = {
      {"mode 0, 7", 0, 7, 0, 5,
       [](auto) {
         return TWaits{{7}, 0};
       }},
      {"mode 0, 0", 0, 0, 0, 5,
       [](auto) {
         return TWaits{{}, 1};
       }},
      {"mode 0, -5 acts as 0", 0, -5, 0, 5,
       [](auto) {
         return TWaits{{}, 1};
       }},
      {"mode 1, 1", 1, 1, 0, 5,
       [](auto) {
         return TWaits{{1}, 0};
       }},
      {"mode 1, 100", 1, 100, 0, 300,
       [](auto pass) {
         return pass % 100 == 0 ? TWaits{{1}, 0} : TWaits{{}, 1};
       }},
      {"mode 1, -100", 1, -100, 0, 300,
       [](auto pass) {
         return pass % 100 == 0 ? TWaits{{1}, 0} : TWaits{{}, 1};
       }},
      {"mode 2, 0", 2, 0, 0, 5,
       [](auto) {
         return TWaits{{}, 10};
       }},
      {"mode 2, 4", 2, 4, 0, 5,
       [](auto) {
         return TWaits{{}, 50};
       }},
      {"mode 2, -4", 2, -4, 0, 5,
       [](auto) {
         return TWaits{{}, 50};
       }},
      {"mode -1", -1, 1000, 0, 5, [](auto) { return TWaits{}; }},
      {"mode 3", 3, 1000, 0, 5, [](auto) { return TWaits{}; }},
      {"a rate replaces the mode", 0, 1000, 10, 200, [](auto) { return TWaits{}; }},
  };
  for (const auto& c : cases) {
    TCountingSender sender;
    Configure(sender);
    sender.Settings.SpeedMode = c.mode;
    sender.Settings.Interval = c.interval;
    sender.Settings.RatePerSecond = c.rate;
    sender.Settings.MaxPackets = static_cast<std::uint64_t>(c.packets);
    sender.Start();
    ASSERT_TRUE(EndsByItself(sender)) << c.label;
    EXPECT_EQ(sender.FailureMessage(), "") << c.label;
    EXPECT_EQ(sender.PacketsSent.load(), c.packets) << c.label;
    for (std::int64_t pass = 1; pass <= c.packets; ++pass) {
      const TWaits expected = c.before(pass);
      const TWaits actual = sender.Before(pass);
      ASSERT_EQ(actual, expected) << c.label << ", pass " << pass << ": " << Describe(actual);
    }
    if (c.rate > 0) {
      // Every deadline is counted from the start, so rounding never adds up to a drift.
      ASSERT_EQ(sender.Deadlines.size(), static_cast<std::size_t>(c.packets)) << c.label;
      for (std::size_t k = 0; k < sender.Deadlines.size(); ++k) {
        const auto offset = sender.Deadlines[k] - sender.Deadlines[0];
        const auto expected = std::chrono::nanoseconds(
            static_cast<std::int64_t>(static_cast<double>(k) * 1e9 / c.rate));
        EXPECT_LE(std::chrono::abs(offset - expected), std::chrono::nanoseconds(1))
            << c.label << ", packet " << k;
        // The datagram is due from its deadline on, and not a nanosecond before (the schedule
        // starts with the first datagram).
        EXPECT_EQ(ScheduledDatagrams(offset, c.rate), k + 1) << c.label << ", packet " << k;
        EXPECT_EQ(ScheduledDatagrams(offset - std::chrono::nanoseconds(1), c.rate), k)
            << c.label << ", packet " << k;
      }
      EXPECT_EQ(sender.PacketsMissed.load(), 0) << c.label;
    } else {
      EXPECT_TRUE(sender.Deadlines.empty()) << c.label;
    }
  }
}

// A stall of the sender up to a second is caught up: every datagram of the run still leaves.
// A longer one starts a new schedule; the datagrams it skipped are counted as missed, so that
// those sent and those missed make up the schedule of the whole run.
TEST_F(SenderTest, AStallIsCaughtUpOrItsDatagramsAreCountedAsMissed) {
  constexpr double Rate = 1000;
  constexpr double Seconds = 1.5;
  constexpr std::int64_t Scheduled = 1500;  // at 0, 1, ... 1499 ms
  struct {
    const char* label;
    std::chrono::milliseconds stall;
    bool caughtUp;
  } cases[] = {
      {"a stall of 0.4 s", std::chrono::milliseconds(400), true},
      {"a stall of 1.3 s", std::chrono::milliseconds(1300), false},
  };
  for (const auto& c : cases) {
    TCountingSender sender;
    sender.RealWaits = true;
    sender.StallAtWait = 10;
    sender.Stall = c.stall;
    Configure(sender);
    sender.Settings.RatePerSecond = Rate;
    sender.Settings.MaxSeconds = Seconds;
    sender.Start();
    ASSERT_TRUE(EndsByItself(sender)) << c.label;
    EXPECT_EQ(sender.FailureMessage(), "") << c.label;
    const std::int64_t sent = sender.PacketsSent, missed = sender.PacketsMissed;
    EXPECT_EQ(sent + missed, Scheduled) << c.label << ": " << sent << " sent";
    if (c.caughtUp) {
      EXPECT_EQ(missed, 0) << c.label;
    } else {
      // Those of the stall less the one sent at its end, and less any caught up before.
      EXPECT_GE(missed, c.stall.count() - 20) << c.label;
    }
  }
}

// Each case waits far longer than the test may run; the stop must end the wait and send nothing
// more, except the busy loop's pass under way, which still sends its packet.
TEST_F(SenderTest, AStopEndsALongWaitAndSendsNothingMore) {
  struct {
    const char* label;
    std::int32_t mode, interval;
    double rate;
    int waitsBeforeStop;  // the stop comes once this many waits have begun
    std::int64_t packets;
  } cases[] = {
      {"mode 0, 10 minutes", 0, 600000, 0, 1, 0},
      {"mode 1 on a 1 ms sleep", 1, 1, 0, 1, 0},
      {"mode 2, the largest number", 2, INT_MAX, 0, 1, 1},
      {"mode 2, the smallest number", 2, INT_MIN, 0, 1, 1},
      {"one packet in 1000 s", 0, 10, 0.001, 2, 1},  // the first packet leaves at once
  };
  for (const auto& c : cases) {
    TCountingSender sender;
    sender.RealWaits = true;
    Configure(sender);
    sender.Settings.SpeedMode = c.mode;
    sender.Settings.Interval = c.interval;
    sender.Settings.RatePerSecond = c.rate;
    // The stop is asked for while the wait is under way: a wait shorter than the test's poll
    // (mode 1) is held up until the stop has come.
    sender.HoldWaitsUntilStop = c.waitsBeforeStop;
    sender.Start();
    PollUntil([&] { return sender.WaitsBegun >= c.waitsBeforeStop; }, RunDeadline);
    ASSERT_GE(sender.WaitsBegun, c.waitsBeforeStop) << c.label;
    const auto stopped = steady_clock::now();
    sender.Terminate();
    sender.WaitFor();
    EXPECT_LT(steady_clock::now() - stopped, RunDeadline) << c.label;
    EXPECT_EQ(sender.PacketsSent.load(), c.packets) << c.label;
    EXPECT_EQ(Receiver.Drain().size(), static_cast<std::size_t>(c.packets)) << c.label;
  }
}

TEST_F(SenderTest, AFailureEndsTheThreadAndStaysReadable) {
  struct {
    const char* label;
    std::function<void(tflowsender&, TSimFlowList&)> setup;
    std::string message;  // a part of the failure message
    std::int64_t packets, flows;
  } cases[] = {
      {"unknown host", [](tflowsender& s, TSimFlowList&) { s.Settings.Host = "nohost.invalid"; },
       "\"nohost.invalid\"", 0, 0},
      {"empty host", [](tflowsender& s, TSimFlowList&) { s.Settings.Host = ""; },
       "no host name given", 0, 0},
      {"1,365 enabled flows",
       [](tflowsender&, TSimFlowList& flows) {
         for (int i = 0; i < 1365 - 3; ++i) AddFlow(flows, "f,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,1");
       },
       "1365 records", 0, 0},
      {"mode 1 with 0",
       [](tflowsender& s, TSimFlowList&) {
         s.Settings.SpeedMode = 1;
         s.Settings.Interval = 0;
       },
       "\"1 ms sleep every x Packets\"", 0, 0},
      {"no flow list", [](tflowsender& s, TSimFlowList&) { s.FlowList = nullptr; }, "no flow list",
       0, 0},
  };
  for (const auto& c : cases) {
    TSimFlowList flows;
    AddFlow(flows, "a,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,1");
    AddFlow(flows, "b,0,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,1");
    AddFlow(flows, "c,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,1");
    AddFlow(flows, "d,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,1");
    tflowsender sender(true);
    Configure(sender);
    sender.FlowList = &flows;
    sender.Settings.SpeedMode = 3;
    c.setup(sender, flows);
    sender.Start();
    ASSERT_TRUE(EndsByItself(sender)) << c.label;
    EXPECT_NE(sender.FailureMessage().find(c.message), std::string::npos)
        << c.label << ": " << sender.FailureMessage();
    EXPECT_EQ(sender.PacketsSent.load(), c.packets) << c.label;
    EXPECT_EQ(sender.PacketsSent.load(), c.packets) << c.label;
    EXPECT_EQ(sender.FlowsSent.load(), c.flows) << c.label;
    EXPECT_TRUE(Receiver.Drain().empty()) << c.label;
    sender.Terminate();  // the stop sequence still works after a failure
    sender.WaitFor();
    EXPECT_NE(sender.FailureMessage(), "") << c.label;
  }
}

// A collector that is not listening answers each datagram with "port unreachable"; the run
// goes on as if it were listening.
TEST_F(SenderTest, ACollectorThatIsNotListeningDoesNotEndTheRun) {
  const std::uint16_t closedPort = testing::FreeLoopbackPort();
  tflowsender sender(true);
  Configure(sender);
  sender.Settings.Port = closedPort;
  sender.Settings.SpeedMode = 0;  // 1 ms apart, so that the answers arrive between the datagrams
  sender.Settings.Interval = 1;
  sender.Settings.MaxPackets = 50;
  sender.Start();
  ASSERT_TRUE(EndsByItself(sender));
  EXPECT_EQ(sender.FailureMessage(), "");
  EXPECT_EQ(sender.PacketsSent.load(), 50);
  EXPECT_EQ(sender.FlowsSent.load(), 3 * 50);
}

TEST_F(SenderTest, TheLargestPacketThatFitsIsSent) {
  for (int i = 0; i < 1364 - 3; ++i) AddFlow(Flows, "f,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,1");
  tflowsender sender(true);
  Configure(sender);
  sender.Settings.SpeedMode = 3;
  sender.Settings.MaxPackets = 1;
  sender.Start();
  ASSERT_TRUE(EndsByItself(sender));
  EXPECT_EQ(sender.FailureMessage(), "");
  const auto got = Receiver.Receive(ReceiveTimeoutMs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Bytes.size(), 65496u);
  EXPECT_EQ(Be16(got->Bytes, 2), 1364);
}

// Runs sender to its end with SenderTest's flows and no wait, and answers what arrived.
std::vector<TReceivedDatagram> RunToEnd(tflowsender& sender, TLoopbackReceiver& receiver) {
  sender.Settings.SpeedMode = 3;
  sender.Start();
  EXPECT_TRUE(EndsByItself(sender));
  EXPECT_EQ(sender.FailureMessage(), "");
  return receiver.Drain();
}

// The header fields of a datagram of any format.
struct THeader {
  std::uint32_t Id, Uptime, Sequence;
};
THeader HeaderOf(const std::vector<std::uint8_t>& d) {
  switch (Be16(d, 0)) {
    case 5: return {d[21], Be32(d, 4), Be32(d, 16)};
    case 9: return {Be32(d, 16), Be32(d, 4), Be32(d, 12)};
    default: return {Be32(d, 12), 0, Be32(d, 8)};
  }
}

// Three exporters take turns: each from its own socket, with its own ID, sequence and uptime, and
// a tally of what it sent.
TEST_F(SenderTest, ExportersTakeTurnsEachWithItsOwnSocketIdSequenceAndUptime) {
  for (const TExportFormat format : {efNetFlowV5, efNetFlowV9, efIpfix}) {
    const std::string label = ExportFormatName(format);
    tflowsender sender(true);
    Configure(sender);
    sender.Settings.Export.Format = format;
    sender.Settings.Export.DomainId = 10;
    sender.Settings.Exporters = 3;
    sender.Settings.MaxPackets = 9;
    sender.Settings.CountRecords = true;
    const auto got = InTurnOrder(RunToEnd(sender, Receiver));
    ASSERT_EQ(got.size(), 9u) << label;
    EXPECT_EQ(sender.PacketsSent.load(), 9) << label;
    const auto& tallies = sender.ExporterTallies();
    ASSERT_EQ(tallies.size(), 3u) << label;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::size_t k = i % 3;
      const std::uint32_t round = static_cast<std::uint32_t>(i / 3);
      const THeader h = HeaderOf(got[i].Bytes);
      const std::string at = label + ", datagram " + std::to_string(i);
      EXPECT_EQ(got[i].FromPort, got[k].FromPort) << at;
      EXPECT_EQ(got[i].FromPort, tallies[k].SourcePort) << at;
      if (k > 0) {
        EXPECT_NE(got[i].FromPort, got[i - 1].FromPort) << at;
      }
      EXPECT_EQ(h.Id, 10 + k) << at;
      EXPECT_EQ(h.Sequence, format == efNetFlowV9 ? round : 3 * round) << at;
      // Sent right after exporter 0's, and up k seconds longer.
      if (format != efIpfix) {
        const std::uint32_t ahead = h.Uptime - HeaderOf(got[i - k].Bytes).Uptime;
        EXPECT_GE(ahead, 1000 * k) << at;
        EXPECT_LE(ahead, 1000 * k + 500) << at;
      }
    }
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(tallies[k].Id, 10 + k) << label;
      EXPECT_EQ(tallies[k].Datagrams, 3u) << label;
      EXPECT_EQ(tallies[k].Records, 9u) << label;
      EXPECT_EQ(tallies[k].FirstSequence, 0u) << label;
      EXPECT_EQ(tallies[k].LastSequence, format == efNetFlowV9 ? 2u : 6u) << label;
      bytes += tallies[k].Bytes;
    }
    // Per flow, by list index: the disabled flow has none.
    const auto& flows = sender.FlowTallies();
    ASSERT_EQ(flows.size(), 4u) << label;
    EXPECT_EQ(flows[0].Records, 9u) << label;
    EXPECT_EQ(flows[1].Records, 0u) << label;
    EXPECT_EQ(flows[2].Records, 9u) << label;
    EXPECT_EQ(flows[2].Bytes, 9u * 40) << label;
    EXPECT_EQ(flows[0].Bytes + flows[2].Bytes + flows[3].Bytes, bytes) << label;
  }
}

// What leaves under each fault, told by the v5 sequence numbers (3 records a datagram) of one
// exporter's six datagrams; chances of 1 make it certain.
TEST_F(SenderTest, EachFaultChangesWhatLeaves) {
  struct {
    const char* Label;
    TSenderFaults Faults;
    std::vector<std::uint32_t> Sequences;  // what arrives, in order
    std::uint64_t Dropped, Gaps, Duplicated, Reordered;
  } cases[] = {
      {"none", {}, {0, 3, 6, 9, 12, 15}, 0, 0, 0, 0},
      {"drop", {1, 0, 0}, {}, 6, 0, 0, 0},
      {"duplicate", {0, 1, 0}, {0, 0, 3, 3, 6, 6, 9, 9, 12, 12, 15, 15}, 0, 0, 6, 0},
      // Each held datagram goes out after the next; the run's end sends the last one held.
      {"reorder", {0, 0, 1}, {3, 0, 9, 6, 15, 12}, 0, 0, 0, 3},
      {"reorder at the end", {0, 0, 1}, {3, 0, 9, 6, 12}, 0, 0, 0, 3},
  };
  for (const auto& c : cases) {
    tflowsender sender(true);
    Configure(sender);
    sender.Settings.Faults = c.Faults;
    sender.Settings.MaxPackets = std::string(c.Label) == "reorder at the end" ? 5 : 6;
    const auto got = RunToEnd(sender, Receiver);
    std::vector<std::uint32_t> sequences;
    for (const auto& d : got) sequences.push_back(HeaderOf(d.Bytes).Sequence);
    EXPECT_EQ(sequences, c.Sequences) << c.Label;
    const TExporterTally& tally = sender.ExporterTallies().at(0);
    EXPECT_EQ(tally.Datagrams, sender.Settings.MaxPackets) << c.Label;
    EXPECT_EQ(tally.Dropped, c.Dropped) << c.Label;
    EXPECT_EQ(tally.DroppedRecords, 3 * c.Dropped) << c.Label;
    EXPECT_EQ(tally.Gaps, c.Gaps) << c.Label;
    EXPECT_EQ(tally.Duplicated, c.Duplicated) << c.Label;
    EXPECT_EQ(tally.Reordered, c.Reordered) << c.Label;
    EXPECT_EQ(sender.PacketsSent.load(), sender.Settings.MaxPackets) << c.Label;
  }
}

// Dropped datagrams leave gaps in the sequence that the tally counts, and the records that do
// arrive are those of a run without faults: the faults draw from a generator of their own.
TEST_F(SenderTest, DropsLeaveGapsAndTheRecordsStayTheSame) {
  const auto run = [&](double drop) {
    RandSeed(42);
    tflowsender sender(true);
    Configure(sender);
    sender.Settings.Faults.Drop = drop;
    sender.Settings.Faults.Seed = 42;
    sender.Settings.MaxPackets = 200;
    auto got = RunToEnd(sender, Receiver);
    return std::make_pair(std::move(got), sender.ExporterTallies().at(0));
  };
  const auto [all, none] = run(0);
  const auto [some, tally] = run(0.3);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(some.size(), 200 - tally.Dropped);
  EXPECT_GT(tally.Dropped, 20u);
  std::uint64_t gaps = 0;
  std::uint32_t expected = 0;
  for (const auto& d : some) {
    const std::uint32_t sequence = HeaderOf(d.Bytes).Sequence;
    if (sequence != expected) ++gaps;
    expected = sequence + 3;
    // Addresses, packets, bytes and ports of every record, as the run without faults drew them.
    const auto& same = all.at(sequence / 3).Bytes;
    for (std::size_t r = 0; r < 3; ++r) {
      for (const auto& [from, to] : {std::pair{0, 8}, {16, 24}, {32, 36}}) {
        for (std::size_t b = RecordAt(r) + from; b < RecordAt(r) + to; ++b) {
          ASSERT_EQ(d.Bytes[b], same[b]) << "sequence " << sequence << ", byte " << b;
        }
      }
    }
  }
  EXPECT_EQ(tally.Gaps, gaps);
}

// Batches change nothing but the timing: what each exporter sends, in which order, with which
// faults, and what the tallies say, is what the sender that sends datagram by datagram (pacing
// mode 0) sends from the same seeds; a pass of several datagrams may span batches.
TEST_F(SenderTest, BatchesSendWhatTheUnbatchedSenderSends) {
  struct TRun {
    std::vector<std::vector<std::vector<std::uint8_t>>> ByExporter;  // by source port's turn
    std::vector<TExporterTally> Tallies;
    std::int64_t Packets = 0, Flows = 0;
  };
  const auto run = [&](TExportFormat format, bool batched) {
    RandSeed(7);
    tflowsender sender(true);
    Configure(sender);
    sender.Settings.SpeedMode = batched ? 3 : 0;
    sender.Settings.Interval = 0;
    sender.Settings.Export.Format = format;
    sender.Settings.Export.MaxDatagram = 200;  // v9, IPFIX: two datagrams a pass
    sender.Settings.Exporters = 2;
    sender.Settings.Faults = {0.2, 0.2, 0.2, 0, false, 7};
    sender.Settings.MaxPackets = 401;
    sender.Start();
    EXPECT_TRUE(EndsByItself(sender));
    EXPECT_EQ(sender.FailureMessage(), "");
    TRun result;
    std::vector<std::uint16_t> ports;
    for (const TReceivedDatagram& d : Receiver.Drain()) {
      auto at = std::find(ports.begin(), ports.end(), d.FromPort);
      if (at == ports.end()) {
        ports.push_back(d.FromPort);
        result.ByExporter.emplace_back();
        at = ports.end() - 1;
      }
      result.ByExporter[static_cast<std::size_t>(at - ports.begin())].push_back(d.Bytes);
    }
    result.Tallies = sender.ExporterTallies();
    result.Packets = sender.PacketsSent;
    result.Flows = sender.FlowsSent;
    return result;
  };
  for (const TExportFormat format : {efNetFlowV5, efNetFlowV9, efIpfix}) {
    const std::string label = ExportFormatName(format);
    const TRun one = run(format, false);
    const TRun batched = run(format, true);
    EXPECT_EQ(batched.Packets, 401) << label;
    EXPECT_EQ(batched.Packets, one.Packets) << label;
    EXPECT_EQ(batched.Flows, one.Flows) << label;
    ASSERT_EQ(batched.ByExporter.size(), 2u) << label;
    ASSERT_EQ(one.ByExporter.size(), 2u) << label;
    for (std::size_t k = 0; k < 2; ++k) {
      const auto& a = one.ByExporter[k];
      const auto& b = batched.ByExporter[k];
      ASSERT_EQ(b.size(), a.size()) << label << ", exporter " << k;
      ASSERT_GT(a.size(), 2 * TUdpClient::MaxBatch) << label;
      for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string at = label + ", exporter " + std::to_string(k) + ", datagram " +
                               std::to_string(i);
        ASSERT_EQ(b[i].size(), a[i].size()) << at;
        EXPECT_EQ(HeaderOf(b[i]).Sequence, HeaderOf(a[i]).Sequence) << at;
        EXPECT_EQ(HeaderOf(b[i]).Id, HeaderOf(a[i]).Id) << at;
        if (format == efNetFlowV5) {
          // Addresses, packets, bytes and ports of every record (not the times).
          for (std::size_t r = 0; r < (a[i].size() - 24) / 48; ++r) {
            for (const auto& [from, to] : {std::pair{0, 8}, {16, 24}, {32, 36}}) {
              for (std::size_t x = RecordAt(r) + from; x < RecordAt(r) + to; ++x) {
                ASSERT_EQ(b[i][x], a[i][x]) << at << ", byte " << x;
              }
            }
          }
        }
      }
      const TExporterTally& ta = one.Tallies.at(k);
      const TExporterTally& tb = batched.Tallies.at(k);
      EXPECT_NE(tb.SourcePort, 0) << label;
      EXPECT_EQ(std::tie(tb.Datagrams, tb.Records, tb.FirstSequence, tb.LastSequence, tb.Dropped,
                         tb.DroppedRecords, tb.Gaps, tb.Duplicated, tb.Reordered),
                std::tie(ta.Datagrams, ta.Records, ta.FirstSequence, ta.LastSequence, ta.Dropped,
                         ta.DroppedRecords, ta.Gaps, ta.Duplicated, ta.Reordered))
          << label << ", exporter " << k;
      EXPECT_GT(tb.Dropped * tb.Duplicated * tb.Reordered, 0u) << label;
    }
  }
}

// A reboot brings sequence and uptime back to zero and the templates into the next datagram.
TEST_F(SenderTest, AnExporterRebootsEverySoManySeconds) {
  tflowsender sender(true);
  Configure(sender);
  sender.Settings.Export.Format = efNetFlowV9;
  sender.Settings.Export.TemplatePackets = 0;
  sender.Settings.Export.TemplateSeconds = 0;
  sender.Settings.Faults.RebootSeconds = 0.2;
  sender.Settings.RatePerSecond = 50;
  sender.Settings.MaxPackets = 30;  // 0.6 s: reboots at 0.2 s and 0.4 s
  sender.Start();
  ASSERT_TRUE(EndsByItself(sender));
  const auto got = Receiver.Drain();
  ASSERT_EQ(got.size(), 30u);
  std::uint64_t restarts = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const THeader h = HeaderOf(got[i].Bytes);
    const bool templates = Be16(got[i].Bytes, 20) == 0;
    if (i > 0 && h.Sequence == 0) {
      ++restarts;
      EXPECT_LT(h.Uptime, 1000u) << "datagram " << i << ": uptime from zero";
    }
    EXPECT_EQ(templates, i == 0 || h.Sequence == 0) << "datagram " << i;
    if (i > 0 && h.Sequence != 0) {
      EXPECT_EQ(h.Sequence, HeaderOf(got[i - 1].Bytes).Sequence + 1) << "datagram " << i;
    }
  }
  EXPECT_GE(restarts, 1u);
  EXPECT_EQ(sender.ExporterTallies().at(0).Reboots, restarts);
}

TEST_F(SenderTest, ASenderNeverStartedSendsNothing) {
  {
    tflowsender sender(true);
    Configure(sender);
    sender.Settings.SpeedMode = 3;
    sender.WaitFor();  // returns at once
    EXPECT_FALSE(sender.Finished());
  }
  {
    tflowsender sender(true);  // stopped before it began: the body never runs
    Configure(sender);
    sender.Settings.SpeedMode = 3;
    sender.Terminate();
    sender.Start();
    ASSERT_TRUE(EndsByItself(sender));
    EXPECT_EQ(sender.PacketsSent.load(), 0);
    EXPECT_EQ(sender.FailureMessage(), "");
  }
  EXPECT_TRUE(Receiver.Drain().empty());
}

// Another thread takes and resets the two per-second counters while the sender runs; nothing
// may be lost or counted twice.
// Two readers of the counters (the statistics line and a metrics scrape, say) each compute their
// own rates while the run goes on: neither takes anything from the other, and each one's rates
// add up to the run's totals.
TEST_F(SenderTest, TwoReadersOfTheCountersEachSeeEveryPacket) {
  constexpr std::int64_t Packets = 20000;
  tflowsender sender(true);
  Configure(sender);
  sender.Settings.SpeedMode = 3;
  sender.Settings.MaxPackets = Packets;
  TRateReader first, second;
  std::int64_t firstPackets = 0, firstFlows = 0, secondPackets = 0, readings = 0;
  TSenderTotals previous;
  sender.Start();
  const auto until = steady_clock::now() + RunDeadline;
  while (!sender.Finished() && steady_clock::now() < until) {
    const TSenderTotals now = sender.Totals();
    EXPECT_GE(now.Packets, previous.Packets) << "the counters only grow";
    previous = now;
    const TSenderCounters a = first.Read(now);
    firstPackets += a.Packets;
    firstFlows += a.Flows;
    if (++readings % 3 == 0) secondPackets += second.Read(sender.Totals()).Packets;
  }
  ASSERT_TRUE(EndsByItself(sender));
  EXPECT_EQ(sender.FailureMessage(), "");
  EXPECT_EQ(sender.PacketsSent.load(), Packets);
  const TSenderCounters last = first.Read(sender.Totals());
  EXPECT_EQ(firstPackets + last.Packets, Packets) << readings << " readings";
  EXPECT_EQ(firstFlows + last.Flows, 3 * Packets) << readings << " readings";
  EXPECT_EQ(last.PacketsSent, Packets);
  EXPECT_EQ(secondPackets + second.Read(sender.Totals()).Packets, Packets) << readings << " readings";
}

// The count agrees with the rounded deadlines at their edges, for rates whose periods are
// whole, fractional and sub-nanosecond, and stays bounded for a schedule beyond its reach.
TEST(ScheduledDatagrams, CountsTheDatagramsWhoseTimeHasCome) {
  using std::chrono::nanoseconds;
  const auto offset = [](std::int64_t k, double rate) {
    return std::chrono::duration_cast<steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(k) / rate));
  };
  for (const double rate : {1.0, 3.0, 1000.0, 7777.7, 100000.0, 3e9}) {
    for (const std::int64_t k : {std::int64_t{0}, std::int64_t{1}, std::int64_t{2},
                                 std::int64_t{999}, std::int64_t{123457}}) {
      const auto at = offset(k, rate);
      const auto label = std::to_string(rate) + "/s, datagram " + std::to_string(k);
      // Several datagrams may share a deadline when the period is below the clock's tick.
      std::int64_t sharing = 1;
      while (offset(k + sharing, rate) == at) ++sharing;
      EXPECT_EQ(ScheduledDatagrams(at, rate), static_cast<std::uint64_t>(k + sharing)) << label;
      if (k > 0 && offset(k - 1, rate) < at) {
        EXPECT_EQ(ScheduledDatagrams(at - nanoseconds(1), rate), static_cast<std::uint64_t>(k))
            << label;
      }
    }
  }
  EXPECT_EQ(ScheduledDatagrams(nanoseconds(-1), 1000), 0u);
  EXPECT_EQ(ScheduledDatagrams(std::chrono::hours(24), 1000), 86400001u);
  EXPECT_EQ(ScheduledDatagrams(std::chrono::hours(24), 0.001), 87u);
  // The schedule reaches no further than 1e9 s.
  EXPECT_EQ(ScheduledDatagrams(steady_clock::duration::max(), 1), 1000000001u);
}

TEST(TickCount, ReadsTheTickCountWithTheWallClock) {
  const std::uint32_t before = GetTickCount();
  const TTickReading reading = ReadTickCount();
  const std::uint32_t after = GetTickCount();
  EXPECT_LE(reading.Ticks - before, after - before);  // in order, across a wrap too
  EXPECT_LT(reading.UnixNsecs, 1000000000u);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  EXPECT_LE(std::abs(static_cast<long long>(reading.UnixSecs) - secs), 5);
}

}  // namespace
}  // namespace vandrel
