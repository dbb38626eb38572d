// The search for the highest rate a collector takes without loss, and what it needs around it.
//
// FindRate is the search alone: it asks a trial runner (a function object that sends at one rate
// and answers what was sent and what was lost) for trials at the rates it chooses, grows the rate
// by a factor up to the first loss, then halves the gap between the highest rate without loss and
// the lowest with loss until they are within a precision of each other. It knows nothing of
// sockets or of time, so that it is tried against simulated collectors.
//
// The oracles tell what a collector lost: from the drop counter of its UDP socket on this host
// (/proc/net/udp, /proc/net/udp6), or from a command that prints what it has stored. The parsing
// of those texts is apart from the reading of the files, for the tests. The output functions
// write the table of trials, the result lines, the report's "search" object and a plot of loss
// against rate as SVG. Plain functions and values; an oracle is used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

// One trial: a rate asked for, what went out and what the collector lost of it. Sent and Lost
// are in the oracle's unit (datagrams or records); Datagrams and Records what the sender counted
// over the same span.
struct TTrial {
  double Rate = 0;      // datagrams/s asked for
  double SentRate = 0;  // datagrams/s that went out over the measured span
  std::uint64_t Datagrams = 0;
  std::uint64_t Records = 0;
  std::uint64_t Sent = 0;
  std::uint64_t Lost = 0;
  // The sender fell clearly short of Rate: the bound is the sender's, not the collector's.
  bool SenderLimited = false;
  // A verification: the longer trial that confirms the best rate before the search ends.
  bool Verification = false;
  // The share of Sent lost, from 0 to 1 (a collector that counts more than was sent lost none).
  double LossFraction() const;
  // Records per datagram over the trial, 0 without datagrams.
  double RecordsPerDatagram() const;
};

enum class ETrialEnd { Done, Stopped, Failed };

// What a trial runner answers: Done with the trial; Stopped when asked to stop (a signal) before
// the trial ended; Failed when the sender or the oracle failed, with Problem saying why.
struct TTrialAnswer {
  ETrialEnd End = ETrialEnd::Done;
  TTrial Trial;
  std::string Problem;
};

using TTrialRunner = std::function<TTrialAnswer(double Rate)>;

struct TSearchSettings {
  double StartRate = 1000;  // datagrams/s of the first trial
  double Growth = 2;        // the factor between rates until the first loss, above 1
  double Precision = 0.05;  // the search ends when (lowest lossy - highest good) <= Precision x lowest lossy
  double Loss = 0;          // the share of loss still taken as none, from 0 to 1
  double MaxRate = 0;       // no trial above it; 0: no bound but the sender's own
  double MinRate = 1;       // below it the search gives up
  std::size_t MaxTrials = 64;
};

// How a search ended, as the report and the result lines name it.
enum class ESearchEnd {
  Found,         // the bounds met within the precision
  MaxRate,       // the highest allowed rate lost nothing
  SenderLimit,   // the sender could not go faster and the collector lost nothing
  NoRate,        // even MinRate lost
  Stopped,       // a signal
  Failed,        // the sender or the oracle failed: the result so far
  TooManyTrials  // MaxTrials without meeting the precision (a collector of changing capacity)
};
std::string SearchEndWord(ESearchEnd End);

struct TSearchResult {
  std::vector<TTrial> Trials;     // in the order run
  std::optional<TTrial> Best;     // the highest rate whose loss was within the limit
  std::optional<TTrial> FirstLoss;  // the lowest rate whose loss was above it
  std::optional<double> SenderCeiling;  // datagrams/s, when a trial found the sender's limit
  ESearchEnd End = ESearchEnd::Found;
  std::string Problem;  // with Failed
};

// Runs the search; OnTrial, when given, sees each trial as it ends (verifications too).
//
// With RunVerification, a rate is confirmed before the search ends on it: a collector often
// rides out a short trial in its socket buffer that a longer run overflows, or stalls now and
// then (a file rotation) where a short trial may miss the stall. The best rate is tried again by
// RunVerification (a longer trial); when it loses, its rate becomes the lowest with loss and the
// search goes on with verifications alone (the short trials have shown that they overrate this
// collector): down from that rate, first by the gap to the best short trial below it (at least
// the precision), the step doubling at each loss (and never more than a growth factor down),
// until one holds; then between the two. Best is then a verification.
TSearchResult FindRate(const TSearchSettings& Settings, const TTrialRunner& RunTrial,
                       const std::function<void(const TTrial&)>& OnTrial = {},
                       const TTrialRunner& RunVerification = {});

// A collector's address: family AF_INET or AF_INET6, the address's bytes (IPv4 in the first 4),
// and its port.
struct TCollectorAddress {
  int Family = 0;
  std::array<std::uint8_t, 16> Bytes{};
  std::uint16_t Port = 0;
};

// Host resolved (its first address) with Port; nullopt when it does not resolve.
std::optional<TCollectorAddress> ResolveCollector(const std::string& Host, std::uint16_t Port);

// Whether Address is a loopback address or one of this host's interfaces' addresses.
bool IsOnThisHost(const TCollectorAddress& Address);

// The drops of the UDP sockets that receive what is sent to Collector, added up, from the text of
// /proc/net/udp (V6 false) or /proc/net/udp6 (V6 true): the sockets bound to its port with its
// address or the wildcard (in udp6, for an IPv4 collector, also its IPv4-mapped address).
// nullopt when no socket matches.
std::optional<std::uint64_t> SocketDrops(std::string_view ProcText, bool V6,
                                         const TCollectorAddress& Collector);

// A counter of /proc/net/snmp ("Udp:", "RcvbufErrors": a header line and a value line) or of
// /proc/net/snmp6 ("Udp6RcvbufErrors 12"); nullopt when missing.
std::optional<std::uint64_t> SnmpCounter(std::string_view ProcText, std::string_view Group,
                                         std::string_view Name);
std::optional<std::uint64_t> Snmp6Counter(std::string_view ProcText, std::string_view Name);

// The last whole number in Text (digits, with thousands separated by "," or "_" or "'" taken
// whole); nullopt when it holds none.
std::optional<std::uint64_t> LastNumber(std::string_view Text);

// What a collector has lost or stored so far, read before and after each trial. Read answers the
// counter, or nullopt with Problem set.
class TLossOracle {
 public:
  virtual ~TLossOracle() = default;
  // "socket" or "count-command"
  virtual std::string Name() const = 0;
  // true: Read counts losses (they grow), false: it counts what was stored (loss = sent - growth).
  virtual bool CountsLoss() const = 0;
  // true when the unit is datagrams, false for records.
  virtual bool CountsDatagrams() const = 0;
  virtual std::optional<std::uint64_t> Read(std::string& Problem) = 0;
};

// The drop counters of the collector's sockets on this host; RcvbufErrors() is the host's
// (/proc/net/snmp and snmp6 together), a cross-check that other sockets move too.
class TSocketOracle : public TLossOracle {
 public:
  explicit TSocketOracle(const TCollectorAddress& Collector) : FCollector(Collector) {}
  std::string Name() const override { return "socket"; }
  bool CountsLoss() const override { return true; }
  bool CountsDatagrams() const override { return true; }
  std::optional<std::uint64_t> Read(std::string& Problem) override;
  std::uint64_t RcvbufErrors() const;

 private:
  TCollectorAddress FCollector;
};

// A command run with /bin/sh -c whose last printed number is the count. A command that exits
// other than 0 or prints no number fails the reading.
class TCountCommandOracle : public TLossOracle {
 public:
  TCountCommandOracle(std::string Command, bool Datagrams)
      : FCommand(std::move(Command)), FDatagrams(Datagrams) {}
  std::string Name() const override { return "count-command"; }
  bool CountsLoss() const override { return false; }
  bool CountsDatagrams() const override { return FDatagrams; }
  std::optional<std::uint64_t> Read(std::string& Problem) override;

 private:
  std::string FCommand;
  bool FDatagrams;
};

// The loss between two readings of Oracle for Sent units sent: the growth of a loss counter, or
// what was sent less the growth of a stored count (never below 0).
std::uint64_t LossBetween(bool CountsLoss, std::uint64_t Before, std::uint64_t After,
                          std::uint64_t Sent);

// The table of trials: a header line and one line a trial, without line feeds.
std::string TrialHeader(bool Datagrams);
std::string TrialLine(std::size_t Index, const TTrial& Trial);
// The result lines after the table.
std::vector<std::string> ResultLines(const TSearchResult& Result, const TSearchSettings& Settings);

// The report's "search" object as JSON text (an object, no line feed). Oracle is its name.
std::string SearchJson(const TSearchResult& Result, const TSearchSettings& Settings,
                       const std::string& Oracle, bool Datagrams, double TrialSeconds,
                       double WarmUpSeconds, double SettleSeconds, double VerifySeconds);
// A run report's text with the "search" object added at its end.
std::string WithSearch(const std::string& ReportText, const std::string& SearchObject);

// A plot of loss (percent) against rate (datagrams/s) of every trial, with the found rate and
// the first loss marked, as a standalone SVG document. Title goes above it.
std::string LossPlotSvg(const TSearchResult& Result, const TSearchSettings& Settings,
                        const std::string& Title);

}  // namespace vandrel
