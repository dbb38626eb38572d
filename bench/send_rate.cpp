// vandrel-send-rate: how close vandrel-send comes to the bare sending speed of the host, and how
// exactly --rate keeps its pace. Prints figures; asserts nothing.
//
//   build/bench/vandrel-send-rate [--seconds S] [--rounds R] [--sender PATH] [--no-pin]
//                                 [--sleeping-receiver] [--no-rate-check] [--format v5|v9|ipfix]
//
// For 1 and 30 enabled flows it runs, in turns, R times each (default 3) for S seconds (default 2):
//   - vandrel-send --mode 3 (no wait) to a receiver on 127.0.0.1 that drains its socket, and
//   - a bare loop of sendto() calls with datagrams of the same size to the same receiver,
// and prints for every round, and for the best round of each kind, the packets per second of each
// (wall clock), the packets per second of processor time of the sending side (user and system;
// less disturbed by other work on the host), the datagrams per second that arrived, and the
// ratios vandrel-send / loop of both rates. The senders run on processor 0 and the receiver,
// spinning on a non-blocking socket, on processor 1 (--no-pin leaves the placement to the
// scheduler, with a receiver that sleeps until datagrams arrive; --sleeping-receiver keeps the
// placement but lets the receiver sleep).
// Then it runs vandrel-send --rate 10000 --seconds 10 and prints how far the packets sent are
// from 100,000.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "flows/simfile.h"
#include "flows/simflow.h"
#include "support/flowsetup.h"
#include "support/loopbackreceiver.h"
#include "support/tempdir.h"

namespace vandrel {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Pins the calling thread (and the processes it starts later) to one processor; false when the
// host does not have it.
bool PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

struct TRun {
  std::int64_t Sent = 0;
  double Seconds = 0;     // wall clock
  double CpuSeconds = 0;  // processor time of the sending side, user and system
  double Received = 0;    // datagrams per second that reached the receiver
  double Rate() const { return Seconds > 0 ? static_cast<double>(Sent) / Seconds : 0; }
  double CpuRate() const { return CpuSeconds > 0 ? static_cast<double>(Sent) / CpuSeconds : 0; }
};

double ChildrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

fs::path WriteSetup(const fs::path& folder, int flowCount, std::uint16_t port) {
  TSimFlowList flows;
  testing::FillFlows(flows, flowCount);
  const fs::path file = folder / ("flows-" + std::to_string(flowCount) + ".vdx");
  WriteSimulationFile(file.string(), testing::LoopbackSettings(port), flows);
  return file;
}

// Runs vandrel-send and answers the packets its last statistics line reports.
TRun RunSender(const std::string& sender, const std::string& arguments, double seconds) {
  const std::string command = "'" + sender + "' " + arguments;
  const double cpuBefore = ChildrenCpuSeconds();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  char line[512];
  std::string last;
  while (std::fgets(line, sizeof line, pipe) != nullptr) last = line;
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("vandrel-send failed: " + command);
  const double cpu = ChildrenCpuSeconds() - cpuBefore;
  long long sent = 0;
  if (std::sscanf(last.c_str(), "%*d packets/second, %*d flows/second, %lld packets send", &sent) !=
      1) {
    throw std::runtime_error("unexpected output of vandrel-send: " + last);
  }
  TRun run;
  run.Sent = sent;
  run.Seconds = seconds;
  run.CpuSeconds = cpu;
  return run;
}

// The bare loop: datagrams of the given size, sent as fast as sendto() takes them.
TRun RunBareLoop(std::uint16_t port, std::size_t size, double seconds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  std::vector<std::uint8_t> datagram(size, 0);
  const sockaddr_in to = Loopback(port);
  const double cpuBefore = ThreadCpuSeconds();
  const auto start = Clock::now();
  const auto until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  TRun run;
  auto now = start;
  while (now < until) {
    for (int i = 0; i < 64; ++i) {
      if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) == static_cast<ssize_t>(datagram.size())) {
        ++run.Sent;
      }
    }
    now = Clock::now();
  }
  run.Seconds = std::chrono::duration<double>(now - start).count();
  run.CpuSeconds = ThreadCpuSeconds() - cpuBefore;
  ::close(fd);
  return run;
}

void PrintUsage() {
  std::printf(
      "usage: vandrel-send-rate [--seconds S] [--rounds R] [--sender PATH] [--no-pin]\n"
      "                         [--sleeping-receiver] [--no-rate-check] [--format v5|v9|ipfix]\n"
      "  Compares vandrel-send --mode 3 with a bare sendto() loop on loopback for 1 and 30 flows\n"
      "  (R rounds of S seconds each, default 3 of 2), then checks --rate 10000 over 10 s.\n");
}

int Main(int argc, char** argv) {
  double seconds = 2;
  int rounds = 3;
  std::string sender = VANDREL_SEND_PATH;
  bool rateCheck = true;
  bool pin = true;
  bool sleepingReceiver = false;
  std::string format = "v5";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--format" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "v5" || std::string(argv[i + 1]) == "v9" ||
                std::string(argv[i + 1]) == "ipfix")) {
      format = argv[++i];
    } else if (arg == "--sender" && i + 1 < argc) {
      sender = argv[++i];
    } else if (arg == "--sleeping-receiver") {
      sleepingReceiver = true;
    } else if (arg == "--no-pin") {
      pin = false;
    } else if (arg == "--no-rate-check") {
      rateCheck = false;
    } else {
      PrintUsage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  if (!(seconds > 0) || rounds < 1) {
    PrintUsage();
    return 2;
  }

  const testing::TTempDir temp("vandrel-send-rate-");
  const fs::path& folder = temp.Path();
  // Senders on processor 0, the receiver on processor 1: both kinds of run get the same places,
  // whatever the scheduler would have chosen from run to run.
  const bool pinned = pin && std::thread::hardware_concurrency() >= 2 && PinToCpu(0);
  // Spinning takes a processor of its own: only with the receiver pinned apart.
  const bool spin = pinned && !sleepingReceiver;
  // A receiver that drains its socket on a thread of its own, so that sends find room and
  // succeed. A spinning one never sleeps, so no send has to wake it: each sender pays only for its
  // own work, however its pace compares with the receiver's. A sleeping one makes a slower sender
  // pay a wake-up for more of its packets.
  testing::TLoopbackReceiver receiver;
  receiver.SetReceiveBuffer(8 << 20);
  testing::TDrainOptions draining;
  draining.CountOnly = true;
  draining.Spin = spin;
  if (pinned) draining.OnStart = [] { PinToCpu(1); };
  receiver.StartDraining(std::move(draining));
  std::printf("loopback, receiver on 127.0.0.1:%u (%s), %.1f s per run, %s\n", receiver.Port(),
              spin ? "spinning" : "sleeping", seconds,
              pinned ? "senders on cpu 0, receiver on cpu 1" : "not pinned");
  std::printf("%-12s %5s %6s  %12s %12s %12s  %12s %12s %12s  %6s %6s\n", "", "flows", "bytes",
              "tool pkt/s", "pkt/cpu-s", "received/s", "loop pkt/s", "pkt/cpu-s", "received/s",
              "ratio", "cpu");
  std::fflush(stdout);
  const auto print = [](const char* label, int flowCount, std::size_t size, const TRun& tool,
                        const TRun& bare) {
    std::printf("%-12s %5d %6zu  %12.0f %12.0f %12.0f  %12.0f %12.0f %12.0f  %6.3f %6.3f\n", label,
                flowCount, size, tool.Rate(), tool.CpuRate(), tool.Received, bare.Rate(),
                bare.CpuRate(), bare.Received, tool.Rate() / bare.Rate(),
                tool.CpuRate() / bare.CpuRate());
    std::fflush(stdout);
  };

  char secondsText[32];
  std::snprintf(secondsText, sizeof secondsText, "%g", seconds);
  // v9 and IPFIX send a pass in one datagram too, so that the bare loop's datagrams have the
  // size of the sender's (the templates, in one datagram of 20, are left out of it).
  const std::string formatOptions =
      format == "v5" ? std::string() : "--format " + format + " --max-datagram 65507 ";
  std::printf("format %s\n", format.c_str());
  for (const int flowCount : {1, 30}) {
    const fs::path file = WriteSetup(folder, flowCount, receiver.Port());
    const std::size_t records = static_cast<std::size_t>(flowCount);
    const std::size_t size = format == "v5"   ? 24 + 48 * records
                             : format == "v9" ? 20 + (4 + 47 * records + 3) / 4 * 4
                                              : 16 + 4 + 71 * records;
    // The two kinds of run take turns, and each keeps its best round, so that a burst of other
    // work on the host weighs on neither side alone.
    TRun bestTool, bestBare;  // by wall-clock rate
    double bestToolCpu = 0, bestBareCpu = 0;
    for (int round = 0; round < rounds; ++round) {
      receiver.TakeCount();
      TRun tool = RunSender(
          sender,
          formatOptions + "--mode 3 --seconds " + std::string(secondsText) + " '" + file.string() +
              "'",
          seconds);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the receiver catches up
      tool.Received = static_cast<double>(receiver.TakeCount()) / tool.Seconds;

      TRun bare = RunBareLoop(receiver.Port(), size, seconds);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      bare.Received = static_cast<double>(receiver.TakeCount()) / bare.Seconds;

      const std::string label = "round " + std::to_string(round + 1);
      print(label.c_str(), flowCount, size, tool, bare);
      if (tool.Rate() > bestTool.Rate()) bestTool = tool;
      if (bare.Rate() > bestBare.Rate()) bestBare = bare;
      bestToolCpu = std::max(bestToolCpu, tool.CpuRate());
      bestBareCpu = std::max(bestBareCpu, bare.CpuRate());
    }
    // The best wall-clock rounds, with the best processor-time rates of all rounds.
    bestTool.CpuSeconds = static_cast<double>(bestTool.Sent) / bestToolCpu;
    bestBare.CpuSeconds = static_cast<double>(bestBare.Sent) / bestBareCpu;
    print("best", flowCount, size, bestTool, bestBare);
  }

  if (rateCheck) {
    const fs::path file = WriteSetup(folder, 1, receiver.Port());
    receiver.TakeCount();
    const TRun paced = RunSender(sender, "--rate 10000 --seconds 10 '" + file.string() + "'", 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t received = receiver.TakeCount();
    const double deviation = (static_cast<double>(paced.Sent) - 100000.0) / 1000.0;
    std::printf(
        "--rate 10000 --seconds 10: %lld packets sent (%lld received), %+.3f %% from "
        "100000: %s\n",
        static_cast<long long>(paced.Sent), static_cast<long long>(received), deviation,
        deviation >= -1.0 && deviation <= 1.0 ? "within 1 %" : "OUTSIDE 1 %");
  }
  return 0;
}

}  // namespace
}  // namespace vandrel

int main(int argc, char** argv) {
  try {
    return vandrel::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vandrel-send-rate: %s\n", e.what());
    return 1;
  }
}
