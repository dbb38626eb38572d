#include "nfacctd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whatever the file holds; empty when it cannot be read (nfacctd may not have written it yet).
std::string ReadText(const fs::path& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds Timeout) {
  const auto until = Clock::now() + Timeout;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct TProcessState {
  std::string Name;  // the executable's name as the kernel keeps it
  char State = '?';  // R running, S sleeping, D disk wait, Z zombie, ...
  pid_t Parent = 0;
};

std::optional<TProcessState> ReadProcessState(pid_t Pid) {
  const std::string text = ReadText("/proc/" + std::to_string(Pid) + "/stat");
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  TProcessState state;
  state.Name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> state.State >> state.Parent;
  if (!rest) return std::nullopt;
  return state;
}

bool Running(pid_t Pid) {
  const auto state = ReadProcessState(Pid);
  return state && state->State != 'Z' && state->State != 'X';
}

std::vector<pid_t> ChildrenOf(pid_t Parent) {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    const auto state = ReadProcessState(pid);
    if (state && state->Parent == Parent) children.push_back(pid);
  }
  return children;
}

// A process that sleeps in poll(): the print plugin waiting for its next buffer.
bool SleepsInPoll(pid_t Pid) {
  const auto state = ReadProcessState(Pid);
  if (!state || state->State != 'S') return false;
  return ReadText("/proc/" + std::to_string(Pid) + "/wchan").find("poll") != std::string::npos;
}

// The bytes waiting in the receive queues of the UDP sockets bound to Port, IPv4 and IPv6.
long ReceiveQueueBytes(std::uint16_t Port) {
  long total = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::istringstream lines(ReadText(table));
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto colon = local.rfind(':');
      const auto queueColon = queues.find(':');
      if (colon == std::string::npos || queueColon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != Port) continue;
      total += std::stol(queues.substr(queueColon + 1), nullptr, 16);
    }
  }
  return total;
}

// A UDP port of Address that was free a moment ago.
std::uint16_t FreeUdpPort(const std::string& Address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, Address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, Address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  } else {
    throw std::runtime_error("not an IP address: " + Address);
  }
  const int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  if (::bind(fd, address, length) != 0 || ::getsockname(fd, address, &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a UDP socket to " + Address);
  }
  ::close(fd);
  return ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

std::string Configuration(const fs::path& Dir, const std::string& Address, std::uint16_t Port,
                          std::int64_t CacheEntries, const std::string& Program, bool Renormalize) {
  std::ostringstream text;
  const std::string prefix = Program + "_";
  // The pipe and buffer sizes let a few thousand packets a second through without loss; the
  // refresh time keeps every row in memory until the end, when one purge writes them all.
  text << "daemonize: false\n"
       << "timestamps_since_epoch: true\n"
       << prefix << "ip: " << Address << "\n"
       << prefix << "port: " << Port << "\n"
       << prefix << "pipe_size: 33554432\n"
       << "plugin_pipe_size: 67108864\n"
       << "plugin_buffer_size: 65536\n"
       << "logfile: " << (Dir / "nfacctd.log").string() << "\n"
       << "plugins: print[out]\n"
       << "aggregate[out]: src_host, dst_host, src_port, dst_port, proto, tos, tcpflags, src_as, "
          "dst_as, src_mask, dst_mask, in_iface, out_iface, vlan, sampling_rate, peer_src_ip, "
          "timestamp_start, timestamp_end, timestamp_export, export_proto_seqno, "
          "export_proto_version, export_proto_sysid\n"
       << "print_output[out]: csv\n"
       << "print_output_file[out]: " << (Dir / "out.csv").string() << "\n"
       << "print_refresh_time[out]: 3600\n"
       << "print_cache_entries[out]: " << CacheEntries << "\n";
  // sFlow: a sample's packets and bytes multiplied by its sampling rate; NetFlow v9 and IPFIX
  // when asked: a record's by its exporter's sampling interval.
  if (Program == "sfacctd") {
    text << "sfacctd_renormalize: true\n";
  } else if (Renormalize) {
    text << "nfacctd_renormalize: true\n";
  }
  return text.str();
}

// The protocol names nfacctd 1.7 prints; every other protocol is printed as its number.
struct TProtocolName {
  std::string_view Name;
  int Number;
};
constexpr TProtocolName ProtocolNames[] = {
    {"icmp", 1},        {"igmp", 2},    {"ggp", 3},         {"ipencap", 4},
    {"tcp", 6},         {"egp", 8},     {"igp", 9},         {"udp", 17},
    {"mux", 18},        {"ipv6", 41},   {"ipv6-route", 43}, {"ipv6-frag", 44},
    {"rsvp", 46},       {"gre", 47},    {"esp", 50},        {"ah", 51},
    {"mobile", 55},     {"tlsp", 56},   {"ipv6-icmp", 58},  {"ipv6-nonxt", 59},
    {"ipv6-opts", 60},  {"iso-ip", 80}, {"vines", 83},      {"eigrp", 88},
    {"ospf", 89},       {"larp", 91},   {"ax.25", 93},      {"ipip", 94},
    {"encap", 98},      {"pnni", 102},  {"pim", 103},       {"IPcomp", 108},
    {"ipx-in-ip", 111}, {"vrrp", 112},  {"l2tp", 115},      {"isis", 124},
    {"sctp", 132},      {"fc", 133},
};

std::optional<std::int64_t> ParseNumber(std::string_view Text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  if (error != std::errc() || end != Text.data() + Text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> ParseProtocol(std::string_view Text) {
  for (const auto& name : ProtocolNames) {
    if (Text == name.Name) return name.Number;
  }
  return ParseNumber(Text);
}

// "1797389113.123456", seconds since 1970 with microseconds, in milliseconds.
std::optional<std::int64_t> ParseEpochMs(std::string_view Text) {
  const auto dot = Text.find('.');
  const auto seconds = ParseNumber(Text.substr(0, dot));
  if (!seconds) return std::nullopt;
  std::int64_t millis = 0;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = Text.substr(dot + 1);
    if (fraction.empty() || !ParseNumber(fraction)) return std::nullopt;
    for (std::size_t k = 0; k < 3; ++k) {
      millis = millis * 10 + (k < fraction.size() ? fraction[k] - '0' : 0);
    }
  }
  return *seconds * 1000 + millis;
}

std::vector<std::string_view> SplitFields(std::string_view Line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const auto comma = Line.find(',', start);
    fields.push_back(Line.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fields;
}

// The log lines that tell of trouble, whatever the rows say.
constexpr std::string_view TroubleMarks[] = {"ERROR", "WARN", "Missing data",
                                             "Finished cache entries"};

constexpr std::string_view PurgeEnd = "Purging cache - END";

}  // namespace

std::vector<TNfacctdRow> ParseNfacctdCsv(const std::string& Text,
                                         std::vector<std::string>& Problems) {
  std::vector<TNfacctdRow> rows;
  const auto lines = SplitLines(Text);
  if (lines.empty()) {
    Problems.push_back("the CSV file is empty");
    return rows;
  }
  std::map<std::string, std::size_t, std::less<>> column;
  const auto titles = SplitFields(lines[0]);
  for (std::size_t k = 0; k < titles.size(); ++k) column.emplace(std::string(titles[k]), k);
  const auto index = [&](std::string_view title) -> std::optional<std::size_t> {
    const auto found = column.find(title);
    if (found == column.end()) {
      Problems.push_back("no column " + std::string(title) + " in '" + lines[0] + "'");
      return std::nullopt;
    }
    return found->second;
  };
  const auto srcIp = index("SRC_IP"), dstIp = index("DST_IP"), srcPort = index("SRC_PORT"),
             dstPort = index("DST_PORT"), protocol = index("PROTOCOL"),
             tcpFlags = index("TCP_FLAGS"), tos = index("TOS"), packets = index("PACKETS"),
             bytes = index("BYTES"), start = index("TIMESTAMP_START"), end = index("TIMESTAMP_END"),
             exported = index("TIMESTAMP_EXPORT"), sequence = index("EXPORT_PROTO_SEQNO"),
             version = index("EXPORT_PROTO_VERSION"), systemId = index("EXPORT_PROTO_SYSID"),
             inIface = index("IN_IFACE"), outIface = index("OUT_IFACE"), srcAs = index("SRC_AS"),
             dstAs = index("DST_AS"), vlan = index("VLAN"), samplingRate = index("SAMPLING_RATE");
  if (!srcIp || !dstIp || !srcPort || !dstPort || !protocol || !tcpFlags || !tos || !packets ||
      !bytes || !start || !end || !exported || !sequence || !version || !systemId || !inIface ||
      !outIface || !srcAs || !dstAs || !vlan || !samplingRate) {
    return rows;
  }

  for (std::size_t n = 1; n < lines.size(); ++n) {
    const auto fields = SplitFields(lines[n]);
    if (fields.size() != titles.size()) {
      Problems.push_back("row with " + std::to_string(fields.size()) + " fields: '" + lines[n] +
                         "'");
      continue;
    }
    bool valid = true;
    const auto number = [&](std::size_t k) {
      const auto value = ParseNumber(fields[k]);
      valid = valid && value.has_value();
      return value.value_or(0);
    };
    const auto millis = [&](std::size_t k) {
      const auto value = ParseEpochMs(fields[k]);
      valid = valid && value.has_value();
      return value.value_or(0);
    };
    TNfacctdRow row;
    row.SourceIp = fields[*srcIp];
    row.DestIp = fields[*dstIp];
    row.SourcePort = number(*srcPort);
    row.DestPort = number(*dstPort);
    const auto protocolNumber = ParseProtocol(fields[*protocol]);
    valid = valid && protocolNumber.has_value();
    row.Protocol = static_cast<int>(protocolNumber.value_or(-1));
    row.TcpFlags = static_cast<int>(number(*tcpFlags));
    row.Tos = static_cast<int>(number(*tos));
    row.Packets = number(*packets);
    row.Bytes = number(*bytes);
    row.StartMs = millis(*start);
    row.EndMs = millis(*end);
    row.ExportMs = millis(*exported);
    row.Sequence = number(*sequence);
    row.ExportVersion = static_cast<int>(number(*version));
    row.SystemId = number(*systemId);
    row.InputInterface = number(*inIface);
    row.OutputInterface = number(*outIface);
    row.SourceAs = number(*srcAs);
    row.DestAs = number(*dstAs);
    row.Vlan = number(*vlan);
    row.SamplingRate = number(*samplingRate);
    if (!valid) {
      Problems.push_back("row that does not parse: '" + lines[n] + "'");
      continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TNfacctd::TNfacctd(std::string BindAddress, std::int64_t MaxRows, std::chrono::milliseconds Timeout,
                   TPmacctCollector Collector, TRenormalize Renormalize)
    : FBindAddress(std::move(BindAddress)),
      FTimeout(Timeout),
      FProgram(Collector == TPmacctCollector::Sfacctd ? "sfacctd" : "nfacctd") {
  FPort = FreeUdpPort(FBindAddress);
  // The plugin keeps ten rows in its spare area for every cache entry, besides the entry itself.
  const std::int64_t cacheEntries = std::max<std::int64_t>(MaxRows / 10 + 1, 101);
  const fs::path config = FDir.Path() / "nfacctd.conf";
  {
    std::ofstream out(config);
    out << Configuration(FDir.Path(), FBindAddress, FPort, cacheEntries, FProgram,
                         Renormalize == TRenormalize::Yes);
    if (!out) throw std::runtime_error("cannot write " + config.string());
  }
  FCore =
      std::make_unique<TChildProcess>(std::vector<std::string>{FProgram, "-f", config.string()});

  const fs::path log = FDir.Path() / "nfacctd.log";
  const pid_t core = FCore->Pid();
  const auto fail = [&](const std::string& What) {
    KillPlugins();
    const TProcessResult result = FCore->Wait(0ms);
    throw std::runtime_error(What + "\nlog:\n" + ReadText(log) + "\nstderr:\n" + result.Err);
  };
  // The core logs this line once its socket is bound, after it started the plugin.
  const std::string ready = FProgram == "sfacctd" ? "waiting for sFlow data on "
                                                  : "waiting for NetFlow/IPFIX data on ";
  if (!WaitFor([&] { return !Running(core) || ReadText(log).find(ready) != std::string::npos; },
               FTimeout) ||
      !Running(core)) {
    fail("nfacctd did not start listening on " + FBindAddress + " port " + std::to_string(FPort));
  }
  FPlugins = ChildrenOf(core);
  if (FPlugins.empty()) fail("nfacctd started no plugin");
  if (!WaitFor([&] { return !Running(core) || PluginsIdle(); }, FTimeout) || !Running(core)) {
    fail("nfacctd's print plugin did not reach its main loop");
  }
}

TNfacctd::~TNfacctd() {
  if (FStopped) return;
  FCore.reset();  // kills and reaps the core
  KillPlugins();
}

bool TNfacctd::PluginsIdle() const {
  for (const pid_t plugin : FPlugins) {
    if (!SleepsInPoll(plugin)) return false;
  }
  return true;
}

void TNfacctd::KillPlugins() {
  for (const pid_t plugin : FPlugins) {
    const auto state = ReadProcessState(plugin);
    if (state && state->Name == FProgram && Running(plugin)) ::kill(plugin, SIGKILL);
  }
}

TNfacctdResult TNfacctd::Stop() {
  TNfacctdResult result;
  if (FStopped) throw std::logic_error("TNfacctd::Stop called twice");
  FStopped = true;

  // Everything received has reached the plugin once the socket's queue is empty and the plugin
  // sleeps, seen a few times in a row (the core may be busy with the last datagram it took).
  int quietSamples = 0;
  const bool quiet = WaitFor(
      [&] {
        quietSamples = ReceiveQueueBytes(FPort) == 0 && PluginsIdle() ? quietSamples + 1 : 0;
        return quietSamples >= 5;
      },
      FTimeout);
  if (!quiet) result.Problems.push_back("nfacctd was still busy when it was stopped");

  FCore->Signal(SIGINT);
  const TProcessResult core = FCore->Wait(FTimeout);
  if (core.TimedOut) {
    result.Problems.push_back("nfacctd did not end in time after SIGINT and was killed");
  } else if (core.Signaled) {
    result.Problems.push_back("nfacctd ended by signal " + std::to_string(core.TermSignal));
  } else if (core.ExitCode != 0) {
    result.Problems.push_back("nfacctd exited with " + std::to_string(core.ExitCode));
  }
  // The core waits for one child only; the plugin, which writes the file, may outlive it.
  if (!WaitFor(
          [&] {
            for (const pid_t plugin : FPlugins) {
              if (Running(plugin)) return false;
            }
            return true;
          },
          FTimeout)) {
    result.Problems.push_back("nfacctd's plugin did not end in time and was killed");
    KillPlugins();
  }

  result.Log = ReadText(FDir.Path() / "nfacctd.log");
  int purges = 0;
  for (const auto& line : SplitLines(result.Log)) {
    for (const auto mark : TroubleMarks) {
      if (line.find(mark) != std::string::npos) {
        result.Problems.push_back("log: " + line);
        break;
      }
    }
    if (line.find(PurgeEnd) == std::string::npos) continue;
    ++purges;
    const auto qn = line.find("QN: ");
    const auto slash = line.find('/', qn);
    if (qn != std::string::npos && slash != std::string::npos) {
      result.PurgedRows =
          ParseNumber(std::string_view(line).substr(qn + 4, slash - qn - 4)).value_or(-1);
    }
  }
  if (purges == 0) {
    result.Problems.push_back("no '" + std::string(PurgeEnd) +
                              "' in the log: the plugin ended without writing its rows");
  } else if (purges > 1) {
    result.Problems.push_back(std::to_string(purges) +
                              " purges: the rows were written in parts, the file holds the last");
  }

  const fs::path csv = FDir.Path() / "out.csv";
  if (fs::exists(csv)) {
    result.Rows = ParseNfacctdCsv(ReadText(csv), result.Problems);
  } else if (result.PurgedRows != 0) {
    result.Problems.push_back("no file " + csv.string());
  }
  return result;
}

}  // namespace vandrel::testing
