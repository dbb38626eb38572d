// vandrel-send --find-rate: the search of apps/findrate.h run with real trials.
//
// AddFindRateOptions adds the search's options to the command line; RunFindRate chooses the
// oracle (refusing, before anything is sent, a collector it cannot watch), then runs each trial
// as one TSenderRun at the trial's rate for the warm-up and trial seconds (a verification for the
// warm-up and the verification's seconds), waits the settle time, and reads the oracle. It prints the table of trials and the result on standard output and
// writes the report and the plot when asked. It runs on vandrel-send's main thread with the stop
// signals blocked, and takes them with sigtimedwait as a plain run does.
#pragma once

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "apps/findrate.h"
#include "engine/sendersettings.h"
#include "flows/simflow.h"

namespace vandrel {

struct TFindRateOptions {
  bool On = false;
  double TrialSeconds = 10;
  double WarmUpSeconds = 1;
  double SettleSeconds = 2;
  double VerifySeconds = 30;  // the verification of the best rate; 0: none
  TSearchSettings Search;
  std::optional<std::string> CountCommand;
  std::string CountUnit = "records";  // or "datagrams"
  std::optional<std::string> Plot;    // the SVG's file; else beside --report
};

void AddFindRateOptions(CLI::App& App, TFindRateOptions& Options);

// The part of --help that explains the search, for the end of its footer.
extern const char* const FindRateHelp;

// The option words that fix a run's rate or length, which a search chooses itself: nullptr when
// none was given.
const char* FixedRunOption(bool Rate, bool Seconds, bool Packets);

// The plot's file: Options.Plot, else Report with its extension replaced by .svg, else none.
std::optional<std::string> PlotFileOf(const TFindRateOptions& Options,
                                      const std::optional<std::string>& Report);

// Runs the search. Base is the run's settings (no rate or limits of its own), Threads the
// sender threads, Seed the records' seed. Answers the exit status: 0 for a finished search or one
// stopped by a signal, 1 when the sender or the count command failed (with the last good result
// shown), 2 when the search cannot start (no way to see the collector's loss, faults asked for).
int RunFindRate(const TFindRateOptions& Options, const TSenderSettings& Base,
                TSimFlowList& Flows, int Threads, const sigset_t& StopSignals, std::uint64_t Seed,
                const std::optional<std::string>& Report, const std::string& Version);

}  // namespace vandrel
