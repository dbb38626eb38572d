/*
 * Registers the --find-rate options and runs the search they describe against a live collector.
 * RunFindRate refuses settings it cannot use, picks a loss oracle and hands FindRate two runners,
 * one for short trials and one for verifications, that both end in TTrials::Run. Each call of Run
 * starts a fresh sender, reads the oracle around the measured span and turns the two readings into
 * a TTrial, while TTrials adds up what the runs sent. The result lines are printed first, then the
 * report and the plot are written from the same result. Stop signals are taken by WaitUntil on the
 * thread that runs the search.
 */
#include "apps/findraterun.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "engine/runreport.h"
#include "engine/senderrun.h"
#include "flows/textfile.h"
#include "values/errors.h"
#include "values/textutil.h"

namespace vandrel {

namespace {

// A search ended by a signal also exits with ExitOk, since its result so far counts. ExitUsage is
// returned only before the first trial; ExitFailure covers a failed search and a report or plot
// that could not be written.
constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

// A trial that sent less than this share of its rate's datagrams found the sender's limit.
constexpr double SenderShortfall = 0.9;

// A number of seconds from Low up, a rate or a factor above Low.
CLI::Validator AtLeast(double Low, bool Inclusive, const std::string& What) {
  // The lambda captures by copy because the validator is kept by the option and runs at parsing,
  // long after What's reference has ended. An empty string means accepted, any other text is the
  // error shown. AtLeast(1, false, ...) refuses 1 and takes 1.5; AtLeast(0, true, ...) takes 0.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        double value = 0;
        // isfinite is needed besides the comparison: an infinite value would pass as above Low and
        // give a trial without end or a rate without bound.
        if (CLI::detail::lexical_cast(text, value) && std::isfinite(value) &&
            (Inclusive ? value >= Low : value > Low)) {
          return {};
        }
        return "Value " + ElideText(text, QuotedTextChars) + " is not " + What;
      },
      "");
}

// --loss: a share from 0 to 1, or a percentage from 0 % to 100 % ("0.1%").
std::optional<double> ParseLoss(std::string Text) {
  // "0.1%" loses its sign and gets scale 0.01, so 0.1 becomes 0.001, the same as the plain share
  // "0.001". Without the sign the number is a share already, so "1" means all lost, not one
  // percent.
  double scale = 1;
  if (!Text.empty() && Text.back() == '%') {
    Text.pop_back();
    scale = 0.01;
  }
  double value = -1;
  if (!CLI::detail::lexical_cast(Text, value) || !std::isfinite(value)) return std::nullopt;
  value *= scale;
  // Checked after scaling, so one range serves both forms: "100%" gives 1 and passes, "100" stays
  // 100 and is refused.
  if (!(value >= 0 && value <= 1)) return std::nullopt;
  return value;
}

}  // namespace

// The text is fixed: its 90 % is SenderShortfall and its exit statuses are the constants above, so
// a change to either has to be made here as well.
const char* const FindRateHelp = R"(

--find-rate:
  Searches for the highest rate the collector takes without loss. Each trial sends at one rate
  for --warm-up and then --trial-seconds seconds and waits --settle seconds for the collector to
  drain; the rates grow by --growth from --start-rate up to the first loss, then the gap between
  the highest rate without loss and the lowest with it is halved until it is within --precision
  of the latter. Before the search ends on a rate, a verification sends at it for
  --verify-seconds (30; 0: none): a short trial may fit in the collector's socket buffer or miss
  one of its stalls that a longer run meets. A rate that loses in its verification is the new
  lowest with loss and the search goes on below it. The loss is read from, in this order:
    --count-command CMD  a shell command printing what the collector has stored so far (its last
                         number; records, or datagrams with --count-unit datagrams), run before
                         and after each trial: loss = sent - stored
    the collector's UDP socket on this host (a loopback address or one of this host's): the
                         growth of its drops in /proc/net/udp or /proc/net/udp6 over the trial
                         after the warm-up
  A collector elsewhere without --count-command is refused. --loss L (a share, 0.001, or a
  percentage, 0.1%) takes a loss up to L as none. A trial that sends under 90 % of its rate has
  met this sender's limit, which is reported as such. Standard output: a line per trial (rate
  asked for, rate sent, sent, lost, loss %), then the highest rate without loss in datagrams/s
  and flows/s, the first rate with loss, and how the search ended. --report adds a "search"
  object to the report, and a plot of loss against rate goes to --plot FILE or beside the report
  (its name ending .svg). SIGINT ends the search with the result so far (exit 0); a failing count
  command or sender ends it with the last good result and exit status 1. --rate, --seconds,
  --packets and faults are refused with --find-rate (exit status 2).)";

// The options are bound by reference and filled when App parses, so Options must live until then.
// An option not given leaves its field as it was; the defaults in brackets in the descriptions are
// written by hand and do not follow the fields.
void AddFindRateOptions(CLI::App& App, TFindRateOptions& Options) {
  const std::string group = "Finding the highest loss-free rate (--find-rate)";
  App.add_flag("--find-rate", Options.On,
               "Search for the highest rate the collector takes without loss, see below")
      ->group(group);
  // Above 0 because Run divides the datagrams by the measured span, which without a warm-up is
  // exactly this number of seconds.
  App.add_option("--trial-seconds", Options.TrialSeconds,
                 "--find-rate: each trial sends for S seconds after its warm-up (10)")
      ->type_name("S")
      ->check(AtLeast(0, false, "a number of seconds above 0"))
      ->group(group);
  App.add_option("--verify-seconds", Options.VerifySeconds,
                 "--find-rate: confirm the best rate with a trial of S seconds before the "
                 "search ends; 0: no verification (30)")
      ->type_name("S")
      ->check(AtLeast(0, true, "a number of seconds from 0 up"))
      ->group(group);
  App.add_option("--warm-up", Options.WarmUpSeconds,
                 "--find-rate: each trial first sends S seconds that are not measured (1)")
      ->type_name("S")
      ->check(AtLeast(0, true, "a number of seconds from 0 up"))
      ->group(group);
  App.add_option("--settle", Options.SettleSeconds,
                 "--find-rate: wait S seconds after each trial for the collector to drain (2)")
      ->type_name("S")
      ->check(AtLeast(0, true, "a number of seconds from 0 up"))
      ->group(group);
  App.add_option("--start-rate", Options.Search.StartRate,
                 "--find-rate: the first trial's datagrams per second (1000)")
      ->type_name("PPS")
      ->check(AtLeast(0, false, "a rate above 0"))
      ->group(group);
  // A factor of 1 would repeat the same rate and never reach a first loss, hence the strict bound.
  App.add_option("--growth", Options.Search.Growth,
                 "--find-rate: the factor between rates up to the first loss (2)")
      ->type_name("F")
      ->check(AtLeast(1, false, "a factor above 1"))
      ->group(group);
  // The share is of the lowest rate with loss: at 0.05 and a first loss at 2000 datagrams/s, the
  // search may end once the best rate is 1900 or more.
  App.add_option("--precision", Options.Search.Precision,
                 "--find-rate: stop when the bounds are within this share of the lossy one, "
                 "0.001 to 0.5 (0.05)")
      ->type_name("P")
      ->check(CLI::Range(0.001, 0.5))
      ->group(group);
  // The check below runs before this function and has already parsed the same text, so ParseLoss
  // is known to hold a value when it is dereferenced.
  App.add_option_function<std::string>(
         "--loss",
         [&Options](const std::string& Text) { Options.Search.Loss = *ParseLoss(Text); },
         "--find-rate: the loss still taken as none: a share 0 to 1 or a percentage 0% to 100% (0)")
      ->type_name("L")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (ParseLoss(text)) return {};
            return "Value " + ElideText(text, QuotedTextChars) +
                   " is not a share from 0 to 1 or a percentage from 0% to 100%";
          },
          ""))
      ->group(group);
  // 0 is refused here because in TSearchSettings it stands for "no bound"; leaving the option out
  // is the way to ask for that.
  App.add_option("--max-rate", Options.Search.MaxRate,
                 "--find-rate: no trial above PPS datagrams per second (no bound but the "
                 "sender's own)")
      ->type_name("PPS")
      ->check(AtLeast(0, false, "a rate above 0"))
      ->group(group);
  App.add_option("--count-command", Options.CountCommand,
                 "--find-rate: a shell command printing the count the collector has stored; its "
                 "last number is taken")
      ->type_name("CMD")
      ->group(group);
  App.add_option("--count-unit", Options.CountUnit,
                 "--find-rate: what --count-command counts: records (the default) or datagrams")
      ->type_name("UNIT")
      ->check(CLI::IsMember({"records", "datagrams"}))
      ->group(group);
  App.add_option("--plot", Options.Plot,
                 "--find-rate: write the plot of loss against rate as SVG to FILE (else beside "
                 "--report, as .svg)")
      ->type_name("FILE")
      ->group(group);
}

// Names the first option given that would fix what the search itself chooses, in the order rate,
// seconds, packets; nullptr when none was given.
const char* FixedRunOption(bool Rate, bool Seconds, bool Packets) {
  return Rate ? "--rate" : Seconds ? "--seconds" : Packets ? "--packets" : nullptr;
}

// An explicit --plot wins, even without a report. Otherwise the report's extension is replaced, so
// "out/run.json" gives "out/run.svg" and a name without extension gets ".svg" added. With neither
// option there is no plot.
std::optional<std::string> PlotFileOf(const TFindRateOptions& Options,
                                      const std::optional<std::string>& Report) {
  if (Options.Plot) return Options.Plot;
  if (!Report) return std::nullopt;
  std::filesystem::path path(*Report);
  path.replace_extension(".svg");
  return path.string();
}

namespace {

using Clock = std::chrono::steady_clock;

// Splits the wait into whole seconds and the rest, as tv_nsec must stay below 1000000000: 1.5 s
// becomes 1 and 500000000. Wait must not be negative; WaitUntil returns before it could be.
timespec Timespec(Clock::duration Wait) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Wait).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(nanos / 1000000000);
  ts.tv_nsec = static_cast<long>(nanos % 1000000000);
  return ts;
}

// Waits until Until, or until a stop signal comes: false then.
bool WaitUntil(Clock::time_point Until, const sigset_t& StopSignals) {
  constexpr auto PollInterval = std::chrono::milliseconds(20);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= Until) return true;
    const timespec timeout = Timespec(std::min<Clock::duration>(Until - now, PollInterval));
    // Takes a pending signal off the queue, so a caller that gets false must act on it: it will
    // not be seen again. The signals have to be blocked in the process for this to catch them. A
    // timeout or an interruption returns -1 and the loop looks at the clock again.
    const int signal = ::sigtimedwait(&StopSignals, nullptr, &timeout);
    if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) return false;
  }
}

// Adds one run's tally to the sum of the runs before it. The address, port and id identify the
// exporter and are not summed: the latest run's values stand.
void AddTally(TExporterTally& Sum, const TExporterTally& Tally) {
  Sum.Address = Tally.Address;
  Sum.SourcePort = Tally.SourcePort;
  Sum.Id = Tally.Id;
  Sum.Datagrams += Tally.Datagrams;
  Sum.Records += Tally.Records;
  Sum.DatagramsSent += Tally.DatagramsSent;
  Sum.RecordsSent += Tally.RecordsSent;
  Sum.Packets += Tally.Packets;
  Sum.Bytes += Tally.Bytes;
  if (Tally.Datagrams > 0) {
    // The counts were added above, so the two are equal only when the sum was 0 before: this is
    // the first run in which the exporter sent anything. With runs of 0, 500 and 700 datagrams,
    // FirstSequence comes from the second and LastSequence from the third. Moving this above the
    // addition would break the test.
    if (Sum.Datagrams == Tally.Datagrams) Sum.FirstSequence = Tally.FirstSequence;
    Sum.LastSequence = Tally.LastSequence;
  }
  Sum.CounterSamples += Tally.CounterSamples;
  Sum.SampledPackets += Tally.SampledPackets;
  Sum.SampledBytes += Tally.SampledBytes;
}

// The trials of one search, and what they sent all together for the report.
class TTrials {
 public:
  TTrials(const TFindRateOptions& Options, const TSenderSettings& Base, TSimFlowList& Flows,
          int Threads, const sigset_t& StopSignals, TLossOracle& Oracle)
      : FOptions(Options), FBase(Base), FFlows(Flows), FThreads(Threads),
        FStopSignals(StopSignals), FOracle(Oracle) {}

  // A trial at Rate measured over Seconds after the warm-up.
  TTrialAnswer Run(double Rate, double Seconds);

  // Indexed by exporter and by flow, in the order the runs list them. RunFindRate copies both into
  // the report after the search, where entry i of SumFlows goes with the name of flow i.
  std::vector<TExporterTally> SumExporters;
  std::vector<TFlowTally> SumFlows;
  std::string SenderFailure;

 private:
  void Keep(const TSenderRun& Run);

  // Settings, flows, signals and oracle are held by reference, so all of them must outlive this
  // object.
  const TFindRateOptions& FOptions;
  const TSenderSettings& FBase;
  TSimFlowList& FFlows;
  int FThreads;
  const sigset_t& FStopSignals;
  TLossOracle& FOracle;
};

// Adds a run's tallies to the sums. It is called after WaitFor, when the run has ended, and on
// each way out of a started run, so the report also covers stopped and failed trials. Nothing is
// taken off for the warm-up, so these sums exceed those of the trial lines. The vectors only grow,
// as an empty sum is a valid start.
void TTrials::Keep(const TSenderRun& Run) {
  const std::vector<TExporterTally> exporters = Run.ExporterTallies();
  if (SumExporters.size() < exporters.size()) SumExporters.resize(exporters.size());
  for (std::size_t k = 0; k < exporters.size(); ++k) AddTally(SumExporters[k], exporters[k]);
  const std::vector<TFlowTally> flows = Run.FlowTallies();
  if (SumFlows.size() < flows.size()) SumFlows.resize(flows.size());
  for (std::size_t i = 0; i < flows.size(); ++i) {
    SumFlows[i].Records += flows[i].Records;
    SumFlows[i].Bytes += flows[i].Bytes;
  }
}

// Sends warm-up and measured span as one unbroken run, then lets the collector settle and compares
// the oracle's two readings. Waiting, polling and reading happen on the calling thread while the
// sender works. A stop signal ends it as Stopped, without a usable Trial; a failed reading or
// sender ends it as Failed with the problem.
TTrialAnswer TTrials::Run(double Rate, double Seconds) {
  TTrialAnswer answer;
  const auto failed = [&answer](std::string Problem) {
    answer.End = ETrialEnd::Failed;
    answer.Problem = std::move(Problem);
    return answer;
  };
  const auto stopped = [&answer] {
    answer.End = ETrialEnd::Stopped;
    return answer;
  };
  std::string problem;
  // A loss counter grows when a datagram arrives, so it is read when the measured span begins. A
  // stored count lags behind what arrived: it is read before anything is sent, and the whole
  // trial is measured.
  const bool fromWarmUp = FOracle.CountsLoss() && FOptions.WarmUpSeconds > 0;
  // Empty until the first reading is taken, and so also the mark in the loop below that the
  // warm-up has not yet been closed.
  std::optional<std::uint64_t> before;
  if (!fromWarmUp) {
    before = FOracle.Read(problem);
    if (!before) return failed(problem);
  }
  TSenderSettings settings = FBase;
  settings.RatePerSecond = Rate;
  settings.MaxSeconds = FOptions.WarmUpSeconds + Seconds;
  const Clock::time_point start = Clock::now();
  const std::unique_ptr<TSenderRun> run = StartRun(settings, FFlows, FThreads);
  // Stays at its initial values when the whole trial is measured, so the subtraction at the end
  // then takes nothing off.
  TSenderTotals atStart;
  double measuredSeconds = settings.MaxSeconds;
  bool stop = false;
  while (!run->Finished()) {
    if (fromWarmUp && !before) {
      const std::chrono::duration<double> elapsed = Clock::now() - start;
      if (elapsed.count() >= FOptions.WarmUpSeconds) {
        // The sender keeps running here, so the totals and the counter are read back to back to
        // cover nearly the same span. What is sent between the two counts as sent, while its drops
        // are already in the first reading.
        atStart = run->Totals();
        before = FOracle.Read(problem);
        if (!before) {
          // The sender is still running: it has to be stopped and waited for before its tallies
          // are kept and the run is destroyed.
          run->Terminate();
          run->WaitFor();
          Keep(*run);
          return failed(problem);
        }
        // The end of the warm-up is noticed by polling, so the span is what is really left: with 1
        // + 10 seconds and a reading at 1.02 s, it is 9.98 s. Dividing by the nominal 10 would
        // make the rate sent look too low. The floor keeps the divisor above 0 if the reading
        // comes very late.
        measuredSeconds = std::max(settings.MaxSeconds - elapsed.count(), 1e-3);
      }
    }
    if (!WaitUntil(Clock::now() + std::chrono::milliseconds(20), FStopSignals)) {
      stop = true;
      break;
    }
  }
  // Reached both after a normal end and after a signal. The run is waited for before its tallies,
  // failure message and totals are read, so that they no longer change.
  run->Terminate();
  run->WaitFor();
  Keep(*run);
  // Tested before the sender's failure, so a trial the user interrupted is reported as stopped
  // whatever the sender says.
  if (stop) return stopped();
  if (const std::string failure = run->FailureMessage(); !failure.empty()) {
    SenderFailure = failure;
    return failed("the sender failed: " + failure);
  }
  if (!before) {  // a trial that ended before its warm-up did (it cannot, short of a failure)
    before = FOracle.Read(problem);
    if (!before) return failed(problem);
  }
  const TSenderTotals totals = run->Totals();
  const auto settle = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(FOptions.SettleSeconds));
  // Datagrams may still sit in the socket's buffer, or records be on their way to storage, when
  // sending ends; a stored count read at once would show them as lost.
  if (!WaitUntil(Clock::now() + settle, FStopSignals)) return stopped();
  const std::optional<std::uint64_t> after = FOracle.Read(problem);
  if (!after) return failed(problem);

  TTrial& trial = answer.Trial;
  trial.Rate = Rate;
  trial.Datagrams = static_cast<std::uint64_t>(totals.Packets - atStart.Packets);
  trial.Records = static_cast<std::uint64_t>(totals.Flows - atStart.Flows);
  trial.SentRate = static_cast<double>(trial.Datagrams) / measuredSeconds;
  // At a rate of 1000 over 10 s, 8900 datagrams make 890/s, below 900, and mark the trial; 9500 do
  // not.
  trial.SenderLimited = trial.SentRate < SenderShortfall * Rate;
  // Loss has to be worked out in the oracle's unit: records stored compared with datagrams sent
  // would give a meaningless difference.
  trial.Sent = FOracle.CountsDatagrams() ? trial.Datagrams : trial.Records;
  trial.Lost = LossBetween(FOracle.CountsLoss(), *before, *after, trial.Sent);
  return answer;
}

void PrintLine(const std::string& Line) {
  std::fputs((Line + "\n").c_str(), stdout);
  // Flushed line by line so that each trial shows when it ends, also when standard output is a
  // pipe or a file.
  std::fflush(stdout);
}

}  // namespace

// Checks what can be checked before sending, runs the search, prints its result and then writes
// the files. Returns 2 when refused, 1 when the search failed or a file could not be written, else
// 0.
int RunFindRate(const TFindRateOptions& Options, const TSenderSettings& Base,
                TSimFlowList& Flows, int Threads, const sigset_t& StopSignals, std::uint64_t Seed,
                const std::optional<std::string>& Report, const std::string& Version) {
  const auto usage = [](const std::string& Problem) {
    std::fprintf(stderr, "vandrel-send: %s\n", Problem.c_str());
    return ExitUsage;
  };
  if (Base.Faults.Any() || Base.Faults.RebootSeconds > 0) {
    return usage("--find-rate: faults (--drop, --duplicate, --reorder, --reboot-every) would be "
                 "counted as the collector's loss; leave them out of a search");
  }
  const std::uint16_t port = static_cast<std::uint16_t>(Base.Port & 0xFFFF);
  std::unique_ptr<TLossOracle> oracle;
  // With a command the host is not resolved here and may be anywhere. The command is first run
  // inside the first trial, not as a check beforehand.
  if (Options.CountCommand) {
    oracle = std::make_unique<TCountCommandOracle>(*Options.CountCommand,
                                                   Options.CountUnit == "datagrams");
  } else {
    const std::optional<TCollectorAddress> collector = ResolveCollector(Base.Host, port);
    if (!collector) {
      return usage("--find-rate: the collector \"" + ElideText(Base.Host, QuotedTextChars) +
                   "\" does not resolve to an address");
    }
    if (!IsOnThisHost(*collector)) {
      return usage(
          "--find-rate: the collector " + ElideText(Base.Host, QuotedTextChars) +
          " is not on this host, so its socket's drop counter cannot be read here. Either run "
          "the search on the collector's host (its UDP socket's drops in /proc/net/udp show the "
          "loss), or give --count-command CMD: a command that prints how many records the "
          "collector has stored so far (for example nfdump -I over its files, or its metrics)");
    }
    auto socketOracle = std::make_unique<TSocketOracle>(*collector);
    std::string problem;
    // A reading made only to see that a socket matches, so that a collector not yet started is a
    // usage error before anything is sent.
    if (!socketOracle->Read(problem)) {
      return usage("--find-rate: " + problem +
                   "; start the collector first, or give --count-command CMD");
    }
    oracle = std::move(socketOracle);
  }

  // This copy, not Base, is what TTrials refers to, so it must stay in scope for the whole search.
  TSenderSettings base = Base;
  base.CountRecords = Report.has_value();
  const auto wallStart = std::chrono::system_clock::now();
  // The cast relies on TSocketOracle being the only oracle made above that counts losses; another
  // such oracle would need its own case here and after the search.
  const std::uint64_t rcvbufBefore =
      oracle->CountsLoss() ? static_cast<TSocketOracle&>(*oracle).RcvbufErrors() : 0;
  TTrials trials(Options, base, Flows, Threads, StopSignals, *oracle);
  std::size_t index = 0;
  PrintLine(TrialHeader(oracle->CountsDatagrams()));
  // Left empty with --verify-seconds 0, which tells FindRate to end without confirming the rate.
  TTrialRunner verification;
  if (Options.VerifySeconds > 0) {
    verification = [&](double Rate) { return trials.Run(Rate, Options.VerifySeconds); };
  }
  const TSearchResult result = FindRate(
      Options.Search, [&](double Rate) { return trials.Run(Rate, Options.TrialSeconds); },
      [&index](const TTrial& Trial) { PrintLine(TrialLine(++index, Trial)); }, verification);
  for (const std::string& line : ResultLines(result, Options.Search)) PrintLine(line);
  if (oracle->CountsLoss()) {
    const std::uint64_t rcvbuf = static_cast<TSocketOracle&>(*oracle).RcvbufErrors();
    // Printed as a cross-check only: the loss of the trials comes from the collector's own
    // sockets. A counter that went backwards gives 0 instead of wrapping to a huge unsigned
    // number.
    PrintLine("host's UDP receive buffer errors during the search (all sockets): " +
              std::to_string(rcvbuf >= rcvbufBefore ? rcvbuf - rcvbufBefore : 0));
  }
  // The result lines are already out by now, so a failed search still shows its last good rate
  // before the error.
  if (result.End == ESearchEnd::Failed) {
    std::fprintf(stderr, "vandrel-send: --find-rate: %s\n", result.Problem.c_str());
  }
  int status = result.End == ESearchEnd::Failed ? ExitFailure : ExitOk;

  if (Report) {
    TRunReport report;
    report.Version = Version;
    report.Format = base.Export.Format;
    report.Collector = base.Host;
    report.Port = port;
    report.Start = wallStart;
    report.End = std::chrono::system_clock::now();
    report.Seed = Seed;
    report.Faults = base.Faults;
    report.Ending = result.End == ESearchEnd::Stopped  ? "signal"
                    : result.End == ESearchEnd::Failed ? "failure"
                                                       : "limit";
    report.Failure = result.End == ESearchEnd::Failed ? result.Problem : std::string();
    report.Exporters = trials.SumExporters;
    report.Flows = trials.SumFlows;
    {
      // The lock is held just for copying the names; the inner block releases it before the report
      // is built and written.
      TFlowListGuard lock(Flows.Lock);
      for (int i = 0; i < Flows.Count(); ++i) report.FlowNames.push_back(Flows.Flows(i).Name);
    }
    const std::string search =
        SearchJson(result, Options.Search, oracle->Name(), oracle->CountsDatagrams(),
                   Options.TrialSeconds, Options.WarmUpSeconds, Options.SettleSeconds,
                   Options.VerifySeconds);
    // A report that cannot be written changes the exit status but does not return, so the plot is
    // still attempted and the printed result stands.
    try {
      WriteTextFile(*Report, WithSearch(RunReportText(report), search));
    } catch (const EFileError& e) {
      std::fprintf(stderr, "vandrel-send: cannot write the report \"%s\": %s\n",
                   ElideText(*Report, QuotedTextChars).c_str(), e.what());
      status = ExitFailure;
    }
  }
  if (const auto plot = PlotFileOf(Options, Report)) {
    const std::string title = "Loss against rate: " + ExportFormatName(base.Export.Format) +
                              " to " + base.Host + ":" + std::to_string(port);
    try {
      WriteTextFile(*plot, LossPlotSvg(result, Options.Search, title));
    } catch (const EFileError& e) {
      std::fprintf(stderr, "vandrel-send: cannot write the plot \"%s\": %s\n",
                   ElideText(*plot, QuotedTextChars).c_str(), e.what());
      status = ExitFailure;
    }
  }
  return status;
}

}  // namespace vandrel
