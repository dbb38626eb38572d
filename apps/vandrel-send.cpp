// vandrel-send: runs one simulation file headless, without the window.
//
// Reads a .vdx file, applies the command line's overrides, and runs one TSenderRun until a limit
// or a signal stops it, printing the window's three statistics texts once a second (or every
// --stats-interval seconds, or never with --quiet; or the same counters as JSON lines), serving
// the counters to Prometheus when asked (--metrics, apps/metricsserver.h), and at the end, when
// asked, the run report (engine/runreport.h).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "apps/commandline.h"
#include "apps/findraterun.h"
#include "apps/metricsserver.h"
#include "engine/clock.h"
#include "engine/filetransport.h"
#include "engine/flowexport.h"
#include "engine/ipv4text.h"
#include "engine/runreport.h"
#include "engine/senderrun.h"
#include "engine/sflowexport.h"
#include "engine/udpclient.h"
#include "engine/udplimits.h"
#include "flows/setupcheck.h"
#include "flows/simfile.h"
#include "flows/simflow.h"
#include "flows/textfile.h"
#include "values/QelNetworkTypes.h"
#include "values/errors.h"
#include "values/randomsource.h"
#include "values/textutil.h"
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
  std::optional<std::string> Report;  // the run report's file
  bool JsonStatistics = false;
  std::int32_t Threads = 1;  // sender threads
  // File outputs: --output, --start-time, --real-time.
  std::optional<std::string> Output;
  std::optional<std::string> StartTime;
  bool RealTime = false;
  // A run split between processes: --shard I/N (or auto/N) and --start-at.
  std::optional<std::string> Shard;
  std::optional<std::string> StartAt;
  // The statistics line: none (--quiet), or every StatsInterval seconds.
  bool Quiet = false;
  double StatsInterval = 1;
  // The metrics endpoint: --metrics, --metrics-per-exporter, --metrics-linger.
  std::optional<std::string> Metrics;
  bool MetricsPerExporter = false;
  double MetricsLinger = 0;
};

// Why the collectors of the command line (Collectors, as given) and the options that spread a
// run over several cannot be sent to, or nothing: --spread and --templates-to need several, and
// several go over UDP to the network (not TCP, a file or --find-rate); with --bind they are of
// one IP version, as an exporter's sockets all bind its one address.
std::optional<std::string> CheckCollectors(const TSendOptions& Options,
                                           const std::vector<std::string>& Collectors) {
  const TSenderOverrides& overrides = Options.Overrides;
  if (Collectors.size() < 2) {
    if (overrides.Spread) return "--spread: only with several collectors (--collector A,B)";
    if (overrides.TemplatesTo) {
      return "--templates-to: only with several collectors (--collector A,B)";
    }
    return std::nullopt;
  }
  if (overrides.Transport == TTransportKind::Tcp) {
    return "--collector: several collectors are sent to over UDP, not --transport tcp";
  }
  if (Options.Output) return "--collector: several collectors with --output, which sends nothing";
  std::optional<TIpFamily> family;
  for (const std::string& collector : Collectors) {
    TIpFamily own = TIpFamily::Ipv4;
    if (collector.find(':') != std::string::npos) {
      // Only an IPv6 address holds a colon, which the resolver reads without asking anyone.
      try {
        own = ResolveIpv4OrIpv6(collector, "collector", TIpFamily::Ipv6).Family;
      } catch (const ESocketError&) {
        return "--collector " + ElideText(collector, QuotedTextChars) +
               ": not an IPv6 address (the collectors' port is --port)";
      }
    } else if (!ParseDottedIpv4(collector)) {
      continue;  // a name: looked up when the run starts
    }
    if (family && *family != own && overrides.BindAddress) {
      return "--collector: IPv4 and IPv6 collectors with one --bind address (" +
             ElideText(*overrides.BindAddress, QuotedTextChars) + "); give collectors of one "
             "IP version";
    }
    family = own;
  }
  return std::nullopt;
}

// This process's place in a run split between processes (--shard): shard Index of Count.
struct TShardPlace {
  int Index = 0;
  int Count = 0;
};

const char* const HelpFooter = R"(Output:
  Once a second, and once more for the last partial second when the run stops, one line:
    "<P> packets/second, <F> flows/second, <S> packets send"
  P and F are the packets and flow records since the previous line, S the packets since the start.
  With --rate, when a stall of over a second made the sender skip packets of its schedule, the
  line ends in ", <M> packets missed" (M since the start).
  With --stats json the same as one JSON object a line:
    {"elapsed":1.0, "packets_per_second":P, "flows_per_second":F, "packets_sent":S}
  (with "packets_missed":M at its end when M is not 0; over TCP then "packets_not_sent":N when
  N is not 0, and "transport":"tcp").
  --report FILE writes a JSON document about the run when it ends, however it ends (the manual
  page vandrel-send(1) describes its fields): per exporter what it sent and the faults put in,
  per flow its records.
  Per exporter and in its totals, "datagrams" and "records" count what was built, each datagram
  once (dropped ones included); "datagrams_sent" and "records_sent" count what went out, as a
  collector sees it (a duplicate twice, a dropped datagram or a failed send not at all).

  --quiet prints no statistics lines; --stats-interval S prints one every S seconds.

Metrics (--metrics ADDR:PORT; Prometheus scrapes http://ADDR:PORT/metrics):
  ADDR is an IPv4 address or an IPv6 one in brackets ([::1]:9464); port 0 takes a free port,
  named on standard error. The text format, or OpenMetrics when the scraper asks for it.
  Counters (never reset by a scrape; format="v5|v9|ipfix|sflow"): vandrel_datagrams_built_total,
  vandrel_datagrams_sent_total, vandrel_records_built_total, vandrel_records_sent_total,
  vandrel_record_packets_total and vandrel_record_bytes_total (with --report, which counts
  them), vandrel_sequence_gaps_total,
  vandrel_send_errors_total, vandrel_faults_total{kind=drop|duplicate|reorder|reboot|
  template_late}, vandrel_packets_missed_total. Gauges: vandrel_target_rate_packets_per_second,
  vandrel_exporters, vandrel_sender_threads, vandrel_run_state{state=starting|running|finished|
  failed}, vandrel_start_time_seconds; vandrel_info{version,format,collector,seed} 1.
  One series holds all the exporters; --metrics-per-exporter gives each its own
  (exporter="<--bind address, else its number>", domain="<its ID>").
  --metrics-linger S keeps the last counters on show S seconds after the run (a signal ends
  the wait), for a last scrape. An address that cannot be had (a port in use, an address not
  on this host) is refused before anything is sent (exit status 2).

File outputs (--output; nothing is sent, and no collector need listen):
  A pcap output, --output FILE.pcap or pcap:FILE, writes every datagram the run would send as
  a frame of a classic pcap file (Ethernet, IPv4 or IPv6, UDP, checksums filled in) from the
  exporter's address (its --bind address, else the one this host would send from) and port
  49152 + k to the collector (an address, or a name looked up once), stamped with its time.
  Any format.
  An IPFIX file output, --output FILE.ipfix or ipfix-file:FILE, writes an IPFIX file
  (RFC 5655): the IPFIX messages
  back to back, the templates at the start of each exporter's messages (again only after a
  --reboot-every restart, or as --template-packets / --template-seconds ask). IPFIX only.
  A file output runs on virtual time: the run goes as fast as the machine allows, and every
  datagram carries the time its schedule gives it, from --start-time (RFC 3339, such as
  2026-01-02T03:04:05Z or 2026-01-02T04:04:05.250+01:00; default now). --rate R spaces the
  datagrams 1/R seconds apart; --seconds then ends the run after S seconds of that time (it
  needs --rate, or a pacing mode that sleeps). --real-time keeps real time instead.
  Faults, seeds and limits behave as when sending; a dropped datagram is absent from the file.
  One sender thread (--threads 1). The file is opened (created or emptied) before the run; a
  full disk ends the run (exit status 1) with whole frames in the file.

Exporters:
  With --exporters N, vandrel-send simulates N exporters that take turns, one pass over the
  flows each: exporter k
  (from 0) has its own socket, sequence numbers, uptime (k seconds more than exporter 0's) and ID
  (--domain-id + k; v5 carries it as the engine ID). Exporter 0 is the single exporter of a run.
  --bind gives them their addresses: one address, a range 127.0.0.2-127.0.0.101 or a prefix
  127.0.1.0/24 (without its network and broadcast addresses); exporter k sends from the k-th.
  --rate, --packets and the statistics count the datagrams of all exporters together.
  --threads T sends from T threads (at most N), each with the exporters k = t, t+T, t+2T, ...
  and its share of --rate and --packets; the statistics and the report add them up.

Shards (one run split between processes, on one host or many):
  --shard I/N makes this process shard I (0 to N-1) of N that together send what one process
  with all the exporters sends: it runs the run's exporters k = I, I+N, I+2N, ... of --exporters
  (N at most), each with its own ID (--domain-id + k), --bind address (the k-th), uptime and,
  for one --seed, the same records as in the whole run; --rate and --packets are the whole run's
  and each shard sends its exporters' share. --shard auto/N takes I from JOB_COMPLETION_INDEX (set
  by a Kubernetes Indexed Job). --start-at TIME (RFC 3339, at most a day ahead; a past time starts
  at once) waits until that wall-clock time, so that the shards start together.
  vandrel-send --merge-reports OUT.json IN.json... adds the shards' --report files into one,
  refusing reports of different setups or with an exporter in two of them.

Faults (off unless asked; drawn from a generator of their own seeded by --seed, so that the
records are the same with and without them):
  --drop P          a datagram is built and counted in the sequence but not sent
  --duplicate P     a datagram is sent twice
  --reorder P       a datagram is held back and sent after its exporter's next one
  --reboot-every S  every S seconds each exporter restarts: uptime and sequence from zero,
                    templates afresh
  --template-late   v9, IPFIX: each exporter's first data go out before its first templates
  --template-clash  v9, IPFIX: the exporters share one domain ID and the system's address,
                    each from a port of its own, and the odd ones announce another layout
                    of template 256 (and 257)
  --reboot-new-layout
                    with --reboot-every: each reboot switches the layout of 256 (and 257)
  P is a chance from 0 to 1 per datagram. A dropped datagram counts as sent in the statistics.

Several collectors:
  With --collector A,B (or --collector A --collector B; all at --port, over UDP), the option
  --spread datagram sends each exporter's datagrams to them in turn, and --spread exporter all
  of exporter k's to collector k mod N. With --templates-to all (the default) a datagram that
  carries the templates goes whole to its collector, and the templates alone to each other one;
  with --templates-to first only the first gets them, and the others get the data alone. The
  option --options-apart (v9, IPFIX) sends the options templates and data from a second socket
  of each exporter, from another source port than its flows. The report's "collectors" says
  what each collector was sent: datagrams, records and the datagrams with templates.

Stopping:
  A run stops at --seconds or --packets, whichever comes first; otherwise it runs
  until SIGINT (Ctrl-C), SIGTERM or SIGHUP (a closed terminal), or until the reader of a pipe on
  standard output goes away.
  It stops after the packet under way. --seconds S sends no packet whose time comes at or after
  S seconds from the start (with --rate R: the packets at 0, 1/R, 2/R, ... before S).

--print:
  Writes the setup exactly as a saved simulation file holds it (CR LF line ends), with the
  --collector, --port, --speed, --mode, --format, --pattern-period and --sampler overrides
  applied, then
  exits without
  sending. The other options are not part of a simulation file and do not show.

Formats (--format, the file's version key: 5, 9, 10 or 105):
  v5     NetFlow v5: one datagram per pass over the flows, 24 + 48 bytes a record
  v9     NetFlow v9 (RFC 3954): template 256, as many datagrams of at most --max-datagram bytes
         as the enabled flows need; the templates in the first datagram, then every
         --template-packets datagrams and every --template-seconds seconds
  ipfix  IPFIX (RFC 7011): as v9, with absolute millisecond times and 8-byte counters
  sflow  sFlow v5: one flow sample a record (a synthesised Ethernet/IP/TCP, UDP or ICMP header
         of the record's average packet size), as many as fit in --max-datagram bytes, sampled
         one in --sampling packets; counter samples of the interfaces every --counter-interval
         seconds (--sflow-expanded: the expanded sample formats); the agent address is
         --agent, else the exporter's --bind address, else 127.0.0.1. sFlow collectors usually
         listen on port 6343.
  Packets are datagrams and flows are data records (sFlow: flow samples), in every format.

Packing shape (v9, IPFIX; refused with v5 and sFlow):
  By default a datagram fills up: one data set for each run of IPv4 or IPv6 records, as many
  records as fit in --max-datagram bytes. --records-per-set N closes a data set after N records
  (the next one opens a new set of the same template); --sets-per-message M closes a datagram
  after M data sets of flow records (the template and options sets do not count). A firewall's
  eight one-record sets a message: --records-per-set 1 --sets-per-message 8. --max-datagram
  still bounds every datagram; sequence numbers and counts stay those of the records sent.

Transport (--transport):
  udp  the default: every format, datagrams of up to 65,507 bytes
  tcp  IPFIX only: one TCP connection per exporter (from its --bind address), the templates once
       at the start of each connection, messages up to 65,535 bytes (--max-datagram). Refused,
       unanswered (3 s) or lost connections are tried again (after 100 ms, doubling up to 5 s)
       while the run goes on; the datagrams built meanwhile count as sent in the statistics,
       whose line then ends in ", <N> packets not sent" ("packets_not_sent" in JSON), and the
       report counts them per exporter. A run that never had a connection exits with status 1.

Pacing modes (--mode, the file's speedmode):
  0  sleep <speed> ms before every packet
  1  sleep 1 ms before every <speed>-th packet, yield before the others
  2  yield 10 x (|speed| + 1) times before every packet
  any other value: no wait

Refused before anything is sent (exit status 2; --print still shows the file as it reads):
  an --output FILE that cannot be written or is neither pcap nor IPFIX, an ipfix-file output of
  another format, a collector that does not resolve for a pcap output, --threads above 1 with
  --output, --start-time or --real-time without --output, --seconds with --output on virtual
  time that does not pass (see File outputs);
  a FILE that names no collector (no collector= in a [system] section: it would send to the
  fallback 10.0.0.230) unless --collector gives one; a collectorport outside 1 to 65535 unless
  --port gives one; a samplingrate outside 1 to 4294967295 unless --sampling gives one; an
  enabled flow with an address that reads as no address, a port above 65535 or a size of any
  or none; exporter facts ([exporter], [interfaces]) that cannot be sent: an ifIndex outside 1
  to 4294967295 or listed twice, a name or description over 65535 bytes, a samplinginterval
  outside 1 to 4294967295, or a table that leaves no room for a record in --max-datagram;
  --records-per-set or --sets-per-message outside 1 to 65535, or with NetFlow v5 or sFlow;
  more --exporters than the open-file limit allows (ulimit -n:
  a socket each and 16 more; the soft limit is raised up to the hard one first); a --report
  FILE that cannot be written; a --metrics ADDR:PORT that is no such text or cannot be
  listened on.

Warnings (on standard error; the run goes ahead):
  vandrel-send: warning: ..., for a FILE with neither a [system] nor a [flows] section, no
  enabled flow, and in NetFlow v5 more than 30 enabled flows (nfcapd and nfacctd drop such
  packets whole; v9 and IPFIX split the records over datagrams).

Exit status:
  0  stopped by a limit, a signal or a closed output pipe
  1  the sender failed (for example an unresolvable collector, a --bind address that is not
     this host's, or a sender thread the system will not create, which fails before anything is
     sent); the reason goes to standard error, and a --report is written all the same
  2  bad command line, FILE does not exist or cannot be read (FILE - is standard input), or a
     setup refused as above)";

// Accepts a number above 0 (CLI11's own PositiveNumber names the largest double in its message).
const CLI::Validator AboveZero(
    [](std::string& text) -> std::string {
      double value = 0;
      if (!CLI::detail::lexical_cast(text, value) || !(value > 0) || !std::isfinite(value)) {
        return "Value " + ElideText(text, QuotedTextChars) + " is not a number above 0";
      }
      return {};
    },
    "ABOVE 0");

// Accepts a whole number from Low to High written in decimal digits alone: CLI11 would take a
// number above the type's range as its largest value and a negative one wrapped round.
CLI::Validator WholeNumber(std::uint64_t Low, std::uint64_t High) {
  return CLI::Validator(
      [Low, High](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const char* const end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (!text.empty() && error == std::errc() && stop == end && value >= Low && value <= High) {
          return {};
        }
        std::string range = High == std::numeric_limits<std::uint64_t>::max()
                                ? " from " + std::to_string(Low) + " up"
                                : " from " + std::to_string(Low) + " to " + std::to_string(High);
        return "Value " + ElideText(text, QuotedTextChars) + " is not a whole number" + range;
      },
      "");
}

// The largest --records-per-set and --sets-per-message: a set or a datagram of more would need
// a length beyond 16 bits.
constexpr std::uint64_t MaxPackingLimit = 65535;

// The shortest period of --reboot-every: a shorter one would restart the exporters on every
// packet, or without end.
constexpr double ShortestRebootSeconds = 0.001;

// Accepts a period of at least ShortestRebootSeconds.
const CLI::Validator RebootPeriod(
    [](std::string& text) -> std::string {
      double value = 0;
      if (!CLI::detail::lexical_cast(text, value) || !(value >= ShortestRebootSeconds) ||
          !std::isfinite(value)) {
        return "Value " + ElideText(text, QuotedTextChars) +
               " is not a number of seconds from 0.001 (a millisecond) up";
      }
      return {};
    },
    "");

// Accepts an sFlow agent address: an IPv4 or IPv6 address.
const CLI::Validator AgentAddress(
    [](std::string& text) -> std::string {
      if (ParseAgentAddress(text)) return {};
      return "Value " + ElideText(text, QuotedTextChars) + " is not an IPv4 or IPv6 address";
    },
    "");

// Accepts a number of seconds from Low to a day: beyond a day a wait would overflow the clocks'
// arithmetic for no use, and below Low (when above 0) a statistics line would never end.
CLI::Validator SecondsFrom(double Low) {
  return CLI::Validator(
      [Low](std::string& text) -> std::string {
        double value = -1;
        if (CLI::detail::lexical_cast(text, value) && value >= Low && value <= 86400) return {};
        return "Value " + ElideText(text, QuotedTextChars) + " is not a number of seconds from " +
               (Low == 0 ? std::string("0") : std::string("0.001")) + " to 86400 (a day)";
      },
      "");
}

// Accepts a chance: a number from 0 to 1.
const CLI::Validator Chance(
    [](std::string& text) -> std::string {
      double value = -1;
      if (!CLI::detail::lexical_cast(text, value) || !(value >= 0 && value <= 1)) {
        return "Value " + ElideText(text, QuotedTextChars) + " is not a chance from 0 to 1";
      }
      return {};
    },
    "0..1");

// Reads the run's counters (Rates computing the differences since its previous reading) and prints them as one line, straight to the descriptor so
// that nothing stays buffered for a later attempt. False when the reader of a pipe has gone
// (EPIPE); other write errors are ignored, as a lost line harms no run. Json: the JSON line, with
// the seconds since Start.
bool PrintStatistics(const TSenderRun& Run, TRateReader& Rates, bool Json,
                     std::chrono::steady_clock::time_point Start, const TRunOutput& Output,
                     TTransportKind Transport) {
  const TSenderCounters counters = Rates.Read(Run.Totals());
  std::string line;
  if (Json) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - Start;
    // A UDP run's lines stay as they always were.
    const char* const transport =
        Transport == TTransportKind::Udp ? nullptr : TransportWord(Transport);
    line = StatisticsJson(counters, elapsed.count(), Output, transport) + "\n";
  } else {
    const TStatisticsTexts texts = StatisticsTexts(counters);
    line = texts.Packets + ", " + texts.Flows + ", " + texts.PacketsSent;
    if (!texts.PacketsMissed.empty()) line += ", " + texts.PacketsMissed;
    if (!texts.PacketsNotSent.empty()) line += ", " + texts.PacketsNotSent;
    line += "\n";
  }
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
// command line refuses it instead, with a reason. A named pipe that has nothing to read yet is
// waited on, after a line on standard error that says so. Answers the descriptor, or -1 with
// Problem set.
int OpenSetupFile(const std::string& fileName, std::string& Problem) {
  if (fileName == "-") return STDIN_FILENO;
  const std::string shown = ElideText(fileName, QuotedTextChars);
  const auto fail = [&](int err) {
    Problem = "cannot open \"" + shown + "\": " + SysErrorMessage(err);
    return -1;
  };
  struct stat info {};
  if (::stat(fileName.c_str(), &info) != 0) return fail(errno);
  if (S_ISDIR(info.st_mode)) return fail(EISDIR);
  // Everything opens without waiting (a device, say, or a named pipe without a writer), and is
  // then read with blocking reads.
  int fd = -1;
  do {
    fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  if (S_ISFIFO(info.st_mode)) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 0) {
      std::fprintf(stderr,
                   "vandrel-send: \"%s\" is a named pipe: waiting for a writer to write the "
                   "setup into it\n",
                   shown.c_str());
      // Data or the writer's close ends the wait; a pipe that never had a writer reports neither.
      while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
    }
  }
  if (const int now = ::fcntl(fd, F_GETFL); now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  return fd;
}

// The words --format takes: those of the formats table.
std::vector<std::string> FormatWords() {
  std::vector<std::string> words;
  for (const TFormatInfo& info : ExportFormats()) words.emplace_back(info.Word);
  return words;
}

// The format a --format name stands for (checked by the parser to be one of FormatWords).
TExportFormat FormatNamed(const std::string& Name) { return FormatOfWord(Name).value_or(efNetFlowV5); }

// --max-datagram must hold one message of the run's format with its templates and one record, and
// fit into one UDP datagram (an IPFIX file: one IPFIX message, IpfixFile). Version is the file's,
// when it is known.
std::optional<std::string> CheckMaxDatagram(const TSenderOverrides& Overrides,
                                            std::optional<std::int32_t> Version = {},
                                            bool IpfixFile = false) {
  if (!Overrides.MaxDatagram) return std::nullopt;
  const std::size_t bytes = *Overrides.MaxDatagram;
  const std::size_t largest = IpfixFile || Overrides.Transport == TTransportKind::Tcp
                                  ? FormatInfo(efIpfix).MaxMessage
                                  : MaxUdpPayload;
  if (bytes > largest) {
    return "--max-datagram " + std::to_string(bytes) +
           (largest != MaxUdpPayload ? ": one IPFIX message holds at most "
                                     : ": one UDP datagram holds at most ") +
           std::to_string(largest) + " bytes";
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
  if (format == efSflow && Overrides.SflowExpanded && bytes < SflowMinDatagram(false, true)) {
    return "--max-datagram " + std::to_string(bytes) + ": expanded sFlow samples need at least " +
           std::to_string(SflowMinDatagram(false, true)) + " bytes";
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
// the run goes ahead. The flows' host names are looked up here, so that the records carry their
// addresses.
void WarnAboutSetup(const std::string& FileName, const TSimFileSections& Found,
                    TSimFlowList& flows, TExportFormat Format) {
  TSetupWarningFacts facts{&Found, FileName, Format == efNetFlowV5,
                           "--format v9 or --format ipfix"};
  {
    TFlowListGuard lock(flows.Lock);
    facts.Unresolved = ResolveHostNames(flows);
  }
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

// Where a run's datagrams go, for a failure message that does not say so itself:
// "127.0.0.1:2055", with " from " and the --bind text when one was given.
std::string RunDestination(const TSenderSettings& Settings, const TSenderOverrides& Overrides) {
  const auto port = static_cast<std::uint16_t>(Settings.Port & 0xFFFF);
  std::string text = DestinationText(Settings.Host, port);
  // Several collectors: all of them, then the local address once.
  for (const std::string& host : Settings.MoreHosts) text += ", " + DestinationText(host, port);
  const std::string bind = Overrides.BindAddress.value_or(std::string());
  if (Settings.MoreHosts.empty()) return DestinationText(Settings.Host, port, bind);
  return bind.empty() ? text : text + " from " + ElideText(bind, QuotedTextChars);
}

// A TCP run in which no exporter ever had a connection sent nothing at all: a failure, named with
// the latest reason an attempt failed. Empty when some connection opened.
std::string NoConnectionFailure(const TSenderSettings& Settings,
                                const std::vector<TExporterTally>& Tallies) {
  std::uint64_t attempts = 0;
  std::string why;
  for (const TExporterTally& tally : Tallies) {
    if (tally.Connects > 0) return {};
    attempts += tally.ConnectFailures;
    if (!tally.LastConnectFailure.empty()) why = tally.LastConnectFailure;
  }
  if (why.empty()) why = "no answer before the run ended";
  return "Cannot connect to " +
         DestinationText(Settings.Host, static_cast<std::uint16_t>(Settings.Port & 0xFFFF)) +
         " over TCP: " + why + " (" + std::to_string(attempts) +
         (attempts == 1 ? " attempt" : " attempts") + " failed); nothing was sent.";
}

// ---- File outputs: --output, --start-time, --real-time ----

// A file output: the file, opened before the run, the clock the run and its stamps go by, and
// where the frames of a pcap come from and go to (exporter k from Sources[k]).
struct TFileRun {
  TRunOutput Output;
  bool RealTime = false;
  std::shared_ptr<TOutputFile> File;
  std::unique_ptr<TClock> Clock;
  TPcapEndpoint Collector;
  std::vector<TPcapEndpoint> Sources;

  TTransportMaker Maker() {
    if (Output.Kind == "ipfix-file") {
      return [this](std::size_t, const std::string&) {
        return std::make_unique<TIpfixFileTransport>(File);
      };
    }
    return [this](std::size_t Exporter, const std::string&) {
      return std::make_unique<TPcapTransport>(File, *Clock, Sources.at(Exporter), Collector);
    };
  }
};

// The first source port of a pcap's exporters: exporter k sends from PcapSourcePort + k, so that
// exporters without addresses of their own stay apart.
constexpr std::uint16_t PcapSourcePort = 49152;

// What --output names: "pcap:FILE", "ipfix-file:FILE", or a FILE ending in .pcap or .ipfix.
std::optional<TRunOutput> OutputNamed(const std::string& Text) {
  for (const std::string kind : {"pcap", "ipfix-file"}) {
    if (Text.starts_with(kind + ":") && Text.size() > kind.size() + 1) {
      return TRunOutput{kind, Text.substr(kind.size() + 1)};
    }
  }
  if (Text.ends_with(".pcap")) return TRunOutput{"pcap", Text};
  if (Text.ends_with(".ipfix")) return TRunOutput{"ipfix-file", Text};
  return std::nullopt;
}

// An RFC 3339 time: YYYY-MM-DDTHH:MM:SS, optional fraction of a second, then Z or +HH:MM /
// -HH:MM; within what the 32-bit seconds of the headers and of pcap hold (1970 to 2106).
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view Text) {
  std::size_t at = 0;
  const auto number = [&](std::size_t Digits, int& Value) {
    if (at + Digits > Text.size()) return false;
    Value = 0;
    for (std::size_t i = 0; i < Digits; ++i) {
      const char c = Text[at + i];
      if (c < '0' || c > '9') return false;
      Value = Value * 10 + (c - '0');
    }
    at += Digits;
    return true;
  };
  const auto literal = [&](std::string_view Chars) {
    if (at < Text.size() && Chars.find(Text[at]) != std::string_view::npos) {
      ++at;
      return true;
    }
    return false;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(4, year) || !literal("-") || !number(2, month) || !literal("-") ||
      !number(2, day) || !literal("Tt ") || !number(2, hour) || !literal(":") ||
      !number(2, minute) || !literal(":") || !number(2, second)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (literal(".")) {
    std::size_t digits = 0;
    for (; at < Text.size() && Text[at] >= '0' && Text[at] <= '9'; ++at, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (Text[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (!literal("Zz")) {
    if (at >= Text.size() || (Text[at] != '+' && Text[at] != '-')) return std::nullopt;
    const int sign = Text[at++] == '-' ? -1 : 1;
    int offsetHours = 0, offsetMinutes = 0;
    if (!number(2, offsetHours) || !literal(":") || !number(2, offsetMinutes) ||
        offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
  }
  if (at != Text.size()) return std::nullopt;
  static constexpr int DaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > DaysIn[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  const std::int64_t seconds = static_cast<std::int64_t>(::timegm(&parts)) - offset;
  if (seconds < 0 || seconds > std::int64_t{0xFFFFFFFF}) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<
      std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                           std::chrono::nanoseconds(nanos)));
}

TPcapEndpoint EndpointOf(const TIpAddress& Address, std::uint16_t Port) {
  TPcapEndpoint endpoint;
  endpoint.Address = Address.Bytes;
  endpoint.Ipv6 = Address.Family == TIpFamily::Ipv6;
  endpoint.Port = Port;
  return endpoint;
}

// Checks a file output's options against the run, looks up the addresses of a pcap, and opens
// the file; a problem is a usage error, found before anything is built. Nothing to do (and
// --start-time and --real-time refused) without --output.
std::optional<std::string> PrepareFileRun(const TSendOptions& Options, const TSimSettings& Applied,
                                          const TBindAddresses& Bind, TExportFormat Format,
                                          std::optional<TFileRun>& Run) {
  if (!Options.Output) {
    if (Options.StartTime) return std::string("--start-time: only a file output (--output) has it");
    if (Options.RealTime) return std::string("--real-time: only a file output (--output) has it");
    return std::nullopt;
  }
  const std::string shown = "--output " + ElideText(*Options.Output, QuotedTextChars);
  const std::optional<TRunOutput> output = OutputNamed(*Options.Output);
  if (!output) {
    return shown + ": name pcap:FILE or ipfix-file:FILE, or a FILE ending in .pcap or .ipfix";
  }
  if (output->Kind == "ipfix-file" && Format != efIpfix) {
    return shown + ": an IPFIX file holds IPFIX, and this run sends " + ExportFormatName(Format) +
           "; choose --format ipfix";
  }
  if (Options.Threads > 1) {
    return "--threads " + std::to_string(Options.Threads) +
           ": a file output is written by one sender thread";
  }
  if (Options.StartTime && Options.RealTime) {
    return std::string("--start-time: a run on --real-time starts now");
  }
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  if (Options.StartTime) {
    const auto parsed = ParseRfc3339(*Options.StartTime);
    if (!parsed) {
      return "--start-time " + ElideText(*Options.StartTime, QuotedTextChars) +
             ": not an RFC 3339 time such as 2026-01-02T03:04:05Z, from 1970 to 2106";
    }
    start = *parsed;
  }
  // On virtual time only a wait moves the clock: --seconds would never come without one.
  const bool sleeps = (Applied.SpeedMode == 0 && Applied.Speed > 0) || Applied.SpeedMode == 1;
  if (!Options.RealTime && Options.Seconds && !Options.Overrides.RatePerSecond && !sleeps) {
    return "--seconds with a file output: on virtual time only a --rate or a pacing mode that "
           "sleeps (--mode 0 with --speed above 0, or --mode 1) lets time pass; give --rate, or "
           "--real-time";
  }
  TFileRun run;
  run.Output = *output;
  run.RealTime = Options.RealTime;
  if (output->Kind == "pcap") {
    const auto port = static_cast<std::uint16_t>(Applied.CollectorPort & 0xFFFF);
    TIpAddress collector;
    try {
      collector = ResolveIpv4OrIpv6(Applied.Collector, "collector");
    } catch (const ESocketError& e) {
      return shown + ": " + e.what();
    }
    run.Collector = EndpointOf(collector, port);
    const auto exporters = static_cast<std::size_t>(Options.Overrides.Exporters.value_or(1));
    for (std::size_t k = 0; k < exporters; ++k) {
      TIpAddress source;
      if (Options.Overrides.BindAddress && k < Bind.Addresses.size()) {
        try {
          source = ResolveIpv4OrIpv6(Bind.Addresses[k], "local address", collector.Family);
        } catch (const ESocketError& e) {
          return shown + ": " + e.what();
        }
        if (source.Family != collector.Family) {
          return shown + ": the --bind address " + source.ToText() + " and the collector " +
                 collector.ToText() + " are not of one IP version";
        }
      } else if (const auto route = RouteSourceAddress(collector)) {
        source = *route;
      } else {
        source = collector.Family == TIpFamily::Ipv6
                     ? ResolveIpv4OrIpv6("::1", "local address", TIpFamily::Ipv6)
                     : TIpAddress::FromIpv4({127, 0, 0, 1});
      }
      run.Sources.push_back(
          EndpointOf(source, static_cast<std::uint16_t>(PcapSourcePort + k)));
    }
  }
  if (Options.RealTime) {
    run.Clock = std::make_unique<TRealClock>();
  } else {
    TTickReading reading = ReadTickCount();
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    reading.UnixSecs = static_cast<std::uint32_t>(sinceEpoch / 1000000000);
    reading.UnixNsecs = static_cast<std::uint32_t>(sinceEpoch % 1000000000);
    run.Clock = std::make_unique<TVirtualClock>(reading.Steady, reading);
  }
  try {
    const std::vector<std::uint8_t> header =
        output->Kind == "pcap" ? PcapFileHeader() : std::vector<std::uint8_t>{};
    run.File = std::make_shared<TOutputFile>(output->Path, header);
  } catch (const EFileError& e) {
    return "--output: " + std::string(e.what());
  }
  Run.emplace(std::move(run));
  return std::nullopt;
}

// What a file output changes in the run: every datagram of a rate at its own time on virtual
// time, and an IPFIX file's templates once at the start unless asked for more often.
void ApplyFileRun(const TFileRun& Run, const TSenderOverrides& Overrides,
                  TSenderSettings& Settings) {
  Settings.EachOnTime = !Run.RealTime;
  if (Run.Output.Kind == "ipfix-file") {
    if (!Overrides.TemplatePackets) Settings.Export.TemplatePackets = 0;
    if (!Overrides.TemplateSeconds) Settings.Export.TemplateSeconds = 0;
  }
}

// ---- end of file outputs ----

bool WaitUntil(std::chrono::system_clock::time_point Time, const sigset_t& StopSignals);

// The names and IDs of the exporters of Settings (a run, or a shard of one), in the order of its
// tallies: exporter k's --bind address, else its number, and its ID.
std::vector<TMetricsExporter> MetricsExportersOf(const TSenderSettings& Settings) {
  std::vector<TMetricsExporter> exporters(ExportersOfShare(Settings));
  for (std::size_t i = 0; i < exporters.size(); ++i) {
    const std::size_t k = static_cast<std::size_t>(std::max(Settings.FirstExporter, 0)) +
                          i * static_cast<std::size_t>(std::max(Settings.ExporterStep, 1));
    if (k < Settings.BindAddresses.size()) {
      exporters[i].Name = Settings.BindAddresses[k];
    } else if (!Settings.BindAddress.empty()) {
      exporters[i].Name = Settings.BindAddress;
    } else {
      exporters[i].Name = std::to_string(k);
    }
    const std::uint32_t id = Settings.Export.DomainId + static_cast<std::uint32_t>(k);
    exporters[i].Domain = Settings.Export.Format == efNetFlowV5 ? id & 0xFFu : id;
  }
  return exporters;
}

// Runs the sender until a limit, a signal or a failure ends it. SIGINT, SIGTERM and SIGHUP are
// blocked in every thread and taken here with sigtimedwait, so no handler runs inside the sender.
// Settings has the command line's overrides applied, and Bind is --bind's expansion.
int Send(const TSendOptions& options, const TSimSettings& settings, const TBindAddresses& bind,
         TSimFlowList& flows, const sigset_t& stopSignals, std::uint64_t seed,
         std::optional<TFileRun>& fileRun, const std::optional<TShardPlace>& shard,
         const std::optional<std::chrono::system_clock::time_point>& startAt,
         TMetricsBoard* board) {
  using Clock = std::chrono::steady_clock;
  // The main thread looks at the sender this often, so a failure or a packet limit ends the
  // process promptly instead of at the next statistics line.
  constexpr auto PollInterval = std::chrono::milliseconds(20);

  const Clock::time_point start = Clock::now();
  const auto wallStart = std::chrono::system_clock::now();
  const auto lineInterval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.StatsInterval));
  Clock::time_point nextLine = start + lineInterval;
  TSenderSettings runSettings = RunSettingsOf(settings, options.Overrides, bind);
  // The sender keeps the time limit itself, so that it never starts a packet whose time comes at
  // or after the end.
  if (options.Seconds) runSettings.MaxSeconds = *options.Seconds;
  runSettings.Faults.Seed = seed;
  // Each exporter draws from a stream of its own, so that its records do not depend on the other
  // exporters, the threads or the shards.
  runSettings.RecordSeed = seed;
  const std::int32_t runExporters = runSettings.Exporters;
  if (shard) runSettings = ShardOf(runSettings, shard->Index, shard->Count);
  runSettings.CountRecords = options.Report.has_value();
  const TRunOutput output = fileRun ? fileRun->Output : TRunOutput{};
  if (fileRun) ApplyFileRun(*fileRun, options.Overrides, runSettings);
  const std::unique_ptr<TSenderRun> run =
      fileRun ? std::make_unique<TSenderRun>(runSettings, flows, options.Threads,
                                             fileRun->Clock.get(), fileRun->Maker())
              : StartRun(runSettings, flows, options.Threads);
  if (board != nullptr) {
    board->Attach(run.get(), MetricsExportersOf(runSettings), wallStart);
    board->SetState(TRunState::Running);
  }
  TRateReader rates;
  // The run ends when every thread has ended, or when one of them failed.
  const auto finished = [&run] { return run->Finished(); };

  // Once the reader of standard output has gone, the run stops as for a signal, and prints nothing
  // more.
  bool outputOpen = true;
  std::string ending = "limit";
  for (;;) {
    if (finished()) break;
    const Clock::time_point now = Clock::now();
    if (now >= nextLine) {
      if (!options.Quiet) {
        outputOpen = PrintStatistics(*run, rates, options.JsonStatistics, start, output,
                                     runSettings.Transport);
      }
      if (!outputOpen) {
        ending = "output closed";
        break;
      }
      while (nextLine <= now) nextLine += lineInterval;
      continue;
    }
    const auto wait = std::min<Clock::duration>(nextLine - now, PollInterval);
    const timespec timeout = ToTimespec(wait);
    const int signal = ::sigtimedwait(&stopSignals, nullptr, &timeout);
    if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) {
      ending = "signal";
      break;
    }
  }

  run->Terminate();
  run->WaitFor();
  // The board keeps the last counters, which the report's equal, and lets go of the run.
  if (board != nullptr) board->Detach();
  if (outputOpen && !options.Quiet) {
    PrintStatistics(*run, rates, options.JsonStatistics, start, output, runSettings.Transport);
  }

  std::string failure = run->FailureMessage();
  if (failure.empty() && runSettings.Transport == TTransportKind::Tcp) {
    failure = NoConnectionFailure(runSettings, run->ExporterTallies());
  }
  if (!failure.empty()) {
    // A failure of the socket names the destination and the exporter's own local address
    // (DestinationText) already; any other is told where the run sent to.
    const std::string shown = ElideText(failure, 4 * QuotedTextChars);
    const auto port = static_cast<std::uint16_t>(runSettings.Port & 0xFFFF);
    bool named = failure.find(" to " + DestinationText(runSettings.Host, port)) != std::string::npos;
    for (const std::string& host : runSettings.MoreHosts) {
      named = named || failure.find(" to " + DestinationText(host, port)) != std::string::npos;
    }
    if (fileRun || named) {
      std::fprintf(stderr, "vandrel-send: %s\n", shown.c_str());
    } else {
      std::fprintf(stderr, "vandrel-send: sending to %s failed: %s\n",
                   RunDestination(runSettings, options.Overrides).c_str(), shown.c_str());
    }
    ending = "failure";
  }
  if (board != nullptr) board->SetState(failure.empty() ? TRunState::Finished : TRunState::Failed);
  int status = failure.empty() ? ExitOk : ExitFailure;
  if (options.Report) {
    TRunReport report;
    report.Version = Version;
    report.Format = runSettings.Export.Format;
    report.Collector = runSettings.Host;
    report.Port = runSettings.Port & 0xFFFF;
    report.Transport = runSettings.Transport;
    if (!runSettings.MoreHosts.empty()) {
      report.Collectors.push_back(runSettings.Host);
      report.Collectors.insert(report.Collectors.end(), runSettings.MoreHosts.begin(),
                               runSettings.MoreHosts.end());
      report.Spread = runSettings.Spread;
      report.TemplatesTo = runSettings.TemplatesTo;
    }
    report.OptionsApart = runSettings.OptionsApart;
    report.Output = output;
    report.Start = wallStart;
    report.End = std::chrono::system_clock::now();
    report.Seed = seed;
    report.Faults = runSettings.Faults;
    report.Ending = ending;
    report.Failure = failure;
    if (shard) {
      report.Shard = shard->Index;
      report.Shards = shard->Count;
      report.RunExporters = runExporters;
      report.FirstExporter = static_cast<std::size_t>(runSettings.FirstExporter);
      report.ExporterStep = static_cast<std::size_t>(runSettings.ExporterStep);
    }
    report.StartAt = startAt;
    report.Exporters = run->ExporterTallies();
    report.Flows = run->FlowTallies();
    const std::int64_t missed = run->Totals().PacketsMissed;
    if (runSettings.RatePerSecond > 0) report.PacketsMissed = static_cast<std::uint64_t>(missed);
    {
      TFlowListGuard lock(flows.Lock);
      for (int i = 0; i < flows.Count(); ++i) {
        const TSimFlow& flow = std::as_const(flows).Flows(i);
        report.FlowNames.push_back(flow.Name);
        report.FlowMore.push_back(flow.More ? std::optional<TFlowFields>(*flow.More)
                                            : std::nullopt);
      }
    }
    try {
      WriteTextFile(*options.Report, RunReportText(report));
    } catch (const EFileError& e) {
      // The writer's text for a write that fell short names no reason.
      const std::string reason = std::string_view(e.what()) == "Stream write error"
                                     ? "the disk took only part of it (is it full?)"
                                     : e.what();
      std::fprintf(stderr, "vandrel-send: cannot write the report \"%s\": %s\n",
                   ElideText(*options.Report, QuotedTextChars).c_str(), reason.c_str());
      status = ExitFailure;
    }
  }
  // The last counters stay on show for a last scrape; a stop signal ends the wait.
  if (board != nullptr && options.MetricsLinger > 0 && ending != "signal") {
    WaitUntil(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::duration<double>(options.MetricsLinger)),
              stopSignals);
  }
  return status;
}

// A --report file must be one that can be written: found out before the run, not after it, and
// without changing anything. An existing regular file is opened for writing (not truncated) and
// closed again; for a new file, a probe file is created in its folder and removed. A pipe or a
// device is written through at the end, as it is.
std::optional<std::string> CheckReportFile(const std::string& FileName) {
  namespace fs = std::filesystem;
  const fs::path path(FileName);
  const std::string shown = "--report " + ElideText(FileName, QuotedTextChars);
  if (path.filename().empty()) return shown + ": not a file name";
  std::error_code error;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string folderShown = ElideText(folder.string(), QuotedTextChars);
  if (!fs::is_directory(folder, error)) {
    return shown + ": the folder \"" + folderShown + "\" does not exist";
  }
  if (fs::is_directory(path, error)) return shown + ": a folder";
  struct stat info {};
  if (::stat(FileName.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    const int fd = ::open(FileName.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return shown + ": cannot be written: " + SysErrorMessage(errno);
    ::close(fd);
    return std::nullopt;
  }
  std::string probe = (folder / ".vandrel-report-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    return shown + ": no file can be created in the folder \"" + folderShown +
           "\": " + SysErrorMessage(errno);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

// Every exporter has a socket of its own; the margin covers the standard streams, the setup
// file, the resolver's sockets and the report's temporary file.
constexpr rlim_t DescriptorMargin = 16;

// The open files a run of Exporters needs must fit the process's limit (RLIMIT_NOFILE): the soft
// limit is raised up to the hard one where that is enough; otherwise the run is refused before
// it starts rather than failing part-way.
std::optional<std::string> CheckDescriptors(std::int32_t Exporters) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  const rlim_t needed = static_cast<rlim_t>(std::max(Exporters, 1)) + DescriptorMargin;
  if (limit.rlim_cur >= needed) return std::nullopt;
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed) {
    rlimit raised = limit;
    raised.rlim_cur = needed;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return std::nullopt;
  }
  return "--exporters " + std::to_string(Exporters) + " needs " + std::to_string(needed) +
         " open files (a socket for each exporter and " + std::to_string(DescriptorMargin) +
         " more), but this process may open " + std::to_string(limit.rlim_cur) +
         " (ulimit -n): raise the limit or simulate fewer exporters";
}

// What ExpandBindAddresses would take for a host name or refuse with a hint that does not fit:
// digits and dots alone must be one IPv4 address, and an IPv6 address cannot be a range, a prefix
// or the address of several exporters.
std::optional<std::string> CheckBindText(const std::string& Text, std::int32_t Exporters) {
  const std::string shown = "--bind " + ElideText(Text, QuotedTextChars);
  if (!Text.empty() && Text.find_first_not_of("0123456789.") == std::string::npos) {
    TQelIpBytes address{};
    if (!TQelNetValueIp::ParseDottedQuad(Text, address, false)) {
      return shown + ": not an IPv4 address (four numbers from 0 to 255)";
    }
  }
  if (Text.find(':') != std::string::npos &&
      (Text.find_first_of("-/") != std::string::npos || Exporters > 1)) {
    return shown + ": IPv6 bind ranges and prefixes are not supported; several exporters send "
                   "from an IPv4 range (127.0.0.2-127.0.0.101) or prefix (127.0.1.0/24)";
  }
  return std::nullopt;
}

// --shard's text: "I/N" with 0 <= I < N <= 1000, or "auto/N" with I from JOB_COMPLETION_INDEX
// (Index, the variable's value or nothing when it is not set). Answers the place, or why the
// text names none.
std::optional<TShardPlace> ParseShard(const std::string& Text, const char* Index,
                                      std::string& Problem) {
  const std::string shown = "--shard " + ElideText(Text, QuotedTextChars);
  const auto whole = [](std::string_view Digits, int& Value) {
    const auto [end, error] =
        std::from_chars(Digits.data(), Digits.data() + Digits.size(), Value);
    return !Digits.empty() && Digits.front() != '+' && Digits.front() != '-' &&
           error == std::errc() && end == Digits.data() + Digits.size();
  };
  const auto slash = Text.find('/');
  TShardPlace place;
  if (slash == std::string::npos || !whole(std::string_view(Text).substr(slash + 1), place.Count) ||
      place.Count < 1 || place.Count > 1000) {
    Problem = shown + ": not I/N with 0 <= I < N <= 1000, such as 1/4 (or auto/N)";
    return std::nullopt;
  }
  const std::string_view left = std::string_view(Text).substr(0, slash);
  const std::string range = "0 to " + std::to_string(place.Count - 1);
  if (left == "auto") {
    if (Index == nullptr) {
      Problem = shown + ": JOB_COMPLETION_INDEX is not set (a Kubernetes Indexed Job sets it); "
                        "give the index as I/" + std::to_string(place.Count);
      return std::nullopt;
    }
    if (!whole(Index, place.Index) || place.Index >= place.Count) {
      Problem = shown + ": JOB_COMPLETION_INDEX \"" + ElideText(Index, QuotedTextChars) +
                "\" is no shard index " + range;
      return std::nullopt;
    }
    return place;
  }
  if (!whole(left, place.Index)) {
    Problem = shown + ": not I/N with 0 <= I < N <= 1000, such as 1/4 (or auto/N)";
    return std::nullopt;
  }
  if (place.Index >= place.Count) {
    Problem = shown + ": the index must be below the count, " + range;
    return std::nullopt;
  }
  return place;
}

// Why a run of Exporters exporters (and MaxPackets, 0 for none) cannot be split into Place's
// shards, or nothing when it can.
std::optional<std::string> CheckShard(const TShardPlace& Place, std::int32_t Exporters,
                                      std::uint64_t MaxPackets, std::int32_t Threads) {
  const std::string shown =
      "--shard " + std::to_string(Place.Index) + "/" + std::to_string(Place.Count);
  if (Place.Count > Exporters) {
    return shown + ": more shards than the " + std::to_string(Exporters) +
           " exporters (--exporters); every shard runs at least one";
  }
  if (MaxPackets > 0 && MaxPackets < static_cast<std::uint64_t>(Place.Count)) {
    return "--packets " + std::to_string(MaxPackets) + ": fewer packets than the " +
           std::to_string(Place.Count) + " shards; every shard sends at least one";
  }
  const auto own = static_cast<std::int32_t>(
      (Exporters - Place.Index + Place.Count - 1) / Place.Count);
  if (Threads > own) {
    return "--threads " + std::to_string(Threads) + ": more threads than the " +
           std::to_string(own) + " exporters of " + shown;
  }
  return std::nullopt;
}

// --start-at's time: an RFC 3339 time no more than a day after Now.
std::optional<std::chrono::system_clock::time_point> ParseStartAt(
    const std::string& Text, std::chrono::system_clock::time_point Now, std::string& Problem) {
  const std::string shown = "--start-at " + ElideText(Text, QuotedTextChars);
  const auto parsed = ParseRfc3339(Text);
  if (!parsed) {
    Problem = shown + ": not an RFC 3339 time such as 2026-01-02T03:04:05Z, from 1970 to 2106";
    return std::nullopt;
  }
  if (*parsed > Now + std::chrono::hours(24)) {
    Problem = shown + ": more than a day ahead (it is " + IsoUtcTime(Now) + " now)";
    return std::nullopt;
  }
  return parsed;
}

// Waits until Time on the wall clock, or until a stop signal: answers false for a stop. The
// stop signals are blocked and taken with sigtimedwait, in short steps so that a change of the
// wall clock is followed.
bool WaitUntil(std::chrono::system_clock::time_point Time, const sigset_t& StopSignals) {
  for (;;) {
    const auto left = Time - std::chrono::system_clock::now();
    if (left <= std::chrono::system_clock::duration::zero()) return true;
    const auto step = std::min<std::chrono::system_clock::duration>(left, std::chrono::milliseconds(200));
    const timespec timeout = ToTimespec(step);
    const int signal = ::sigtimedwait(&StopSignals, nullptr, &timeout);
    if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) return false;
  }
}

// vandrel-send --merge-reports OUT IN...: Arguments are what follows --merge-reports.
int MergeReports(const std::vector<std::string>& Arguments) {
  if (Arguments.size() < 2) {
    std::fprintf(stderr, "vandrel-send: --merge-reports OUT.json IN.json...: give the merged "
                         "report's file and at least one shard's report\n");
    return ExitUsage;
  }
  std::vector<TNamedReport> reports;
  for (std::size_t i = 1; i < Arguments.size(); ++i) {
    std::ifstream in(Arguments[i], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.is_open() || in.bad()) {
      std::fprintf(stderr, "vandrel-send: --merge-reports: cannot read \"%s\": %s\n",
                   ElideText(Arguments[i], QuotedTextChars).c_str(), std::strerror(errno));
      return ExitUsage;
    }
    reports.push_back({Arguments[i], text.str()});
  }
  std::string merged;
  try {
    merged = MergeRunReports(reports);
  } catch (const Exception& e) {
    std::fprintf(stderr, "vandrel-send: --merge-reports: %s\n", e.what());
    return ExitUsage;
  }
  try {
    WriteTextFile(Arguments.front(), merged);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vandrel-send: --merge-reports: cannot write \"%s\": %s\n",
                 ElideText(Arguments.front(), QuotedTextChars).c_str(), e.what());
    return ExitFailure;
  }
  return ExitOk;
}

// CLI11's help laid out to fit HelpColumns: the description, each option and the footer.
class THelpFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* App) const override {
    return WrapHelpText(CLI::Formatter::make_description(App));
  }
  std::string make_option(const CLI::Option* Option, bool Positional) const override {
    return WrapHelpText(OptionHelpText(make_option_name(Option, Positional) +
                                           make_option_opts(Option),
                                       make_option_desc(Option), get_column_width()));
  }
  std::string make_footer(const CLI::App* App) const override {
    return WrapHelpText(CLI::Formatter::make_footer(App));
  }
};

// The options App knows, as UnknownOptionProblem takes them.
std::vector<TKnownOption> KnownOptionsOf(const CLI::App& App) {
  std::vector<TKnownOption> known;
  for (const CLI::Option* option : App.get_options()) {
    TKnownOption entry;
    for (const std::string& name : option->get_lnames()) entry.Names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) entry.Names.push_back("-" + name);
    entry.TakesValue = option->get_type_size_max() > 0;
    known.push_back(std::move(entry));
  }
  return known;
}

int Main(int argc, char** argv) {
  // A reader of standard output that goes away (vandrel-send ... | head -1) shows as EPIPE, which
  // stops the run cleanly, rather than as a SIGPIPE that kills it. Set before any thread starts.
  ::signal(SIGPIPE, SIG_IGN);
  // A file output past the file size limit fails its write (EFBIG) and ends the run with whole
  // frames, rather than the process.
  ::signal(SIGXFSZ, SIG_IGN);
  // --merge-reports is a mode of its own, with its own arguments.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--merge-reports") continue;
    if (i != 1) {
      std::fprintf(stderr, "vandrel-send: --merge-reports comes first: vandrel-send "
                           "--merge-reports OUT.json IN.json...\n");
      return ExitUsage;
    }
    return MergeReports(std::vector<std::string>(argv + 2, argv + argc));
  }
  TSendOptions options;
  CLI::App app{
      "Sends NetFlow v5, NetFlow v9, IPFIX or sFlow v5 export datagrams built from a "
      "simulation file's flows.",
      "vandrel-send"};
  app.formatter(std::make_shared<THelpFormatter>());
  app.footer(std::string(HelpFooter) + FindRateHelp);
  app.set_version_flag("-V,--version", std::string("vandrel-send ") + Version);
  app.add_option("FILE", options.FileName,
                 "Simulation file (.vdx) to run; a named pipe is read once, - reads standard input")
      ->required();
  std::vector<std::string> collectors;
  app.add_option("--collector", collectors,
                 "Collector host name, IPv4 or IPv6 address (instead of the file's); "
                 "repeated or a comma-separated list: several collectors")
      ->type_name("HOST")
      ->allow_extra_args(false);
  std::optional<std::string> spread;
  app.add_option("--spread", spread,
                 "Several collectors: datagram (the default: one after the other) or "
                 "exporter (all of an exporter's to one)")
      ->type_name("HOW")
      ->check(CLI::IsMember({"datagram", "exporter"}));
  std::optional<std::string> templatesTo;
  app.add_option("--templates-to", templatesTo,
                 "Several collectors: the templates and options to all (the default) or "
                 "only to the first")
      ->type_name("WHICH")
      ->check(CLI::IsMember({"all", "first"}));
  app.add_flag("--options-apart", options.Overrides.OptionsApart,
               "v9, IPFIX: the options templates and data from a second socket, another "
               "source port than the flows'");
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
  app.add_option("--burst", options.Overrides.Burst,
                 "With --rate: wake once PACKETS are due and send them together, 1 to 1000 (a "
                 "millisecond's worth); fewer wake-ups cost less processor time, each packet "
                 "leaving up to PACKETS/PPS seconds after its time")
      ->type_name("PACKETS")
      ->check(CLI::Range(1, 1000));
  app.add_option("--bind", options.Overrides.BindAddress,
                 "Local IPv4 address to send from; for several exporters a range A-B or a prefix "
                 "A/L, one address each")
      ->type_name("ADDR");
  app.add_option("--exporters", options.Overrides.Exporters,
                 "Simulate N exporters taking turns, 1 to 1000 (1), see below")
      ->type_name("N")
      ->check(CLI::Range(1, 1000));
  app.add_option("--threads", options.Threads,
                 "Send from T threads, 1 to the number of exporters (1), see below")
      ->type_name("T")
      ->check(CLI::Range(1, 1000));
  app.add_option("--seconds", options.Seconds, "Stop after S seconds")
      ->type_name("S")
      ->check(AboveZero);
  app.add_option("--packets", options.Overrides.MaxPackets, "Stop after exactly N packets")
      ->type_name("N")
      ->check(WholeNumber(1, std::numeric_limits<std::uint64_t>::max()));
  std::optional<std::string> format;
  app.add_option("--format", format,
                 "Export format: v5, v9, ipfix or sflow (instead of the file's)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember(FormatWords(), CLI::ignore_case));
  app.add_option("--template-packets", options.Overrides.TemplatePackets,
                 "v9, IPFIX: send the templates at least every N datagrams (20; 0: only once)")
      ->type_name("N");
  app.add_option("--template-seconds", options.Overrides.TemplateSeconds,
                 "v9, IPFIX: send the templates at least every S seconds (30; 0: only once)")
      ->type_name("S");
  app.add_option("--max-datagram", options.Overrides.MaxDatagram,
                 "v9, IPFIX, sFlow: the largest datagram in bytes (1400; at most 65507, in an "
                 "IPFIX file 65535)")
      ->type_name("BYTES")
      ->check(WholeNumber(0, std::numeric_limits<std::uint64_t>::max()));
  app.add_option("--records-per-set", options.Overrides.RecordsPerSet,
                 "v9, IPFIX: close a data set after N records, 1 to 65535 (no limit)")
      ->type_name("N")
      ->check(WholeNumber(1, MaxPackingLimit));
  app.add_option("--sets-per-message", options.Overrides.SetsPerMessage,
                 "v9, IPFIX: close a datagram after M data sets, 1 to 65535 (no limit)")
      ->type_name("M")
      ->check(WholeNumber(1, MaxPackingLimit));
  app.add_option("--domain-id", options.Overrides.DomainId,
                 "v9 source ID, IPFIX observation domain ID, v5 engine ID, sFlow sub-agent ID "
                 "(0); exporter k takes N + k")
      ->type_name("N");
  app.add_option("--sampling", options.Overrides.SamplingRate,
                 "sFlow: one packet sampled in N, 1 to 4294967295 (the file's samplingrate, else "
                 "1000)")
      ->type_name("N")
      ->check(WholeNumber(1, std::numeric_limits<std::uint32_t>::max()));
  app.add_option("--counter-interval", options.Overrides.CounterSeconds,
                 "sFlow: the interfaces' counter samples every S seconds (20; 0: none)")
      ->type_name("S")
      ->check(WholeNumber(0, std::numeric_limits<std::uint32_t>::max()));
  app.add_option("--agent", options.Overrides.Agent,
                 "sFlow: the agent address of every exporter, IPv4 or IPv6 (the exporter's "
                 "--bind address, else 127.0.0.1)")
      ->type_name("ADDR")
      ->check(AgentAddress);
  app.add_flag("--sflow-expanded", options.Overrides.SflowExpanded,
               "sFlow: expanded flow and counter samples (formats 3 and 4)");
  std::optional<std::string> sampler;
  app.add_option("--sampler", sampler,
                 "v9: announce the file's samplinginterval as 34, 34+35 or table (instead of "
                 "the file's sampler; 34)")
      ->type_name("FIELDS")
      ->check(CLI::IsMember({"34", "34+35", "table"}, CLI::ignore_case));
  app.add_option("--pattern-period", options.Overrides.PatternPeriod,
                 "The size patterns' period in seconds (instead of the file's; 300)")
      ->type_name("S")
      ->check(CLI::Range(1, std::numeric_limits<std::int32_t>::max()));
  app.add_option("--seed", options.Seed,
                 "Seed the random source: the same file, seed and version send the same records, "
                 "times aside")
      ->type_name("N")
      ->check(WholeNumber(0, std::numeric_limits<std::uint64_t>::max()));
  app.add_flag("--print", options.Print,
               "Write the setup as a simulation file to standard output and exit");
  app.add_option("--report", options.Report,
                 "Write a JSON report of the run to FILE when it ends (replacing FILE whole)")
      ->type_name("FILE");
  std::string stats = "text";
  app.add_option("--stats", stats, "Statistics lines as text (the default) or json")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"text", "json"}));
  app.add_flag("--quiet", options.Quiet, "Print no statistics lines");
  app.add_option("--stats-interval", options.StatsInterval,
                 "A statistics line every S seconds, 0.001 to 86400 (1)")
      ->type_name("S")
      ->check(SecondsFrom(0.001));
  app.add_option("--metrics", options.Metrics,
                 "Serve Prometheus metrics on http://ADDR:PORT/metrics, such as 127.0.0.1:9464 "
                 "or [::1]:9464, see below")
      ->type_name("ADDR:PORT");
  app.add_flag("--metrics-per-exporter", options.MetricsPerExporter,
               "Metrics: a series per exporter, not one for all of them");
  app.add_option("--metrics-linger", options.MetricsLinger,
                 "Metrics: keep serving the last counters S seconds after the run, up to "
                 "86400 (0)")
      ->type_name("S")
      ->check(SecondsFrom(0));
  TSenderFaults& faults = options.Overrides.Faults;
  app.add_option("--drop", faults.Drop, "Drop a datagram with chance P (counted, not sent)")
      ->type_name("P")
      ->check(Chance);
  app.add_option("--duplicate", faults.Duplicate, "Send a datagram twice with chance P")
      ->type_name("P")
      ->check(Chance);
  app.add_option("--reorder", faults.Reorder,
                 "Hold a datagram back with chance P and send it after its exporter's next one")
      ->type_name("P")
      ->check(Chance);
  app.add_option("--reboot-every", faults.RebootSeconds,
                 "Restart every exporter every S seconds (0.001 or more): uptime and sequence "
                 "from zero")
      ->type_name("S")
      ->check(RebootPeriod);
  app.add_flag("--template-late", faults.TemplatesLate,
               "v9, IPFIX: send each exporter's first data before its first templates");
  app.add_flag("--template-clash", faults.TemplateClash,
               "v9, IPFIX: the exporters share one domain ID, and the odd ones send another "
               "layout of template 256 (and 257)");
  app.add_flag("--reboot-new-layout", faults.RebootNewLayout,
               "v9, IPFIX, with --reboot-every: each reboot switches the exporter's layout of "
               "template 256 (and 257)");
  app.add_option("--shard", options.Shard,
                 "Be shard I (0 to N-1) of N processes that share the run's exporters, rate and "
                 "packets; auto/N takes I from JOB_COMPLETION_INDEX, see below")
      ->type_name("I/N");
  app.add_option("--start-at", options.StartAt,
                 "Wait until TIME (RFC 3339, at most a day ahead) before sending")
      ->type_name("TIME");
  bool mergeReports = false;  // taken before the parse (MergeReports); named here for --help
  app.add_flag("--merge-reports", mergeReports,
               "vandrel-send --merge-reports OUT.json IN.json...: add shards' reports into one");
  // File outputs (see the footer).
  app.add_option("--output", options.Output,
                 "Write the datagrams to FILE.pcap (pcap:FILE) or FILE.ipfix (ipfix-file:FILE) "
                 "instead of sending them")
      ->type_name("FILE");
  app.add_option("--start-time", options.StartTime,
                 "File output: the time of the first datagram, RFC 3339 (now)")
      ->type_name("TIME");
  app.add_flag("--real-time", options.RealTime, "File output: keep real time, not virtual time");
  // The transport: UDP, or IPFIX over one TCP connection per exporter.
  std::string transport = "udp";
  app.add_option("--transport", transport,
                 "udp (the default) or tcp: IPFIX over one TCP connection per exporter")
      ->type_name("NAME")
      ->check(CLI::IsMember({"udp", "tcp"}));
  TFindRateOptions findRate;
  AddFindRateOptions(app, findRate);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A misspelt option is what went wrong, rather than the FILE it left missing or the
    // arguments it left over.
    if (e.get_exit_code() != static_cast<int>(CLI::ExitCodes::Success)) {
      if (const auto problem = UnknownOptionProblem(
              std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
              KnownOptionsOf(app))) {
        std::fprintf(stderr, "vandrel-send: %s\nRun with --help for more information.\n",
                     problem->c_str());
        return ExitUsage;
      }
    }
    const int status = app.exit(e);
    return status == 0 ? ExitOk : ExitUsage;
  }

  // A list's parts, an empty one kept, so that "A,,B" is refused rather than read as "A,B".
  std::vector<std::string> listed;
  for (const std::string& text : collectors) {
    for (std::size_t at = 0;;) {
      const std::size_t comma = text.find(',', at);
      listed.push_back(text.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  collectors = std::move(listed);
  if (!collectors.empty()) {
    options.Overrides.Collector = collectors.front();
    options.Overrides.MoreCollectors.assign(collectors.begin() + 1, collectors.end());
  }
  if (spread) options.Overrides.Spread = *spread == "exporter" ? TSpread::Exporter
                                                               : TSpread::Datagram;
  if (templatesTo) {
    options.Overrides.TemplatesTo =
        *templatesTo == "first" ? TTemplatesTo::First : TTemplatesTo::All;
  }
  if (format) options.Overrides.Format = FormatNamed(*format);
  if (transport == "tcp") options.Overrides.Transport = TTransportKind::Tcp;
  if (sampler) options.Overrides.Sampler = SamplerFieldsOf(*sampler);
  options.JsonStatistics = stats == "json";
  const auto usage = [](const std::string& problem) {
    std::fprintf(stderr, "vandrel-send: %s\n", problem.c_str());
    return ExitUsage;
  };
  std::optional<TShardPlace> shard;
  if (options.Shard) {
    std::string problem;
    shard = ParseShard(*options.Shard, std::getenv("JOB_COMPLETION_INDEX"), problem);
    if (!shard) return usage(problem);
    if (const auto why = CheckShard(*shard, options.Overrides.Exporters.value_or(1),
                                    options.Overrides.MaxPackets.value_or(0), options.Threads)) {
      return usage(*why);
    }
    if (findRate.On) return usage("--shard: --find-rate searches the rate of one process");
  }
  std::optional<TMetricsEndpoint> metricsAt;
  if (options.Metrics) {
    std::string problem;
    metricsAt = ParseMetricsEndpoint(*options.Metrics, problem);
    if (!metricsAt) return usage(problem);
    if (findRate.On) return usage("--metrics: --find-rate runs trials, not one run to watch");
  } else if (options.MetricsPerExporter || options.MetricsLinger > 0) {
    return usage(std::string(options.MetricsPerExporter ? "--metrics-per-exporter"
                                                        : "--metrics-linger") +
                 ": only the metrics endpoint has it; give --metrics ADDR:PORT");
  }
  std::optional<std::chrono::system_clock::time_point> startAt;
  if (options.StartAt) {
    std::string problem;
    startAt = ParseStartAt(*options.StartAt, std::chrono::system_clock::now(), problem);
    if (!startAt) return usage(problem);
    if (findRate.On) return usage("--start-at: --find-rate starts its trials itself");
  }
  if (!shard && options.Threads > options.Overrides.Exporters.value_or(1)) {
    return usage("--threads " + std::to_string(options.Threads) + ": more threads than the " +
                 std::to_string(options.Overrides.Exporters.value_or(1)) +
                 " exporters (each exporter's datagrams are sent in order by one thread)");
  }
  TBindAddresses bind;  // --bind's addresses, expanded once here for the run
  if (options.Overrides.BindAddress) {
    const std::int32_t count = options.Overrides.Exporters.value_or(1);
    if (const auto problem = CheckBindText(*options.Overrides.BindAddress, count)) {
      return usage(*problem);
    }
    const auto exporters = static_cast<std::size_t>(count);
    bind = ExpandBindAddresses(*options.Overrides.BindAddress, exporters);
    if (!bind.Problem.empty()) return usage(ElideText(bind.Problem, 2 * QuotedTextChars));
  }
  for (const std::string& collector : collectors) {
    if (Trim(collector).empty()) return usage("--collector: no host name or address");
  }
  if (const auto problem = CheckCollectors(options, collectors)) return usage(*problem);
  if (options.Report) {
    if (const auto problem = CheckReportFile(*options.Report)) return usage(*problem);
  }
  if (options.Overrides.Burst && !options.Overrides.RatePerSecond) {
    return usage("--burst: it sets how often --rate wakes, and goes with --rate alone");
  }
  if (findRate.On) {
    if (!options.Overrides.MoreCollectors.empty() || options.Overrides.OptionsApart) {
      return usage(std::string(options.Overrides.OptionsApart ? "--options-apart" : "--collector") +
                   ": --find-rate measures one collector's losses from one socket an exporter");
    }
    if (const char* fixed = FixedRunOption(options.Overrides.RatePerSecond.has_value(),
                                           options.Seconds.has_value(),
                                           options.Overrides.MaxPackets.has_value())) {
      return usage(std::string(fixed) + ": --find-rate chooses each trial's rate and length");
    }
    if (options.Output) {
      return usage("--output: --find-rate measures a collector that receives over UDP, not a file");
    }
    if (options.Overrides.Transport == TTransportKind::Tcp) {
      return usage("--transport tcp: --find-rate measures the datagrams a collector loses over UDP");
    }

    if (const auto plot = PlotFileOf(findRate, std::nullopt)) {
      if (const auto problem = CheckReportFile(*plot)) return usage("--plot" + problem->substr(8));
    }
  }
  // An IPFIX file takes larger messages than a UDP datagram.
  const bool ipfixFile = options.Output && OutputNamed(*options.Output) &&
                         OutputNamed(*options.Output)->Kind == "ipfix-file";
  if (const auto problem = CheckMaxDatagram(options.Overrides, std::nullopt, ipfixFile)) {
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
  const std::string shownName = fd == STDIN_FILENO ? "standard input" : options.FileName;
  try {
    ReadSimulationDescriptor(fd, shownName, settings, flows, &found);
    if (fd != STDIN_FILENO) ::close(fd);
  } catch (const EFileError& e) {
    if (fd != STDIN_FILENO) ::close(fd);
    std::fprintf(stderr, "vandrel-send: %s\n", e.what());
    return ExitUsage;
  }
  // The file's settings as the command line changes them: what is printed and what is run.
  const TSimSettings applied = WithOverrides(settings, options.Overrides);
  if (options.Print) return PrintSetup(applied, flows);

  // What would send elsewhere than the setup shows is refused before anything is sent: a file
  // that names no collector (the reader's fallback is nobody's collector), a collector port that
  // is no port, and flows whose fields print other than they send.
  if (!options.Overrides.Collector && !found.Collector) {
    return usage(NoCollectorProblem(
        shownName, "give one with --collector HOST, or add collector=HOST to the file's "
                   "[system] section"));
  }
  if (!options.Overrides.Port) {
    if (const auto problem = CheckCollectorPort(settings.CollectorPort, "its collectorport")) {
      return usage("\"" + ElideText(shownName, QuotedTextChars) + "\": " + *problem +
                   " (--port gives another)");
    }
  }
  if (!options.Overrides.SamplingRate) {
    if (const auto problem = CheckSamplingRate(settings.SamplingRate, "its samplingrate")) {
      return usage("\"" + ElideText(shownName, QuotedTextChars) + "\": " + *problem +
                   " (--sampling gives another)");
    }
  }
  if (const auto problem = CheckFlowValues(flows)) {
    return usage("\"" + ElideText(shownName, QuotedTextChars) + "\": " + *problem);
  }
  TExportSettings optionsCheck;  // the exporter facts, as the run would announce them
  if (const auto problem = ExporterOptionsOf(applied.Exporter, optionsCheck.Options)) {
    return usage("\"" + ElideText(shownName, QuotedTextChars) + "\": " + *problem);
  }
  // The file's own format decides what a datagram must hold.
  if (const auto problem = CheckMaxDatagram(options.Overrides, settings.Version, ipfixFile)) {
    std::fprintf(stderr, "vandrel-send: %s\n", problem->c_str());
    return ExitUsage;
  }

  const TExportFormat runFormat = FormatOfVersion(applied.Version);
  const char* const templateFault = faults.TemplatesLate     ? "--template-late"
                                    : faults.TemplateClash   ? "--template-clash"
                                    : faults.RebootNewLayout ? "--reboot-new-layout"
                                                             : nullptr;
  if (templateFault != nullptr && (runFormat == efNetFlowV5 || runFormat == efSflow)) {
    return usage(std::string(templateFault) + ": " + ExportFormatName(runFormat) +
                 " has no templates; choose --format v9 or ipfix");
  }
  if (faults.RebootNewLayout && faults.RebootSeconds <= 0) {
    return usage("--reboot-new-layout: the layout switches at a reboot; give --reboot-every S");
  }
  if (faults.TemplateClash && options.Overrides.Exporters.value_or(1) < 2) {
    return usage("--template-clash: two exporters or more clash; give --exporters N");
  }
  if (faults.TemplateClash && options.Overrides.BindAddress) {
    return usage("--template-clash: the exporters send from one address, the system's, each "
                 "from a port of its own; not with --bind");
  }
  if (runFormat != efSflow) {
    const char* const sflowOnly = options.Overrides.SamplingRate     ? "--sampling"
                                  : options.Overrides.CounterSeconds ? "--counter-interval"
                                  : options.Overrides.Agent          ? "--agent"
                                  : options.Overrides.SflowExpanded  ? "--sflow-expanded"
                                                                     : nullptr;
    if (sflowOnly != nullptr) {
      return usage(std::string(sflowOnly) + ": only sFlow has it, and this run sends " +
                   ExportFormatName(runFormat) + "; choose --format sflow");
    }
  }
  if (options.Overrides.Transport == TTransportKind::Tcp && runFormat != efIpfix) {
    return usage("--transport tcp: only IPFIX is sent over TCP, and this run sends " +
                 ExportFormatName(runFormat) + "; choose --format ipfix or --transport udp");
  }
  if (options.Overrides.Transport == TTransportKind::Tcp && options.Output) {
    return usage("--transport tcp: a file output (--output) sends nothing to a collector");
  }
  if (runFormat == efNetFlowV5 || runFormat == efSflow) {
    const char* const shape = options.Overrides.RecordsPerSet    ? "--records-per-set"
                              : options.Overrides.SetsPerMessage ? "--sets-per-message"
                                                                 : nullptr;
    if (shape != nullptr) {
      return usage(std::string(shape) + ": only NetFlow v9 and IPFIX have data sets, and this " +
                   "run sends " + ExportFormatName(runFormat) + "; choose --format v9 or ipfix");
    }
  }
  if (options.Overrides.OptionsApart) {
    if (runFormat != efNetFlowV9 && runFormat != efIpfix) {
      return usage("--options-apart: only NetFlow v9 and IPFIX have options, and this run sends " +
                   ExportFormatName(runFormat) + "; choose --format v9 or ipfix");
    }
    if (options.Overrides.Transport == TTransportKind::Tcp || options.Output) {
      return usage(std::string("--options-apart: a second socket is a UDP one; not with ") +
                   (options.Output ? "--output" : "--transport tcp"));
    }
  }
  if (sampler && runFormat != efNetFlowV9) {
    return usage("--sampler: only NetFlow v9 has these forms, and this run sends " +
                 ExportFormatName(runFormat) + "; choose --format v9");
  }
  optionsCheck.Format = runFormat;
  optionsCheck.MaxDatagram = options.Overrides.MaxDatagram.value_or(optionsCheck.MaxDatagram);
  if (const auto problem = CheckExportOptions(optionsCheck)) return usage(*problem);
  if (const auto problem = CheckFlowsForFormat(flows, runFormat)) {
    std::fprintf(stderr, "vandrel-send: %s\n", problem->c_str());
    return ExitUsage;
  }
  if (const auto problem = CheckExportFlows(optionsCheck, std::as_const(flows))) {
    return usage(*problem);
  }
  if (const auto problem = CheckDescriptors(options.Overrides.Exporters.value_or(1))) {
    return usage(*problem);
  }
  std::optional<TFileRun> fileRun;
  if (const auto problem = PrepareFileRun(options, applied, bind, runFormat, fileRun)) {
    return usage(*problem);
  }
  WarnAboutSetup(options.FileName, found, flows, runFormat);

  // Blocked before the sender thread exists, so that it inherits the mask and the signals reach
  // only the main thread's sigtimedwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A closed terminal or ssh session ends a run as Ctrl-C does, with its statistics and report.
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Without --seed the seed comes from the clock; the report names it, so that a run can be
  // repeated.
  const std::uint64_t seed = options.Seed ? *options.Seed : ClockSeed();
  RandSeed(seed);
  if (findRate.On) {
    return RunFindRate(findRate, RunSettingsOf(applied, options.Overrides, bind), flows,
                       options.Threads, stopSignals, seed, options.Report, Version);
  }
  // The endpoint listens before anything is sent (and before --start-at's wait), so that an
  // address it cannot have is refused at once; its threads inherit the blocked signals.
  std::unique_ptr<TMetricsBoard> board;
  std::unique_ptr<TMetricsServer> server;
  if (metricsAt) {
    TSenderSettings run = RunSettingsOf(applied, options.Overrides, bind);
    if (shard) run = ShardOf(run, shard->Index, shard->Count);
    TMetricsSnapshot facts;
    facts.Version = Version;
    facts.Format = runFormat;
    facts.Collector = DestinationText(run.Host, static_cast<std::uint16_t>(run.Port & 0xFFFF));
    facts.Seed = seed;
    facts.TargetRate = run.RatePerSecond;
    facts.Exporters = static_cast<std::int64_t>(ExportersOfShare(run));
    facts.Threads = options.Threads;
    facts.PerExporter = options.MetricsPerExporter;
    // Counting each record's packets and bytes costs a no-wait sender about 6 %: the metrics
    // show them when the report counts them anyway.
    facts.RecordCounts = options.Report.has_value();
    board = std::make_unique<TMetricsBoard>(std::move(facts));
    try {
      server = std::make_unique<TMetricsServer>(*metricsAt, *board);
    } catch (const Exception& e) {
      return usage(e.what());
    }
    if (metricsAt->Port == 0) {
      const std::string host =
          metricsAt->Ipv6 ? "[" + metricsAt->Address + "]" : metricsAt->Address;
      std::fprintf(stderr, "vandrel-send: metrics on http://%s:%u/metrics\n", host.c_str(),
                   static_cast<unsigned>(server->Port()));
    }
  }
  if (startAt && !WaitUntil(*startAt, stopSignals)) {
    std::fprintf(stderr, "vandrel-send: stopped while waiting for --start-at; nothing was sent\n");
    return ExitOk;
  }
  return Send(options, applied, bind, flows, stopSignals, seed, fileRun, shard, startAt,
              board.get());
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
