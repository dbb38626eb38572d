// vandrel-send: runs one simulation file headless, without the window.
//
// Reads a .vdx file, applies the command line's overrides, and runs one tflowsender until a limit
// or a signal stops it, printing the window's three statistics texts once a second.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include "values/errors.h"
#include "values/randomsource.h"
#include "flows/simfile.h"
#include "flows/simflow.h"
#include "engine/tflowsender.h"

namespace vandrel {
namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

struct TSendOptions {
  std::string FileName;
  std::optional<std::string> Collector;
  std::optional<std::int64_t> Port;
  std::optional<std::int32_t> Speed;
  std::optional<std::int32_t> Mode;
  std::optional<double> Rate;
  std::optional<std::string> Bind;
  std::optional<double> Seconds;
  std::optional<std::uint64_t> Packets;
  bool Print = false;
};

const char* const HelpFooter = R"(Output:
  Once a second, and once more for the last partial second when the run stops, one line:
    "<P> packets/second, <F> flows/second, <S> packets send"
  P and F are the packets and flow records since the previous line, S the packets since the start.

Stopping:
  --seconds and --packets stop the run by themselves (whichever comes first); otherwise it runs
  until SIGINT (Ctrl-C) or SIGTERM. It stops after the packet under way.

--print:
  Writes the setup exactly as a saved simulation file holds it (CR LF line ends), with the
  --collector, --port, --speed and --mode overrides applied, then exits without sending.
  --rate, --bind, --seconds and --packets are not part of a simulation file and do not show.

Pacing modes (--mode, the file's speedmode):
  0  sleep <speed> ms before every packet
  1  sleep 1 ms before every <speed>-th packet, yield before the others
  2  yield 10 x (|speed| + 1) times before every packet
  any other value: no wait

Exit status:
  0  stopped by a limit or a signal
  1  the sender failed (for example an unresolvable collector); the reason goes to standard error
  2  bad command line, or FILE does not exist or cannot be read)";

// Accepts a number above 0 (CLI11's own PositiveNumber names the largest double in its message).
const CLI::Validator AboveZero(
    [](std::string& text) -> std::string {
      double value = 0;
      if (!CLI::detail::lexical_cast(text, value) || !(value > 0) || !std::isfinite(value)) {
        return "Value " + text + " is not a number above 0";
      }
      return {};
    },
    "ABOVE 0");

// Takes a window's worth of counters, in the order the window takes them.
void PrintStatistics(tflowsender& sender) {
  const std::int64_t sent = sender.PacketsSent.load();
  const std::int64_t packets = sender.PacketsCounter.exchange(0);
  const std::int64_t flows = sender.FlowsCounter.exchange(0);
  std::printf("%lld packets/second, %lld flows/second, %lld packets send\n",
              static_cast<long long>(packets), static_cast<long long>(flows),
              static_cast<long long>(sent));
  std::fflush(stdout);
}

// A missing file reads as an empty setup; the command line refuses it instead, with a reason.
std::optional<std::string> CheckReadableFile(const std::string& fileName) {
  struct stat info {};
  if (::stat(fileName.c_str(), &info) != 0) {
    return "cannot open \"" + fileName + "\": " + SysErrorMessage(errno);
  }
  if (S_ISDIR(info.st_mode)) {
    return "cannot open \"" + fileName + "\": " + SysErrorMessage(EISDIR);
  }
  // Non-blocking, so that a FIFO without a writer does not hang the check.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return "cannot open \"" + fileName + "\": " + SysErrorMessage(errno);
  }
  ::close(fd);
  return std::nullopt;
}

void ApplyOverrides(const TSendOptions& options, TSimSettings& settings) {
  if (options.Collector) settings.Collector = *options.Collector;
  if (options.Port) settings.CollectorPort = static_cast<std::int32_t>(*options.Port);
  if (options.Speed) settings.Speed = *options.Speed;
  if (options.Mode) settings.SpeedMode = *options.Mode;
}

int PrintSetup(const TSimSettings& settings, const TSimFlowList& flows) {
  const std::string text = SimulationFileText(settings, flows);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "vandrel-send: cannot write to standard output: %s\n",
                 SysErrorMessage(errno).c_str());
    return ExitFailure;
  }
  return ExitOk;
}

timespec ToTimespec(std::chrono::nanoseconds wait) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((wait - secs).count());
  return ts;
}

// Runs the sender until a limit, a signal or a failure ends it. SIGINT and SIGTERM are blocked in
// every thread and taken here with sigtimedwait, so no handler runs inside the sender.
int Send(const TSendOptions& options, const TSimSettings& settings, TSimFlowList& flows,
         const sigset_t& stopSignals) {
  using Clock = std::chrono::steady_clock;
  // The main thread looks at the sender this often, so a failure or a packet limit ends the
  // process promptly instead of at the next statistics line.
  constexpr auto PollInterval = std::chrono::milliseconds(20);

  tflowsender sender(true);
  sender.Interval = settings.Speed;
  sender.SpeedMode = settings.SpeedMode;
  sender.Host = settings.Collector;
  sender.Port = settings.CollectorPort;
  sender.FlowList = &flows;
  if (options.Bind) sender.BindAddress = *options.Bind;
  if (options.Rate) sender.RatePerSecond = *options.Rate;
  if (options.Packets) sender.MaxPackets = *options.Packets;

  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (options.Seconds) {
    // Longer limits than this are as good as none, and would not fit the clock's range.
    constexpr double LongestLimit = 1e9;
    deadline = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::min(*options.Seconds, LongestLimit)));
  }
  Clock::time_point nextLine = start + std::chrono::seconds(1);
  sender.Start();

  for (;;) {
    if (sender.Finished()) break;
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) break;
    if (now >= nextLine) {
      PrintStatistics(sender);
      while (nextLine <= now) nextLine += std::chrono::seconds(1);
      continue;
    }
    Clock::time_point wake = nextLine;
    if (deadline && *deadline < wake) wake = *deadline;
    const auto wait = std::min<Clock::duration>(wake - now, PollInterval);
    const timespec timeout = ToTimespec(wait);
    const int signal = ::sigtimedwait(&stopSignals, nullptr, &timeout);
    if (signal == SIGINT || signal == SIGTERM) break;
  }

  sender.Terminate();
  sender.WaitFor();
  PrintStatistics(sender);

  const std::string failure = sender.FailureMessage();
  if (!failure.empty()) {
    std::fprintf(stderr, "vandrel-send: %s\n", failure.c_str());
    return ExitFailure;
  }
  return ExitOk;
}

int Main(int argc, char** argv) {
  TSendOptions options;
  CLI::App app{"Sends NetFlow v5 export packets built from a simulation file's flows.",
               "vandrel-send"};
  app.footer(HelpFooter);
  app.add_option("FILE", options.FileName, "Simulation file (.vdx) to run")->required();
  app.add_option("--collector", options.Collector,
                 "Collector host name or IPv4 address (instead of the file's)")
      ->type_name("HOST");
  app.add_option("--port", options.Port, "Collector UDP port (instead of the file's)")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535));
  app.add_option("--speed", options.Speed, "Pacing number (instead of the file's)")->type_name("N");
  app.add_option("--mode", options.Mode, "Pacing mode (instead of the file's), see below")
      ->type_name("N");
  app.add_option("--rate", options.Rate,
                 "Send PPS packets per second, evenly spaced, instead of the pacing mode")
      ->type_name("PPS")
      ->check(AboveZero);
  app.add_option("--bind", options.Bind, "Local IPv4 address to send from")->type_name("ADDR");
  app.add_option("--seconds", options.Seconds, "Stop after S seconds")
      ->type_name("S")
      ->check(AboveZero);
  app.add_option("--packets", options.Packets, "Stop after exactly N packets")
      ->type_name("N")
      ->check(AboveZero);
  app.add_flag("--print", options.Print,
               "Write the setup as a simulation file to standard output and exit");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? ExitOk : ExitUsage;
  }

  if (const auto problem = CheckReadableFile(options.FileName)) {
    std::fprintf(stderr, "vandrel-send: %s\n", problem->c_str());
    return ExitUsage;
  }

  TSimSettings settings;
  TSimFlowList flows;
  try {
    ReadSimulationFile(options.FileName, settings, flows);
  } catch (const EFileError& e) {
    std::fprintf(stderr, "vandrel-send: %s\n", e.what());
    return ExitUsage;
  }
  ApplyOverrides(options, settings);

  if (options.Print) return PrintSetup(settings, flows);

  // Blocked before the sender thread exists, so that it inherits the mask and the signals reach
  // only the main thread's sigtimedwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Randomize();
  return Send(options, settings, flows, stopSignals);
}

}  // namespace
}  // namespace vandrel

int main(int argc, char** argv) {
  try {
    return vandrel::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vandrel-send: %s\n", e.what());
    return 1;
  }
}
