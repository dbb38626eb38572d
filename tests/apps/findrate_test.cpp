// The search for the highest loss-free rate against simulated collectors, and the readers of the
// texts its oracles take in (/proc/net/udp, /proc/net/snmp, a count command's output).

#include "apps/findrate.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <cmath>
#include <string>
#include <vector>

namespace vandrel::testing {
namespace {

// A collector that takes Capacity datagrams/s (times a noise factor that changes from trial to
// trial) and loses the rest, behind a sender that reaches at most SenderLimit datagrams/s.
struct TSimulatedCollector {
  double Capacity = 0;
  double Noise = 0;  // each trial's capacity is off by up to this share, up and down in turn
  double SenderLimit = 1e12;
  // Scales a trial's counts but not its rates: an excess of 0.04 datagrams/s is 0.4 datagrams in
  // 10 s, which rounds to no loss, but 1.2 in 30 s, which rounds to 1.
  double Seconds = 10;
  int Trials = 0;

  // Answers a trial by arithmetic alone: the asked rate is cut to SenderLimit, and what exceeds
  // this trial's capacity is lost. Rate and Verification are left unset here, although the tests
  // read both from the trials FindRate returns, so the search has to fill them in.
  TTrialAnswer operator()(double Rate) {
    // The two remainders give a cycle of six factors: 0, -0.5, +1, 0, +0.5, -1. With Capacity
    // 50000 and Noise 0.02 the capacities are 50000, 49500, 51000, 50000, 50500 and 49000, so the
    // same rate can pass in one trial and lose in another.
    const double wobble = Noise * (Trials % 2 == 0 ? 1 : -1) * ((Trials % 3) / 2.0);
    ++Trials;
    const double reached = std::min(Rate, SenderLimit);
    const double capacity = Capacity * (1 + wobble);
    TTrialAnswer answer;
    TTrial& trial = answer.Trial;
    trial.SentRate = reached;
    trial.Datagrams = static_cast<std::uint64_t>(std::llround(reached * Seconds));
    trial.Records = trial.Datagrams * 30;
    trial.Sent = trial.Datagrams;
    trial.Lost = static_cast<std::uint64_t>(std::llround(std::max(0.0, reached - capacity) * Seconds));
    // A tenth of slack: with SenderLimit 3000 a trial asked for 3300 is not flagged (3000 against
    // 2970), one asked for 4000 is (3000 against 3600).
    trial.SenderLimited = reached < 0.9 * Rate;
    return answer;
  }
};

// The capacities lie above, at and below the start rate, so the search must climb in some cases
// and come down in others. With noise the limit itself moves between trials, which is why the
// bounds on the result widen by it.
TEST(FindRate, FindsTheCapacityOfSimulatedCollectors) {
  struct {
    double Capacity;
    double Noise;
    double StartRate;
    double Growth;
    double Precision;
  } cases[] = {
      {2000, 0, 1000, 2, 0.05},     {5000, 0, 1000, 2, 0.05},  {123456, 0, 1000, 2, 0.01},
      {700, 0, 1000, 2, 0.05},      {3, 0, 1000, 2, 0.05},     {50000, 0.02, 1000, 1.5, 0.05},
      {9000, 0.03, 100, 4, 0.02},   {1000, 0, 1000, 2, 0.05},
  };
  for (const auto& c : cases) {
    TSimulatedCollector collector{c.Capacity, c.Noise};
    TSearchSettings settings;
    settings.StartRate = c.StartRate;
    settings.Growth = c.Growth;
    settings.Precision = c.Precision;
    const TSearchResult result = FindRate(settings, std::ref(collector));
    const std::string label = "capacity " + std::to_string(c.Capacity) + " noise " +
                              std::to_string(c.Noise) + " start " + std::to_string(c.StartRate);
    EXPECT_EQ(result.End, ESearchEnd::Found) << label;
    // ASSERT and not EXPECT, because the checks below dereference Best and FirstLoss; a failure
    // here leaves the whole test, later cases included.
    ASSERT_TRUE(result.Best) << label;
    ASSERT_TRUE(result.FirstLoss) << label;
    EXPECT_LE(result.Best->Rate, c.Capacity * (1 + c.Noise)) << label;
    // The lowest capacity the noise allows, less the precision: for 50000, 0.02 and 0.05 that is
    // 50000 * 0.98 * 0.95 = 46550, against an upper bound of 51000.
    EXPECT_GE(result.Best->Rate, c.Capacity * (1 - c.Noise) * (1 - c.Precision)) << label;
    EXPECT_LT(result.Best->Rate, result.FirstLoss->Rate) << label;
    // The precision is a share of the losing rate, not of the best one: with 0.05 and a first loss
    // at 2000, the best rate must be at least 1900.
    EXPECT_LE(result.FirstLoss->Rate - result.Best->Rate, c.Precision * result.FirstLoss->Rate)
        << label;
    EXPECT_EQ(result.Best->LossFraction(), 0) << label;
    EXPECT_GT(result.FirstLoss->LossFraction(), 0) << label;
    EXPECT_LE(result.Trials.size(), 30u) << label;
  }
}

TEST(FindRate, TakesTheLossLimitAsNoLoss) {
  // Losing (r - C) / r at rate r: 1 % lost at r = C / 0.99.
  TSimulatedCollector collector{10000};
  TSearchSettings settings;
  settings.Loss = 0.01;
  settings.Precision = 0.01;
  const TSearchResult result = FindRate(settings, std::ref(collector));
  ASSERT_TRUE(result.Best);
  // The limit admits rates over the capacity: at 10050 some 50 datagrams/s are lost, 0.5 %, which
  // still passes. The highest passing rate is 10000 / 0.99, about 10101.
  EXPECT_GT(result.Best->Rate, 10000);
  EXPECT_LE(result.Best->LossFraction(), 0.01);
  EXPECT_GE(result.Best->Rate, 10000 / 0.99 * 0.98);
}

TEST(FindRate, EndsAtTheBoundsItIsGiven) {
  struct {
    const char* Name;
    double Capacity;
    double SenderLimit;
    double MaxRate;
    ESearchEnd End;
    double BestRate;  // 0: none
    // Whether the sender fell short during the search. It can be true with End at Found, as in the
    // last case: 3000 reached loses 500/s, so the collector's limit lies below the sender's.
    bool SenderCeiling;
  } cases[] = {
      // The sender cannot outrun the collector: its limit is reported, not the collector's.
      {"sender limit", 1e6, 3000, 0, ESearchEnd::SenderLimit, 3000, true},
      {"max rate", 1e6, 1e12, 5000, ESearchEnd::MaxRate, 5000, false},
      {"loss at every rate", 0, 1e12, 0, ESearchEnd::NoRate, 0, false},
      // The sender falls short while the collector loses: the loss counts at the rate reached.
      {"sender limit above the capacity", 2500, 3000, 0, ESearchEnd::Found, 2500, true},
  };
  for (const auto& c : cases) {
    TSimulatedCollector collector{c.Capacity, 0, c.SenderLimit};
    TSearchSettings settings;
    settings.MaxRate = c.MaxRate;
    const TSearchResult result = FindRate(settings, std::ref(collector));
    EXPECT_EQ(SearchEndWord(result.End), SearchEndWord(c.End)) << c.Name;
    EXPECT_EQ(result.SenderCeiling.has_value(), c.SenderCeiling) << c.Name;
    if (c.BestRate == 0) {
      EXPECT_FALSE(result.Best) << c.Name;
    } else if (c.End == ESearchEnd::Found) {
      ASSERT_TRUE(result.Best) << c.Name;
      EXPECT_LE(result.Best->Rate, c.BestRate) << c.Name;
      EXPECT_GE(result.Best->Rate, c.BestRate * 0.95) << c.Name;
    } else {
      ASSERT_TRUE(result.Best) << c.Name;
      // An exact match, because these results are bounds and not narrowed values. The simulated
      // sender is flagged only when asked for more than 3333, so the 3000 has to be the rate it
      // reached and not the rate asked for.
      EXPECT_EQ(result.Best->Rate, c.BestRate) << c.Name;
    }
  }
}

// Three trials pass and the fourth ends the search. What was known by then must survive in the
// result, for a stop and a failure alike, and the unfinished trial must be neither listed nor
// reported.
TEST(FindRate, KeepsTheResultSoFarWhenATrialIsStoppedOrFails) {
  for (const ETrialEnd end : {ETrialEnd::Stopped, ETrialEnd::Failed}) {
    TSimulatedCollector collector{100000};
    std::vector<double> seen;
    const auto runner = [&](double Rate) {
      if (seen.size() == 3) return TTrialAnswer{end, {}, "count command failed"};
      seen.push_back(Rate);
      return collector(Rate);
    };
    std::size_t reported = 0;
    const TSearchResult result =
        FindRate(TSearchSettings{}, runner, [&](const TTrial&) { ++reported; });
    EXPECT_EQ(result.End, end == ETrialEnd::Stopped ? ESearchEnd::Stopped : ESearchEnd::Failed);
    EXPECT_EQ(result.Trials.size(), 3u);
    EXPECT_EQ(reported, 3u);
    ASSERT_TRUE(result.Best);
    EXPECT_EQ(result.Best->Rate, 4000);
    // The runner hands over the same text for both ends, but only a failure may pass it on as a
    // problem.
    EXPECT_EQ(result.Problem, end == ETrialEnd::Failed ? "count command failed" : "");
  }
}

// A collector that rides out a short trial in its buffer: it takes Burst datagrams/s for a
// short trial but only Sustained for a verification, as a socket buffer that fills slowly does.
TEST(FindRate, ConfirmsTheBestRateWithALongerTrial) {
  struct {
    const char* Name;
    double Burst;
    double Sustained;
    double MaxRate;
    double SenderLimit;
    // The verification can change the end: a cap of 5000 or a sender limit of 3000 that the short
    // trials pass becomes Found once the long trial loses there, since the collector's own limit
    // then lies lower.
    ESearchEnd End;
  } cases[] = {
      {"the best rate holds", 8000, 8000, 0, 1e12, ESearchEnd::Found},
      {"the best rate loses in its verification", 8000, 5000, 0, 1e12, ESearchEnd::Found},
      {"every short trial's rate loses in a long one", 8000, 700, 0, 1e12, ESearchEnd::Found},
      {"far below every short trial's rate", 8000, 30, 0, 1e12, ESearchEnd::Found},
      {"max rate that does not hold", 1e6, 3000, 5000, 1e12, ESearchEnd::Found},
      {"sender limit that does not hold", 1e6, 2500, 0, 3000, ESearchEnd::Found},
      {"sender limit that holds", 1e6, 1e6, 0, 3000, ESearchEnd::SenderLimit},
  };
  for (const auto& c : cases) {
    // Two objects stand for one collector: the first answers the short trials, the second the
    // verifications. They share the sender limit, so only capacity and length differ.
    TSimulatedCollector shortTrials{c.Burst, 0, c.SenderLimit};
    TSimulatedCollector longTrials{c.Sustained, 0, c.SenderLimit, 30};
    TSearchSettings settings;
    settings.MaxRate = c.MaxRate;
    std::vector<TTrial> seen;
    const TSearchResult result =
        FindRate(settings, std::ref(shortTrials), [&](const TTrial& T) { seen.push_back(T); },
                 std::ref(longTrials));
    EXPECT_EQ(SearchEndWord(result.End), SearchEndWord(c.End)) << c.Name;
    ASSERT_TRUE(result.Best) << c.Name;
    // The result is a rate that held through a verification, and the last trial is that one.
    EXPECT_TRUE(result.Best->Verification) << c.Name;
    EXPECT_EQ(result.Best->LossFraction(), 0) << c.Name;
    ASSERT_FALSE(result.Trials.empty()) << c.Name;
    EXPECT_TRUE(result.Trials.back().Verification) << c.Name;
    EXPECT_LE(result.Best->Rate, std::min(c.Sustained, c.SenderLimit)) << c.Name;
    if (c.End == ESearchEnd::Found) {
      // Verified results get 10 % of slack: for a Sustained of 30 the best rate lies between 27
      // and 30, more than 250 times below the 8000 of the short trials.
      EXPECT_GE(result.Best->Rate, c.Sustained * 0.9) << c.Name;
      ASSERT_TRUE(result.FirstLoss) << c.Name;
      // FirstLoss must stay above Best after the steps down as well, so that the two still enclose
      // the limit.
      EXPECT_GT(result.FirstLoss->Rate, result.Best->Rate) << c.Name;
    }
    EXPECT_EQ(seen.size(), result.Trials.size()) << c.Name;
    // Verifications are long: a search steps down from a lost one in growing steps (at most
    // halving the rate) and then halves the gap, rather than creeping down by the precision.
    EXPECT_LE(std::count_if(result.Trials.begin(), result.Trials.end(),
                            [](const TTrial& T) { return T.Verification; }),
              16)
        << c.Name;
  }
  // Without a verification runner the search ends on short trials alone, as before.
  TSimulatedCollector collector{8000};
  const TSearchResult plain = FindRate(TSearchSettings{}, std::ref(collector));
  ASSERT_TRUE(plain.Best);
  EXPECT_FALSE(plain.Best->Verification);
  for (const TTrial& trial : plain.Trials) EXPECT_FALSE(trial.Verification);
}

TEST(FindRate, AVerificationStoppedOrFailedEndsTheSearch) {
  for (const ETrialEnd end : {ETrialEnd::Stopped, ETrialEnd::Failed}) {
    TSimulatedCollector collector{8000};
    // No verification completes here, so the best rate of the short trials stays in the result,
    // with Verification false to show that it was not confirmed.
    const auto verification = [&](double) { return TTrialAnswer{end, {}, "sender failed"}; };
    const TSearchResult result = FindRate(TSearchSettings{}, std::ref(collector), {}, verification);
    EXPECT_EQ(result.End, end == ETrialEnd::Stopped ? ESearchEnd::Stopped : ESearchEnd::Failed);
    ASSERT_TRUE(result.Best);
    EXPECT_FALSE(result.Best->Verification);
  }
}

TCollectorAddress V4(std::uint8_t A, std::uint8_t B, std::uint8_t C, std::uint8_t D,
                     std::uint16_t Port) {
  // The octets go in as written, first one first, and fill only the first four places of Bytes;
  // the port is stored as the plain number.
  TCollectorAddress address;
  address.Family = AF_INET;
  address.Bytes[0] = A;
  address.Bytes[1] = B;
  address.Bytes[2] = C;
  address.Bytes[3] = D;
  address.Port = Port;
  return address;
}

TCollectorAddress V6Loopback(std::uint16_t Port) {
  TCollectorAddress address;
  address.Family = AF_INET6;
  address.Bytes[15] = 1;
  address.Port = Port;
  return address;
}

// As this (little-endian) host's kernel writes them: 127.0.0.1 is 0100007F, port 2055 is 0807.
const char* const ProcUdp =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode ref pointer drops\n"
    "  1: 0100007F:0807 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000 0 1 2 "
    "0000000000000000 5\n"
    "  2: 00000000:0807 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000 0 2 2 "
    "0000000000000000 7\n"
    "  3: 0200007F:0807 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000 0 3 2 "
    "0000000000000000 100\n"
    "  4: 0100007F:0808 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000 0 4 2 "
    "0000000000000000 9\n";

const char* const ProcUdp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "  1: 00000000000000000000000001000000:0807 00000000000000000000000000000000:0000 07 "
    "00000000:00000000 00:00000000 00000000  1000 0 5 2 0000000000000000 11\n"
    "  2: 0000000000000000FFFF00000100007F:0807 00000000000000000000000000000000:0000 07 "
    "00000000:00000000 00:00000000 00000000  1000 0 6 2 0000000000000000 13\n"
    "  3: 00000000000000000000000000000000:18BB 00000000000000000000000000000000:0000 07 "
    "00000000:00000000 00:00000000 00000000  1000 0 7 2 0000000000000000 17\n";

TEST(SocketDrops, AddsUpTheSocketsThatReceiveForTheCollector) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "texts of a little-endian host";
  struct {
    const char* Name;
    const char* Text;
    // Tells which table Text is. An IPv6 collector finds nothing in the IPv4 table, not even the
    // wildcard row on its port, while an IPv4 one can match mapped and wildcard rows of the IPv6
    // table.
    bool V6;
    TCollectorAddress Collector;
    // No value means that no socket matched, which is not the same as a matching socket with 0
    // drops.
    std::optional<std::uint64_t> Drops;
  } cases[] = {
      {"its address and the wildcard", ProcUdp, false, V4(127, 0, 0, 1, 2055), 12},
      {"another loopback address", ProcUdp, false, V4(127, 0, 0, 2, 2055), 107},
      {"the wildcard only", ProcUdp, false, V4(10, 1, 2, 3, 2055), 7},
      {"nothing on the port", ProcUdp, false, V4(127, 0, 0, 1, 9999), std::nullopt},
      {"an IPv6 collector in udp", ProcUdp, false, V6Loopback(2055), std::nullopt},
      {"::1", ProcUdp6, true, V6Loopback(2055), 11},
      {"IPv4-mapped", ProcUdp6, true, V4(127, 0, 0, 1, 2055), 13},
      {"the IPv6 wildcard", ProcUdp6, true, V4(127, 0, 0, 1, 6331), 17},
      {"empty", "", false, V4(127, 0, 0, 1, 2055), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketDrops(c.Text, c.V6, c.Collector), c.Drops) << c.Name;
  }
}

// A group takes two lines, names and then values, matched by position: RcvbufErrors is the fifth
// name and 55 the fifth value. The colon keeps the group Udp: apart from UdpLite:, whose counter
// is 99.
TEST(SnmpCounter, ReadsTheCounterOfItsGroup) {
  const char* const snmp =
      "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
      "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\n"
      "Udp: 100 2 3 400 55 0\n"
      "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\n"
      "UdpLite: 0 0 0 0 99 0\n";
  EXPECT_EQ(SnmpCounter(snmp, "Udp:", "RcvbufErrors"), 55u);
  EXPECT_EQ(SnmpCounter(snmp, "UdpLite:", "RcvbufErrors"), 99u);
  EXPECT_EQ(SnmpCounter(snmp, "Udp:", "Missing"), std::nullopt);
  EXPECT_EQ(Snmp6Counter("Udp6InDatagrams  12\nUdp6RcvbufErrors   8\n", "Udp6RcvbufErrors"), 8u);
  EXPECT_EQ(Snmp6Counter("Udp6InDatagrams  12\n", "Udp6RcvbufErrors"), std::nullopt);
}

// A comma between digits groups thousands (1,234,567 is one number), but one followed by a space
// separates. A fraction is dropped and not read as a number of its own: 12.75 gives 12, not 75.
TEST(LastNumber, TakesTheLastCountPrinted) {
  struct {
    const char* Text;
    std::optional<std::uint64_t> Number;
  } cases[] = {
      {"42\n", 42},
      {"Flows: 6, Packets: 63, Bytes: 9000\n", 9000},
      {"Ident: none\nFlows: 123456\n", 123456},
      {"total 1,234,567 records", 1234567},
      {"rate 12.5 then 7", 7},
      {"12.75", 12},
      {"records: 3\n\n", 3},
      {"no number here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LastNumber(c.Text), c.Number) << c.Text;
}

// Blocked and ignored signals pass through fork and exec, so a command inherits both unless they
// are reset for it. Without the reset the first command would print at least 0x5002, 20482, for
// SIGINT, SIGTERM and SIGPIPE.
TEST(CountCommand, RunsWithNoSignalBlockedOrIgnored) {
  // As vandrel-send runs it: the stop signals blocked, SIGPIPE ignored.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  const auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  // The shell prints its blocked and ignored signals among SIGHUP, SIGINT, SIGPIPE and SIGTERM
  // (bits 0, 1, 12 and 14: 0x5003); none is the answer 0.
  TCountCommandOracle clean(
      "blk=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status); "
      "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); "
      "echo $(( (0x$blk | 0x$ign) & 0x5003 ))",
      false);
  // Prints a number and then fails: the exit status must win over the 12.
  TCountCommandOracle failing("echo 12; exit 4", false);
  TCountCommandOracle silent("echo none", false);
  std::string problem;
  // The commands have to run before the signals are restored below; afterwards there would be
  // nothing left to reset.
  const auto answer = clean.Read(problem);
  std::string failingProblem, silentProblem;
  const auto failed = failing.Read(failingProblem);
  const auto nothing = silent.Read(silentProblem);
  ::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(answer, 0u) << problem;
  EXPECT_EQ(failed, std::nullopt);
  EXPECT_EQ(failingProblem, "--count-command failed (exit status 4)");
  EXPECT_EQ(nothing, std::nullopt);
  EXPECT_EQ(silentProblem, "--count-command printed no number");
}

// With CountsLoss the result is After - Before (25 - 10 = 15) and Sent plays no part; without it,
// it is Sent less the growth of the count, 1000 - (1090 - 100) = 10. Where that would be negative
// the answer is 0, as an unsigned subtraction would wrap to a huge loss.
TEST(LossBetween, CountsALossCounterOrWhatWasNotStored) {
  struct {
    bool CountsLoss;
    std::uint64_t Before, After, Sent, Lost;
  } cases[] = {
      {true, 10, 25, 1000, 15},  {true, 25, 10, 1000, 0},   // a counter that went back: none
      {false, 100, 1090, 1000, 10}, {false, 100, 1200, 1000, 0},  // more stored than sent
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LossBetween(c.CountsLoss, c.Before, c.After, c.Sent), c.Lost)
        << c.CountsLoss << " " << c.Before << " " << c.After << " " << c.Sent;
  }
}

TEST(LossPlot, DrawsEveryTrialAndTheBounds) {
  TSimulatedCollector collector{2000};
  TSimulatedCollector sustained{1500, 0, 1e12, 30};
  const TSearchResult result =
      FindRate(TSearchSettings{}, std::ref(collector), {}, std::ref(sustained));
  const std::string svg = LossPlotSvg(result, TSearchSettings{}, "a <title> & more");
  std::size_t circles = 0;
  std::size_t rings = 0;
  for (std::size_t at = svg.find("<circle"); at != std::string::npos;
       at = svg.find("<circle", at + 1)) {
    ++circles;
    // Looks only between this circle's start and its closing bracket, so that an unfilled shape
    // elsewhere is not taken for a ring.
    if (svg.substr(at, svg.find('>', at) - at).find("fill=\"none\"") != std::string::npos) ++rings;
  }
  EXPECT_EQ(circles, result.Trials.size());
  // Verifications are rings, the other trials dots.
  EXPECT_EQ(rings, static_cast<std::size_t>(std::count_if(
                       result.Trials.begin(), result.Trials.end(),
                       [](const TTrial& T) { return T.Verification; })));
  // Guards the comparison above, which 0 == 0 would also satisfy.
  EXPECT_GT(rings, 0u);
  EXPECT_NE(svg.find("a &lt;title&gt; &amp; more"), std::string::npos);
  EXPECT_NE(svg.find("highest without loss: " + std::to_string(std::lround(result.Best->Rate))),
            std::string::npos);
  // The closing tag and its newline are 7 characters, so a last occurrence at size - 7 means that
  // nothing follows it.
  EXPECT_EQ(svg.rfind("</svg>\n"), svg.size() - 7);
}

}  // namespace
}  // namespace vandrel::testing
