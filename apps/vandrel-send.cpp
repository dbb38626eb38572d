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
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "engine/flowexport.h"
#include "engine/senderrun.h"
#include "engine/tflowsender.h"
#include "engine/udplimits.h"
#include "flows/setupcheck.h"
#include "flows/simfile.h"
#include "flows/simflow.h"
#include "values/errors.h"
#include "values/randomsource.h"
#include "vandrelversion.h"

namespace vandrel {
namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

struct TSendOptions {
  std::string FileName;
  TSenderOverrides Overrides;
  std::optional<double> Seconds;
  std::optional<std::uint64_t> Seed;
  bool Print = false;
};

const char* const HelpFooter = R"(Output:
  Once a second, and once more for the last partial second when the run stops, one line:
    "<P> packets/second, <F> flows/second, <S> packets send"
  P and F are the packets and flow records since the previous line, S the packets since the start.

Stopping:
  --seconds and --packets stop the run by themselves (whichever comes first); otherwise it runs
  until SIGINT (Ctrl-C) or SIGTERM, or until the reader of a pipe on standard output goes away.
  It stops after the packet under way. --seconds S sends no packet whose time comes at or after
  S seconds from the start (with --rate R: the packets at 0, 1/R, 2/R, ... before S).

--print:
  Writes the setup exactly as a saved simulation file holds it (CR LF line ends), with the
  --collector, --port, --speed, --mode, --format and --pattern-period overrides applied, then
  exits without
  sending. The other options are not part of a simulation file and do not show.

Formats (--format, the file's version key: 5, 9 or 10):
  v5     NetFlow v5: one datagram per pass over the flows, 24 + 48 bytes a record
  v9     NetFlow v9 (RFC 3954): template 256, as many datagrams of at most --max-datagram bytes
         as the enabled flows need; the templates in the first datagram, then every
         --template-packets datagrams and every --template-seconds seconds
  ipfix  IPFIX (RFC 7011): as v9, with absolute millisecond times and 8-byte counters
  Packets are datagrams and flows are data records, in every format.

Pacing modes (--mode, the file's speedmode):
  0  sleep <speed> ms before every packet
  1  sleep 1 ms before every <speed>-th packet, yield before the others
  2  yield 10 x (|speed| + 1) times before every packet
  any other value: no wait

Warnings (standard error, "vandrel-send: warning: ..."; the run goes ahead):
  a FILE with neither a [system] nor a [flows] section, no enabled flow, and in NetFlow v5
  more than 30 enabled flows (nfcapd and nfacctd drop such packets whole; v9 and IPFIX split
  the records over datagrams).

Exit status:
  0  stopped by a limit, a signal or a closed output pipe
  1  the sender failed (for example an unresolvable collector); the reason goes to standard error
  2  bad command line, or FILE does not exist or cannot be read (FILE - is standard input))";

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

// Takes a window's worth of counters and prints them as one line, straight to the descriptor so
// that nothing stays buffered for a later attempt. False when the reader of a pipe has gone
// (EPIPE); other write errors are ignored, as a lost line harms no run.
bool PrintStatistics(tflowsender& sender) {
  const TStatisticsTexts texts = StatisticsTexts(TakeCounters(sender));
  const std::string line = texts.Packets + ", " + texts.Flows + ", " + texts.PacketsSent + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != EPIPE;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opens FILE once, and the reading reads from that descriptor: a named pipe opened twice would
// lose what its writer wrote. "-" is standard input. A missing file reads as an empty setup; the
// command line refuses it instead, with a reason. Answers the descriptor, or -1 with Problem set.
int OpenSetupFile(const std::string& fileName, std::string& Problem) {
  if (fileName == "-") return STDIN_FILENO;
  const auto fail = [&](int err) {
    Problem = "cannot open \"" + fileName + "\": " + SysErrorMessage(err);
    return -1;
  };
  struct stat info {};
  if (::stat(fileName.c_str(), &info) != 0) return fail(errno);
  if (S_ISDIR(info.st_mode)) return fail(EISDIR);
  // A named pipe waits for its writer; anything else opens without waiting (a device, say), and
  // is then read with blocking reads.
  const int flags = O_RDONLY | O_CLOEXEC | (S_ISFIFO(info.st_mode) ? 0 : O_NONBLOCK);
  int fd = -1;
  do {
    fd = ::open(fileName.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  if ((flags & O_NONBLOCK) != 0) {
    if (const int now = ::fcntl(fd, F_GETFL); now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  }
  return fd;
}

// The format a --format name stands for (checked by the parser to be one of the three).
TExportFormat FormatNamed(std::string Name) {
  for (char& c : Name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (Name == "v9") return efNetFlowV9;
  if (Name == "ipfix") return efIpfix;
  return efNetFlowV5;
}

// --max-datagram must hold one message of the run's format with its templates and one record, and
// fit into one UDP datagram. Version is the file's, when it is known.
std::optional<std::string> CheckMaxDatagram(const TSenderOverrides& Overrides,
                                            std::optional<std::int32_t> Version = {}) {
  if (!Overrides.MaxDatagram) return std::nullopt;
  const std::size_t bytes = *Overrides.MaxDatagram;
  if (bytes > MaxUdpPayload) {
    return "--max-datagram " + std::to_string(bytes) + ": one UDP datagram holds at most " +
           std::to_string(MaxUdpPayload) + " bytes";
  }
  TExportFormat format = efNetFlowV5;
  if (Overrides.Format) {
    format = *Overrides.Format;
  } else if (Version) {
    format = FormatOfVersion(*Version);
  } else {
    return std::nullopt;
  }
  if (format != efNetFlowV5 && bytes < MinDatagramSize(format)) {
    return "--max-datagram " + std::to_string(bytes) + ": " + ExportFormatName(format) +
           " datagrams need at least " + std::to_string(MinDatagramSize(format)) +
           " bytes for the header, the templates and one record";
  }
  return std::nullopt;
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

// Setups that run, though hardly as meant, are named on standard error (flows/setupcheck.h);
// the run goes ahead.
void WarnAboutSetup(const std::string& FileName, const TSimFileSections& Found,
                    const TSimFlowList& flows, TExportFormat Format) {
  const TSetupWarningFacts facts{&Found, FileName, Format == efNetFlowV5,
                                 "--format v9 or --format ipfix"};
  for (const std::string& warning : SetupWarnings(flows, facts)) {
    std::fprintf(stderr, "vandrel-send: warning: %s\n", warning.c_str());
  }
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

  const Clock::time_point start = Clock::now();
  Clock::time_point nextLine = start + std::chrono::seconds(1);
  TSenderSettings runSettings = MakeSenderSettings(settings, options.Overrides);
  // The sender keeps the time limit itself, so that it never starts a packet whose time comes at
  // or after the end.
  if (options.Seconds) runSettings.MaxSeconds = *options.Seconds;
  const std::unique_ptr<tflowsender> run = StartRun(runSettings, flows);
  tflowsender& sender = *run;

  // Once the reader of standard output has gone, the run stops as for a signal, and prints nothing
  // more.
  bool outputOpen = true;
  for (;;) {
    if (sender.Finished()) break;
    const Clock::time_point now = Clock::now();
    if (now >= nextLine) {
      outputOpen = PrintStatistics(sender);
      if (!outputOpen) break;
      while (nextLine <= now) nextLine += std::chrono::seconds(1);
      continue;
    }
    const auto wait = std::min<Clock::duration>(nextLine - now, PollInterval);
    const timespec timeout = ToTimespec(wait);
    const int signal = ::sigtimedwait(&stopSignals, nullptr, &timeout);
    if (signal == SIGINT || signal == SIGTERM) break;
  }

  sender.Terminate();
  sender.WaitFor();
  if (outputOpen) PrintStatistics(sender);

  const std::string failure = sender.FailureMessage();
  if (!failure.empty()) {
    std::fprintf(stderr, "vandrel-send: %s\n", failure.c_str());
    return ExitFailure;
  }
  return ExitOk;
}

int Main(int argc, char** argv) {
  // A reader of standard output that goes away (vandrel-send ... | head -1) shows as EPIPE, which
  // stops the run cleanly, rather than as a SIGPIPE that kills it. Set before any thread starts.
  ::signal(SIGPIPE, SIG_IGN);
  TSendOptions options;
  CLI::App app{
      "Sends NetFlow v5, NetFlow v9 or IPFIX export datagrams built from a simulation "
      "file's flows.",
      "vandrel-send"};
  app.footer(HelpFooter);
  app.set_version_flag("--version", std::string("vandrel-send ") + Version);
  app.add_option("FILE", options.FileName,
                 "Simulation file (.vdx) to run; a named pipe is read once, - reads standard input")
      ->required();
  app.add_option("--collector", options.Overrides.Collector,
                 "Collector host name or IPv4 address (instead of the file's)")
      ->type_name("HOST");
  app.add_option("--port", options.Overrides.Port,
                 "Collector UDP port, 1 to 65535 (instead of the file's)")
      ->type_name("PORT")
      ->check(CLI::Range(1, 65535));
  app.add_option("--speed", options.Overrides.Speed, "Pacing number (instead of the file's)")
      ->type_name("N");
  app.add_option("--mode", options.Overrides.SpeedMode,
                 "Pacing mode (instead of the file's), see below")
      ->type_name("N");
  app.add_option("--rate", options.Overrides.RatePerSecond,
                 "Send PPS packets per second, evenly spaced, instead of the pacing mode")
      ->type_name("PPS")
      ->check(AboveZero);
  app.add_option("--bind", options.Overrides.BindAddress, "Local IPv4 address to send from")
      ->type_name("ADDR");
  app.add_option("--seconds", options.Seconds, "Stop after S seconds")
      ->type_name("S")
      ->check(AboveZero);
  app.add_option("--packets", options.Overrides.MaxPackets, "Stop after exactly N packets")
      ->type_name("N")
      ->check(AboveZero);
  std::optional<std::string> format;
  app.add_option("--format", format, "Export format: v5, v9 or ipfix (instead of the file's)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"v5", "v9", "ipfix"}, CLI::ignore_case));
  app.add_option("--template-packets", options.Overrides.TemplatePackets,
                 "v9, IPFIX: send the templates at least every N datagrams (20; 0: only once)")
      ->type_name("N");
  app.add_option("--template-seconds", options.Overrides.TemplateSeconds,
                 "v9, IPFIX: send the templates at least every S seconds (30; 0: only once)")
      ->type_name("S");
  app.add_option("--max-datagram", options.Overrides.MaxDatagram,
                 "v9, IPFIX: the largest datagram in bytes (1400)")
      ->type_name("BYTES");
  app.add_option("--domain-id", options.Overrides.DomainId,
                 "v9 source ID, IPFIX observation domain ID (0)")
      ->type_name("N");
  app.add_option("--pattern-period", options.Overrides.PatternPeriod,
                 "The size patterns' period in seconds (instead of the file's; 300)")
      ->type_name("S")
      ->check(CLI::Range(1, std::numeric_limits<std::int32_t>::max()));
  app.add_option("--seed", options.Seed,
                 "Seed the random source: the same file, seed and version send the same records, "
                 "times aside")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--print", options.Print,
               "Write the setup as a simulation file to standard output and exit");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? ExitOk : ExitUsage;
  }

  if (format) options.Overrides.Format = FormatNamed(*format);
  if (const auto problem = CheckMaxDatagram(options.Overrides)) {
    std::fprintf(stderr, "vandrel-send: %s\n", problem->c_str());
    return ExitUsage;
  }

  std::string openProblem;
  const int fd = OpenSetupFile(options.FileName, openProblem);
  if (fd < 0) {
    std::fprintf(stderr, "vandrel-send: %s\n", openProblem.c_str());
    return ExitUsage;
  }

  TSimSettings settings;
  TSimFlowList flows;
  TSimFileSections found;
  try {
    const std::string shownName = fd == STDIN_FILENO ? "standard input" : options.FileName;
    ReadSimulationDescriptor(fd, shownName, settings, flows, &found);
    if (fd != STDIN_FILENO) ::close(fd);
  } catch (const EFileError& e) {
    if (fd != STDIN_FILENO) ::close(fd);
    std::fprintf(stderr, "vandrel-send: %s\n", e.what());
    return ExitUsage;
  }
  if (options.Print) return PrintSetup(WithOverrides(settings, options.Overrides), flows);
  // The file's own format decides what a datagram must hold.
  if (const auto problem = CheckMaxDatagram(options.Overrides, settings.Version)) {
    std::fprintf(stderr, "vandrel-send: %s\n", problem->c_str());
    return ExitUsage;
  }

  const TExportFormat runFormat =
      FormatOfVersion(WithOverrides(settings, options.Overrides).Version);
  if (const auto problem = CheckFlowsForFormat(flows, runFormat)) {
    std::fprintf(stderr, "vandrel-send: %s\n", problem->c_str());
    return ExitUsage;
  }
  WarnAboutSetup(options.FileName, found, flows, runFormat);

  // Blocked before the sender thread exists, so that it inherits the mask and the signals reach
  // only the main thread's sigtimedwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (options.Seed) {
    RandSeed(*options.Seed);
  } else {
    Randomize();
  }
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
