#include "apps/findrate.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vandrel {

double TTrial::LossFraction() const {
  if (Sent == 0) return Lost > 0 ? 1.0 : 0.0;
  return std::min(1.0, static_cast<double>(Lost) / static_cast<double>(Sent));
}

double TTrial::RecordsPerDatagram() const {
  return Datagrams == 0 ? 0.0 : static_cast<double>(Records) / static_cast<double>(Datagrams);
}

std::string SearchEndWord(ESearchEnd End) {
  switch (End) {
    case ESearchEnd::Found: return "found";
    case ESearchEnd::MaxRate: return "max rate";
    case ESearchEnd::SenderLimit: return "sender limit";
    case ESearchEnd::NoRate: return "no rate";
    case ESearchEnd::Stopped: return "signal";
    case ESearchEnd::Failed: return "failure";
    case ESearchEnd::TooManyTrials: return "too many trials";
  }
  return "found";
}

namespace {

// A loss-free trial's rate that it proved: a sender that fell short proved only the rate it
// reached.
double ProvenRate(const TTrial& Trial) {
  return Trial.SenderLimited ? std::min(Trial.Rate, Trial.SentRate) : Trial.Rate;
}

}  // namespace

TSearchResult FindRate(const TSearchSettings& Settings, const TTrialRunner& RunTrial,
                       const std::function<void(const TTrial&)>& OnTrial,
                       const TTrialRunner& RunVerification) {
  TSearchResult result;
  const double top = Settings.MaxRate > 0 ? Settings.MaxRate : std::numeric_limits<double>::max();
  // The bounds: the highest rate without loss and the lowest with it.
  double good = 0;
  std::optional<double> bad;
  double rate = std::max(std::min(Settings.StartRate, top), Settings.MinRate);
  // Runs one trial (a verification with Verify), keeps it and sees it reported; false when the
  // search ends there (a signal, a failure).
  const auto run = [&](double Rate, bool Verify, TTrial& Trial) {
    TTrialAnswer answer = Verify ? RunVerification(Rate) : RunTrial(Rate);
    if (answer.End == ETrialEnd::Stopped) {
      result.End = ESearchEnd::Stopped;
      return false;
    }
    if (answer.End == ETrialEnd::Failed) {
      result.End = ESearchEnd::Failed;
      result.Problem = answer.Problem;
      return false;
    }
    Trial = answer.Trial;
    Trial.Rate = Rate;
    Trial.Verification = Verify;
    result.Trials.push_back(Trial);
    if (OnTrial) OnTrial(Trial);
    if (Trial.SenderLimited) {
      result.SenderCeiling = std::max(result.SenderCeiling.value_or(0.0), Trial.SentRate);
    }
    return true;
  };
  // Once a verification has lost, short trials have shown that they overrate this collector,
  // and every later trial is a verification: down from the lowest rate with loss by Step until
  // one holds (the step doubling at each loss), then between the two.
  bool verifyAll = false;
  double step = 0;
  // Whether the search may end with End: without verifications, or when the best rate held
  // through a verification. A verification that lost makes its rate the lowest with loss; the
  // first step down is the gap to the best short trial below it (at least the precision). Sets
  // result.End when the search ends.
  const auto mayEnd = [&](ESearchEnd End) {
    if (!RunVerification || !result.Best || result.Best->Verification) {
      result.End = End;
      return true;
    }
    if (result.Trials.size() >= Settings.MaxTrials) {
      result.End = ESearchEnd::TooManyTrials;
      return true;
    }
    const double verifyRate = result.Best->Rate;
    TTrial trial;
    if (!run(verifyRate, true, trial)) return true;
    if (trial.LossFraction() <= Settings.Loss) {
      result.Best = trial;
      result.Best->Rate = std::min(verifyRate, ProvenRate(trial));
      result.End = End;
      return true;
    }
    bad = trial.SenderLimited ? std::min(verifyRate, trial.SentRate) : verifyRate;
    result.FirstLoss = trial;
    double below = *bad / Settings.Growth;
    for (const TTrial& earlier : result.Trials) {
      if (earlier.Verification || earlier.LossFraction() > Settings.Loss) continue;
      if (const double proven = ProvenRate(earlier); proven < *bad) below = std::max(below, proven);
    }
    step = std::max(*bad - below, Settings.Precision * *bad);
    verifyAll = true;
    good = 0;
    result.Best.reset();
    return false;
  };
  // The next trial's rate: up to the first loss, down to the first rate without, then between
  // them; false when the search ends (result.End says how).
  const auto chooseNext = [&]() {
    for (;;) {
      if (!bad) {
        if (good >= top) {
          if (mayEnd(ESearchEnd::MaxRate)) return false;
          continue;
        }
        rate = std::min(rate * Settings.Growth, top);
        return true;
      }
      if (good <= 0) {
        if (*bad <= Settings.MinRate) {
          result.End = ESearchEnd::NoRate;
          return false;
        }
        // Down by the step, never further than a growth factor at once.
        rate = std::max({verifyAll ? *bad - step : 0.0, *bad / Settings.Growth, Settings.MinRate});
        return true;
      }
      if (*bad - good <= Settings.Precision * *bad) {
        if (mayEnd(ESearchEnd::Found)) return false;
        continue;
      }
      rate = (good + *bad) / 2;
      return true;
    }
  };
  for (;;) {
    if (result.Trials.size() >= Settings.MaxTrials) {
      result.End = ESearchEnd::TooManyTrials;
      break;
    }
    TTrial trial;
    if (!run(rate, verifyAll, trial)) break;
    if (trial.LossFraction() <= Settings.Loss) {
      TTrial proven = trial;
      proven.Rate = ProvenRate(trial);
      if (!result.Best || proven.Rate > result.Best->Rate) result.Best = proven;
      good = std::max(good, proven.Rate);
      // The collector took all the sender could give: no faster trial would tell more.
      if (trial.SenderLimited && mayEnd(ESearchEnd::SenderLimit)) break;
    } else {
      // A sender that fell short lost at the rate it reached, not at the rate asked for.
      const double reached = trial.SenderLimited ? std::min(rate, trial.SentRate) : rate;
      if (!bad || reached < *bad) {
        bad = reached;
        result.FirstLoss = trial;
      }
      if (verifyAll && good <= 0) step *= 2;
    }
    if (!chooseNext()) break;
  }
  return result;
}

std::optional<TCollectorAddress> ResolveCollector(const std::string& Host, std::uint16_t Port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(Host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  TCollectorAddress address;
  address.Port = Port;
  address.Family = found->ai_family;
  if (found->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    std::memcpy(address.Bytes.data(), &in->sin_addr, 4);
  } else if (found->ai_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    std::memcpy(address.Bytes.data(), &in6->sin6_addr, 16);
  }
  ::freeaddrinfo(found);
  if (address.Family != AF_INET && address.Family != AF_INET6) return std::nullopt;
  return address;
}

namespace {

bool IsLoopback(const TCollectorAddress& Address) {
  if (Address.Family == AF_INET) return Address.Bytes[0] == 127;
  static const std::array<std::uint8_t, 16> loopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
  return Address.Bytes == loopback6;
}

}  // namespace

bool IsOnThisHost(const TCollectorAddress& Address) {
  if (IsLoopback(Address)) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* item = list; item != nullptr && !found; item = item->ifa_next) {
    if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != Address.Family) continue;
    if (Address.Family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
      found = std::memcmp(&in->sin_addr, Address.Bytes.data(), 4) == 0;
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(item->ifa_addr);
      found = std::memcmp(&in6->sin6_addr, Address.Bytes.data(), 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

namespace {

// The kernel prints each 32-bit word of an address as the hexadecimal of the word as it sits in
// memory: the bytes come back by storing the number in this host's order.
bool ParseProcAddress(std::string_view Hex, std::size_t Words, std::uint8_t* Bytes) {
  if (Hex.size() != 8 * Words) return false;
  for (std::size_t w = 0; w < Words; ++w) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const char c = Hex[8 * w + i];
      const int digit = std::isdigit(static_cast<unsigned char>(c))
                            ? c - '0'
                            : (std::toupper(static_cast<unsigned char>(c)) >= 'A' &&
                               std::toupper(static_cast<unsigned char>(c)) <= 'F')
                                  ? std::toupper(static_cast<unsigned char>(c)) - 'A' + 10
                                  : -1;
      if (digit < 0) return false;
      word = word << 4 | static_cast<std::uint32_t>(digit);
    }
    std::memcpy(Bytes + 4 * w, &word, 4);
  }
  return true;
}

std::vector<std::string_view> Words(std::string_view Line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < Line.size()) {
    while (i < Line.size() && std::isspace(static_cast<unsigned char>(Line[i]))) ++i;
    const std::size_t start = i;
    while (i < Line.size() && !std::isspace(static_cast<unsigned char>(Line[i]))) ++i;
    if (i > start) words.push_back(Line.substr(start, i - start));
  }
  return words;
}

std::vector<std::string_view> Lines(std::string_view Text) {
  std::vector<std::string_view> lines;
  while (!Text.empty()) {
    const std::size_t end = Text.find('\n');
    lines.push_back(Text.substr(0, end));
    if (end == std::string_view::npos) break;
    Text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::uint64_t> Number(std::string_view Text, int Base = 10) {
  if (Text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : Text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (Base == 16 && std::toupper(static_cast<unsigned char>(c)) >= 'A' &&
        std::toupper(static_cast<unsigned char>(c)) <= 'F') {
      digit = std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    }
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(Base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string ReadProcFile(const char* Name) {
  std::ifstream in(Name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<std::uint64_t> SocketDrops(std::string_view ProcText, bool V6,
                                         const TCollectorAddress& Collector) {
  const std::size_t words = V6 ? 4 : 1;
  if (!V6 && Collector.Family != AF_INET) return std::nullopt;
  std::array<std::uint8_t, 16> wanted{};
  if (V6 && Collector.Family == AF_INET) {
    wanted[10] = wanted[11] = 0xFF;  // ::ffff:a.b.c.d, a dual-stack socket's view of it
    std::copy_n(Collector.Bytes.begin(), 4, wanted.begin() + 12);
  } else {
    wanted = Collector.Bytes;
  }
  std::optional<std::uint64_t> total;
  bool header = true;
  for (const std::string_view line : Lines(ProcText)) {
    if (header) {  // "  sl  local_address rem_address   st ... drops"
      header = false;
      continue;
    }
    const std::vector<std::string_view> fields = Words(line);
    if (fields.size() < 13) continue;
    const std::string_view local = fields[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    std::array<std::uint8_t, 16> bytes{};
    if (!ParseProcAddress(local.substr(0, colon), words, bytes.data())) continue;
    const auto port = Number(local.substr(colon + 1), 16);
    if (!port || *port != Collector.Port) continue;
    const std::array<std::uint8_t, 16> any{};
    const bool matches = bytes == any || std::equal(bytes.begin(), bytes.begin() + 4 * words,
                                                    wanted.begin());
    if (!matches) continue;
    const auto drops = Number(fields.back());
    if (!drops) continue;
    total = total.value_or(0) + *drops;
  }
  return total;
}

std::optional<std::uint64_t> SnmpCounter(std::string_view ProcText, std::string_view Group,
                                         std::string_view Name) {
  const std::vector<std::string_view> lines = Lines(ProcText);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto names = Words(lines[i]);
    const auto values = Words(lines[i + 1]);
    if (names.empty() || names[0] != Group || values.empty() || values[0] != Group) continue;
    for (std::size_t k = 1; k < names.size() && k < values.size(); ++k) {
      if (names[k] == Name) return Number(values[k]);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Snmp6Counter(std::string_view ProcText, std::string_view Name) {
  for (const std::string_view line : Lines(ProcText)) {
    const auto fields = Words(line);
    if (fields.size() == 2 && fields[0] == Name) return Number(fields[1]);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> LastNumber(std::string_view Text) {
  std::optional<std::uint64_t> last;
  std::size_t i = 0;
  while (i < Text.size()) {
    if (!std::isdigit(static_cast<unsigned char>(Text[i]))) {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    while (i < Text.size()) {
      const char c = Text[i];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        value = value * 10 + digit;
        ++i;
      } else if ((c == ',' || c == '_' || c == '\'') && i + 1 < Text.size() &&
                 std::isdigit(static_cast<unsigned char>(Text[i + 1]))) {
        ++i;  // a thousands separator
      } else {
        break;
      }
    }
    // The fraction of a decimal number is not part of a count.
    if (i + 1 < Text.size() && Text[i] == '.' &&
        std::isdigit(static_cast<unsigned char>(Text[i + 1]))) {
      ++i;
      while (i < Text.size() && std::isdigit(static_cast<unsigned char>(Text[i]))) ++i;
    }
    if (!overflow) last = value;
  }
  return last;
}

std::optional<std::uint64_t> TSocketOracle::Read(std::string& Problem) {
  std::optional<std::uint64_t> drops;
  if (FCollector.Family == AF_INET) drops = SocketDrops(ReadProcFile("/proc/net/udp"), false, FCollector);
  if (const auto v6 = SocketDrops(ReadProcFile("/proc/net/udp6"), true, FCollector)) {
    drops = drops.value_or(0) + *v6;
  }
  if (!drops) {
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(FCollector.Family, FCollector.Bytes.data(), text, sizeof text);
    Problem = std::string("no UDP socket on this host receives on ") +
              (FCollector.Family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text)) +
              ":" + std::to_string(FCollector.Port) + " (is the collector running?)";
  }
  return drops;
}

std::uint64_t TSocketOracle::RcvbufErrors() const {
  return SnmpCounter(ReadProcFile("/proc/net/snmp"), "Udp:", "RcvbufErrors").value_or(0) +
         Snmp6Counter(ReadProcFile("/proc/net/snmp6"), "Udp6RcvbufErrors").value_or(0);
}

std::optional<std::uint64_t> TCountCommandOracle::Read(std::string& Problem) {
  // Started with posix_spawn rather than popen: vandrel-send blocks its stop signals and ignores
  // SIGPIPE, and a child would keep both (a pipeline in the command would not end on a closed
  // pipe, and Ctrl-C would not reach it). The child starts with no signal blocked or ignored.
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    Problem = "--count-command could not be started: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const char* const argv[] = {"sh", "-c", FCommand.c_str(), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, "/bin/sh", &actions, &attributes,
                                    const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeEnds[1]);
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    Problem = "--count-command could not be started: " + std::string(std::strerror(spawned));
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (status != 0) {
    Problem = "--count-command failed (" +
              (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
               : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                     : std::string("status ") + std::to_string(status)) +
              ")";
    return std::nullopt;
  }
  const auto count = LastNumber(output);
  if (!count) Problem = "--count-command printed no number";
  return count;
}

std::uint64_t LossBetween(bool CountsLoss, std::uint64_t Before, std::uint64_t After,
                          std::uint64_t Sent) {
  const std::uint64_t growth = After > Before ? After - Before : 0;
  if (CountsLoss) return growth;
  return Sent > growth ? Sent - growth : 0;
}

namespace {

std::string Format(const char* Pattern, double Value) {
  char text[64];
  std::snprintf(text, sizeof text, Pattern, Value);
  return text;
}

// A rate as a whole number of units a second.
std::string Rate(double Value) { return Format("%.0f", Value); }

// A loss in percent, to three decimals below 1 %.
std::string Percent(double Fraction) {
  return Format(Fraction * 100 < 1 ? "%.3f" : "%.2f", Fraction * 100);
}

}  // namespace

std::string TrialHeader(bool Datagrams) {
  char text[160];
  std::snprintf(text, sizeof text, "%5s %12s %12s %12s %12s %8s  (sent, lost: %s)", "trial",
                "rate/s", "sent/s", "sent", "lost", "loss %", Datagrams ? "datagrams" : "records");
  return text;
}

std::string TrialLine(std::size_t Index, const TTrial& Trial) {
  char text[200];
  std::snprintf(text, sizeof text, "%5zu %12s %12s %12llu %12llu %8s%s%s", Index,
                Rate(Trial.Rate).c_str(), Rate(Trial.SentRate).c_str(),
                static_cast<unsigned long long>(Trial.Sent),
                static_cast<unsigned long long>(Trial.Lost), Percent(Trial.LossFraction()).c_str(),
                Trial.Verification ? "  verification" : "",
                Trial.SenderLimited ? "  sender limit" : "");
  return text;
}

std::vector<std::string> ResultLines(const TSearchResult& Result, const TSearchSettings& Settings) {
  std::vector<std::string> lines;
  const std::string within =
      Settings.Loss > 0 ? "with loss within " + Percent(Settings.Loss) + " %" : "without loss";
  if (Result.Best) {
    const TTrial& best = *Result.Best;
    lines.push_back("highest rate " + within + ": " + Rate(best.Rate) + " datagrams/s, " +
                    Rate(best.Rate * best.RecordsPerDatagram()) + " flows/s");
  } else {
    lines.push_back("highest rate " + within + ": none found");
  }
  if (Result.FirstLoss) {
    const TTrial& loss = *Result.FirstLoss;
    lines.push_back("first loss at: " + Rate(loss.Rate) + " datagrams/s, " +
                    Rate(loss.Rate * loss.RecordsPerDatagram()) + " flows/s (" +
                    Percent(loss.LossFraction()) + " % lost)");
  } else {
    lines.push_back("first loss at: none seen");
  }
  if (Result.SenderCeiling) {
    lines.push_back("sender's limit: about " + Rate(*Result.SenderCeiling) +
                    " datagrams/s: this sender could go no faster, the collector may take more");
  }
  std::string ending = "search ended: ";
  switch (Result.End) {
    case ESearchEnd::Found:
      ending += "the bounds met within " + Percent(Settings.Precision) + " %";
      break;
    case ESearchEnd::MaxRate: ending += "no loss up to --max-rate"; break;
    case ESearchEnd::SenderLimit: ending += "no loss up to the sender's limit"; break;
    case ESearchEnd::NoRate: ending += "loss even at the lowest rate"; break;
    case ESearchEnd::Stopped: ending += "stopped by a signal; the result so far"; break;
    case ESearchEnd::Failed: ending += Result.Problem + "; the result so far"; break;
    case ESearchEnd::TooManyTrials: ending += "too many trials; the result so far"; break;
  }
  lines.push_back(ending);
  return lines;
}

namespace {

using nlohmann::ordered_json;

ordered_json TrialJson(const TTrial& Trial) {
  return {{"rate", Trial.Rate},
          {"sent_rate", Trial.SentRate},
          {"datagrams", Trial.Datagrams},
          {"records", Trial.Records},
          {"sent", Trial.Sent},
          {"lost", Trial.Lost},
          {"loss", Trial.LossFraction()},
          {"sender_limited", Trial.SenderLimited},
          {"verification", Trial.Verification}};
}

ordered_json RateJson(const std::optional<TTrial>& Trial) {
  if (!Trial) return nullptr;
  return {{"datagrams_per_second", Trial->Rate},
          {"flows_per_second", Trial->Rate * Trial->RecordsPerDatagram()},
          {"loss", Trial->LossFraction()}};
}

}  // namespace

std::string SearchJson(const TSearchResult& Result, const TSearchSettings& Settings,
                       const std::string& Oracle, bool Datagrams, double TrialSeconds,
                       double WarmUpSeconds, double SettleSeconds, double VerifySeconds) {
  ordered_json search;
  search["oracle"] = Oracle;
  search["unit"] = Datagrams ? "datagrams" : "records";
  search["trial_seconds"] = TrialSeconds;
  search["warm_up_seconds"] = WarmUpSeconds;
  search["settle_seconds"] = SettleSeconds;
  search["verify_seconds"] = VerifySeconds;
  search["start_rate"] = Settings.StartRate;
  search["growth"] = Settings.Growth;
  search["precision"] = Settings.Precision;
  search["loss_limit"] = Settings.Loss;
  search["max_rate"] = Settings.MaxRate > 0 ? ordered_json(Settings.MaxRate) : ordered_json(nullptr);
  search["ending"] = SearchEndWord(Result.End);
  search["problem"] = Result.Problem.empty() ? ordered_json(nullptr) : ordered_json(Result.Problem);
  search["highest"] = RateJson(Result.Best);
  search["first_loss"] = RateJson(Result.FirstLoss);
  search["sender_limit"] =
      Result.SenderCeiling ? ordered_json(*Result.SenderCeiling) : ordered_json(nullptr);
  ordered_json trials = ordered_json::array();
  for (const TTrial& trial : Result.Trials) trials.push_back(TrialJson(trial));
  search["trials"] = std::move(trials);
  return search.dump();
}

std::string WithSearch(const std::string& ReportText, const std::string& SearchObject) {
  ordered_json report = ordered_json::parse(ReportText);
  report["search"] = ordered_json::parse(SearchObject);
  return report.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// A round step for an axis from 0 to Top with about Ticks ticks: 1, 2 or 5 times a power of ten.
double NiceStep(double Top, int Ticks) {
  const double raw = Top / Ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (factor * power >= raw) return factor * power;
  }
  return 10 * power;
}

std::string Escape(const std::string& Text) {
  std::string out;
  for (const char c : Text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Num(double Value) { return Format("%.1f", Value); }

}  // namespace

std::string LossPlotSvg(const TSearchResult& Result, const TSearchSettings& Settings,
                        const std::string& Title) {
  constexpr double Width = 640, Height = 400;
  constexpr double Left = 70, Right = 20, Top = 40, Bottom = 60;
  constexpr double PlotW = Width - Left - Right, PlotH = Height - Top - Bottom;
  double maxRate = 1;
  double maxLoss = 0;
  for (const TTrial& trial : Result.Trials) {
    maxRate = std::max(maxRate, trial.Rate);
    maxLoss = std::max(maxLoss, trial.LossFraction() * 100);
  }
  const double xStep = NiceStep(maxRate * 1.05, 6);
  const double xTop = std::ceil(maxRate * 1.05 / xStep) * xStep;
  const double yStep = NiceStep(std::max(maxLoss * 1.1, 1.0), 5);
  const double yTop = std::ceil(std::max(maxLoss * 1.1, 1.0) / yStep) * yStep;
  const auto x = [&](double Rate) { return Left + Rate / xTop * PlotW; };
  const auto y = [&](double Percent) { return Top + PlotH - Percent / yTop * PlotH; };

  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Width << "\" height=\"" << Height
      << "\" viewBox=\"0 0 " << Width << " " << Height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << Width / 2 << "\" y=\"22\" text-anchor=\"middle\" font-size=\"14\">"
      << Escape(Title) << "</text>\n";
  // Grid and axes.
  for (double v = 0; v <= xTop + xStep / 2; v += xStep) {
    svg << "<line x1=\"" << Num(x(v)) << "\" y1=\"" << Top << "\" x2=\"" << Num(x(v))
        << "\" y2=\"" << Top + PlotH << "\" stroke=\"#e0e0e0\"/>\n"
        << "<text x=\"" << Num(x(v)) << "\" y=\"" << Top + PlotH + 16
        << "\" text-anchor=\"middle\">" << Rate(v) << "</text>\n";
  }
  for (double v = 0; v <= yTop + yStep / 2; v += yStep) {
    svg << "<line x1=\"" << Left << "\" y1=\"" << Num(y(v)) << "\" x2=\"" << Left + PlotW
        << "\" y2=\"" << Num(y(v)) << "\" stroke=\"#e0e0e0\"/>\n"
        << "<text x=\"" << Left - 6 << "\" y=\"" << Num(y(v) + 4) << "\" text-anchor=\"end\">"
        << Format(yStep < 1 ? "%.2f" : "%.0f", v) << "</text>\n";
  }
  svg << "<rect x=\"" << Left << "\" y=\"" << Top << "\" width=\"" << PlotW << "\" height=\""
      << PlotH << "\" fill=\"none\" stroke=\"black\"/>\n"
      << "<text x=\"" << Left + PlotW / 2 << "\" y=\"" << Height - 20
      << "\" text-anchor=\"middle\">rate (datagrams/s)</text>\n"
      << "<text x=\"18\" y=\"" << Top + PlotH / 2 << "\" text-anchor=\"middle\" transform=\"rotate(-90 18 "
      << Top + PlotH / 2 << ")\">loss (%)</text>\n";
  // The loss limit, when there is one, and the two bounds.
  if (Settings.Loss > 0 && Settings.Loss * 100 <= yTop) {
    svg << "<line x1=\"" << Left << "\" y1=\"" << Num(y(Settings.Loss * 100)) << "\" x2=\""
        << Left + PlotW << "\" y2=\"" << Num(y(Settings.Loss * 100))
        << "\" stroke=\"#888\" stroke-dasharray=\"2 3\"/>\n";
  }
  const auto marker = [&](const std::optional<TTrial>& Trial, const char* Colour,
                          const std::string& Label, double Offset) {
    if (!Trial) return;
    // A label in the right half of the plot goes to the left of its line, inside the plot.
    const bool right = x(Trial->Rate) > Left + PlotW / 2;
    svg << "<line x1=\"" << Num(x(Trial->Rate)) << "\" y1=\"" << Top << "\" x2=\""
        << Num(x(Trial->Rate)) << "\" y2=\"" << Top + PlotH << "\" stroke=\"" << Colour
        << "\" stroke-dasharray=\"6 4\"/>\n"
        << "<text x=\"" << Num(x(Trial->Rate) + (right ? -4 : 4)) << "\" y=\""
        << Num(Top + 14 + Offset) << "\" fill=\"" << Colour << "\""
        << (right ? " text-anchor=\"end\"" : "") << ">" << Escape(Label) << "</text>\n";
  };
  marker(Result.Best, "#1a7f37", "highest without loss: " + Rate(Result.Best ? Result.Best->Rate : 0) + "/s", 0);
  marker(Result.FirstLoss, "#cf222e",
         "first loss: " + Rate(Result.FirstLoss ? Result.FirstLoss->Rate : 0) + "/s", 16);
  // The trials by rate, joined, each a dot: green within the loss limit, red above it. A
  // verification (a longer trial) is a ring, outside the line of the trials.
  std::vector<TTrial> byRate = Result.Trials;
  std::sort(byRate.begin(), byRate.end(),
            [](const TTrial& A, const TTrial& B) { return A.Rate < B.Rate; });
  std::string points;
  std::size_t joined = 0;
  for (const TTrial& trial : byRate) {
    if (trial.Verification) continue;
    points += Num(x(trial.Rate)) + "," + Num(y(trial.LossFraction() * 100)) + " ";
    ++joined;
  }
  if (joined > 1) svg << "<polyline fill=\"none\" stroke=\"#0969da\" points=\"" << points << "\"/>\n";
  for (const TTrial& trial : byRate) {
    const char* colour = trial.LossFraction() <= Settings.Loss ? "#1a7f37" : "#cf222e";
    svg << "<circle cx=\"" << Num(x(trial.Rate)) << "\" cy=\""
        << Num(y(trial.LossFraction() * 100)) << "\" "
        << (trial.Verification ? std::string("r=\"7\" fill=\"none\" stroke-width=\"2\" stroke=\"")
                               : std::string("r=\"4\" fill=\""))
        << colour << "\"><title>" << Rate(trial.Rate) << "/s: " << Percent(trial.LossFraction())
        << " % lost" << (trial.Verification ? " (verification)" : "") << "</title></circle>\n";
  }
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace vandrel
