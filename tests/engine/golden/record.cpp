// Records the golden fixtures: tests/engine/golden/<Name>.hex for every scenario of scenarios.h.
//
// Built only against a patched copy of the engine of the commit the fixtures come from, never by
// this project's build: the patch (README.md beside this file) makes every clock read of the
// sender a virtual clock driven by GoldenDatagrams, the count of datagrams handed to the sockets.
// Each scenario runs through the entry points vandrel-send uses (MakeSenderSettings, StartRun)
// and sends to a receiver on 127.0.0.1; exporter k sends from 127.0.0.(2 + k), which names it.
// Every scenario runs twice, and the two recordings must be the same.
//
// Usage: golden-record OUTPUT_FOLDER [NAME...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/senderrun.h"
#include "engine/tflowsender.h"
#include "engine/tickcount.h"
#include "flows/simfile.h"
#include "tests/engine/golden/scenarios.h"
#include "values/randomsource.h"

namespace {

using vandrel::golden::TGoldenScenario;

// One datagram as it came off the wire. Exporter is the zero-based index worked out from the
// source address, and Bytes holds the UDP payload alone.
struct TReceived {
  int Exporter = 0;
  std::vector<std::uint8_t> Bytes;
};

// Owns one UDP socket on loopback. It is bound on construction, so datagrams sent before Drain is
// called queue in the kernel; Record relies on this, since it drains only after the sender has
// finished.
class TReceiver {
 public:
  TReceiver() {
    FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) throw std::runtime_error("socket");
    // 64 << 20 is 67108864 bytes, asked for because a whole run can sit unread in the socket. The
    // call's result is not checked: if the request is refused, the buffer keeps its former size,
    // and any datagram lost for that reason shows up as a count mismatch in Record.
    const int size = 64 << 20;
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    // sin_port stays zero, so the kernel picks a free port; getsockname below reads back which
    // one.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FSocket, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
      throw std::runtime_error("bind");
    }
    socklen_t len = sizeof in;
    ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&in), &len);
    Port = ntohs(in.sin_port);
  }
  ~TReceiver() { ::close(FSocket); }

  // Every datagram waiting, or arriving within TimeoutMs of the last one.
  std::vector<TReceived> Drain(std::uint64_t Expected) {
    std::vector<TReceived> out;
    // Larger than any UDP payload over IPv4 (65507 bytes), so recvfrom cannot cut a datagram
    // short.
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      pollfd p{FSocket, POLLIN, 0};
      // Waits up to 3 s for each datagram still due, then 200 ms more for surplus ones, so that
      // too many are noticed as well as too few.
      const int timeout = out.size() < Expected ? 3000 : 200;
      if (::poll(&p, 1, timeout) <= 0) break;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(FSocket, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) throw std::runtime_error("recvfrom");
      const std::uint32_t source = ntohl(from.sin_addr.s_addr);
      out.push_back({static_cast<int>(source - 0x7F000002u),
                     std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)});
    }
    return out;
  }

  std::uint16_t Port = 0;

 private:
  int FSocket = -1;
};

vandrel::TExportFormat FormatOf(std::string_view Word) {
  if (Word == "v5") return vandrel::efNetFlowV5;
  if (Word == "v9") return vandrel::efNetFlowV9;
  if (Word == "ipfix") return vandrel::efIpfix;
  throw std::runtime_error("unknown format " + std::string(Word));
}

// Plays one scenario to its end and returns the fixture text, one line per datagram in order of
// arrival. Any failure is thrown, so a returned text is complete.
std::string Record(const TGoldenScenario& S) {
  TReceiver receiver;
  vandrel::TSimSettings settings;
  vandrel::TSimFlowList flows;
  vandrel::ReadSimulationText(S.Setup, settings, flows);

  vandrel::TSenderOverrides overrides;
  overrides.Collector = "127.0.0.1";
  overrides.Port = receiver.Port;
  overrides.Speed = S.Interval;
  overrides.SpeedMode = S.SpeedMode;
  overrides.Exporters = S.Exporters;
  overrides.BindAddress = "127.0.0.2-127.0.0." + std::to_string(1 + S.Exporters);
  overrides.Faults.Drop = S.Drop;
  overrides.Faults.Duplicate = S.Duplicate;
  overrides.Faults.Reorder = S.Reorder;
  overrides.Faults.RebootSeconds = S.RebootSeconds;
  overrides.Faults.TemplatesLate = S.TemplatesLate;
  overrides.MaxPackets = S.MaxPackets;
  overrides.Format = FormatOf(S.Format);
  overrides.DomainId = S.DomainId;
  overrides.MaxDatagram = S.MaxDatagram;
  overrides.TemplatePackets = S.TemplatePackets;
  overrides.TemplateSeconds = S.TemplateSeconds;

  if (const auto problem = vandrel::CheckFlowsForFormat(flows, *overrides.Format)) {
    throw std::runtime_error(*problem);
  }
  vandrel::TSenderSettings run = vandrel::MakeSenderSettings(settings, overrides);
  run.Faults.Seed = S.Seed;

  // The counter and the random source are both reset before the sender starts; otherwise a second
  // recording would carry on from the state the first one left.
  vandrel::GoldenDatagrams = 0;
  vandrel::RandSeed(S.Seed);
  auto sender = vandrel::StartRun(run, flows);
  sender->WaitFor();
  if (!sender->FailureMessage().empty()) throw std::runtime_error(sender->FailureMessage());
  // The count handed over is compared rather than MaxPackets, because drops and duplicates make
  // the two differ.
  const std::uint64_t handed = vandrel::GoldenDatagrams.load();
  const std::vector<TReceived> got = receiver.Drain(handed);
  if (got.size() != handed) {
    throw std::runtime_error("received " + std::to_string(got.size()) + " of " +
                             std::to_string(handed) + " datagrams");
  }
  std::string text;
  static const char* const digits = "0123456789abcdef";
  for (const TReceived& d : got) {
    if (d.Exporter < 0 || d.Exporter >= S.Exporters) throw std::runtime_error("unknown source");
    text += std::to_string(d.Exporter);
    text += ' ';
    for (const std::uint8_t b : d.Bytes) {
      // High nibble first: exporter 2 sending bytes 05 1B becomes the line "2 051b".
      text += digits[b >> 4];
      text += digits[b & 15];
    }
    text += '\n';
  }
  std::printf("%-22s %4zu datagrams (%llu built)\n", std::string(S.Name).c_str(), got.size(),
              static_cast<unsigned long long>(S.MaxPackets));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: golden-record OUTPUT_FOLDER [NAME...]\n");
    return 2;
  }
  const std::string folder = argv[1];
  // Empty when only the folder is given, which selects every scenario.
  const std::set<std::string> only(argv + 2, argv + argc);
  std::set<std::string> names;
  try {
    for (const TGoldenScenario& s : vandrel::golden::Scenarios) {
      // Checked before the name filter, as two scenarios of one name would write to the same file.
      if (!names.insert(std::string(s.Name)).second) {
        throw std::runtime_error("two scenarios named " + std::string(s.Name));
      }
      if (!only.empty() && only.count(std::string(s.Name)) == 0) continue;
      const std::string first = Record(s);
      const std::string second = Record(s);
      if (first != second) throw std::runtime_error(std::string(s.Name) + ": runs differ");
      std::ofstream out(folder + "/" + std::string(s.Name) + ".hex", std::ios::binary);
      out << first;
      // A failed open, write or flush all leave the stream in a failed state, so this one test
      // covers them.
      if (!out.flush()) throw std::runtime_error("cannot write " + std::string(s.Name));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "golden-record: %s\n", e.what());
    return 1;
  }
  return 0;
}
