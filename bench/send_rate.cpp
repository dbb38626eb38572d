// vandrel-send-rate: how close vandrel-send comes to the bare sending speed of the host, what
// --rate costs, and how exactly it keeps its count. Prints figures; asserts nothing.
//
//   build/bench/vandrel-send-rate [--rounds R] [--seconds S] [--rate-seconds S] [--sender PATH]
//                                 [--baseline PATH] [--no-pin] [--sleeping-receiver] [--each-round]
//                                 [--metrics-cost] [--only TEXT]... [--write-setups DIR]
//
// Every round runs each of these once, in the same order, and the figures printed are the
// medians over the R rounds (default 5; about five minutes in all), so that a burst of other work
// on the host weighs on one round of every kind rather than on one kind:
//   - a bare loop of sendto() calls, one of sendmmsg() calls of 32 datagrams, and the same on a
//     connected socket, with datagrams of the sizes of a v5 packet of 1 and of 30 flows, and
//     sendmmsg() with those of the v9 and IPFIX datagrams below (S seconds each, default 1.5);
//   - a bare loop of sendmsg() calls on a connected socket that hand over up to 64 datagrams as
//     one message the system cuts up (UDP_SEGMENT), at the datagram size of every vandrel-send
//     row below: the cheapest path through the kernel, against which each row's ratio is printed;
//   - vandrel-send --mode 3 (no wait) for examples/many-flows.vdx (v5, 30 flows of every size
//     pattern) and for 1 and 30 flows in v5, v9, IPFIX and sFlow (v9, IPFIX and
//     sFlow send a pass in one datagram, --max-datagram 65507, so that the sizes compare; S
//     seconds each), and sendmmsg() with datagrams of the sizes of the sFlow ones; and IPFIX and
//     sFlow for 30 flows at the same datagram size (--max-datagram of the v5 size of 30 flows);
//   - vandrel-send --output pcap:FILE on virtual time: the 30-flow IPFIX datagrams of the no-wait
//     row (300,000 of them, with no wait), set against the live no-wait IPFIX row, and a --rate
//     10000 --seconds 60 run (600,000 frames): how fast virtual time writes them;
//   - vandrel-send --rate 10000 and --rate 100000 (1 flow, v5) for --rate-seconds (default 10),
//     and --rate 10000 --burst 32 where vandrel-send has --burst: the processor time per million
//     packets, and how far the packets sent and received are from rate x seconds.
// sFlow's packets per CPU-second are then set against IPFIX's for the same flows (a pass in one
// datagram each) and at the same datagram size.
// Then, in R rounds of their own, vandrel-send --threads 1 and --threads 2 (1 and 30 flows in v5,
// 1,000 flows in v9 datagrams of at most 1,400 bytes; no wait, two exporters either way) and --rate 1000000 --threads 2 (1 flow, for
// --rate-seconds) when its --help offers --threads (skipped with a note otherwise): the ratio of
// their packets per second, and for the paced run its processor time and count as above.
// Each is a child process (the bare loops a forked copy of this one), so that the processor time
// of the sending side is the child's user and system time as wait4() reports it; the paced rows
// also print it by the kernel's task clock (perf's task-clock, counted for the child and its
// threads where perf events are allowed), as the two part on a sender that sleeps a thousand
// times a second. They send to a
// receiver on 127.0.0.1 that drains its socket on a thread of its own and counts.
// By default the senders run on processor 0 and the receiver, spinning on a non-blocking socket,
// on processor 1; --no-pin leaves all placement to the scheduler, with a receiver that sleeps
// until datagrams arrive; --sleeping-receiver keeps the placement but lets the receiver sleep.
// The --threads runs need both processors: they are left to the scheduler and send to a second
// receiver that sleeps until datagrams arrive (the first one is closed by then).
// --metrics-cost runs only vandrel-send --mode 3 (30 flows, v5) in three kinds, interleaved round
// by round: without --metrics, with --metrics on 127.0.0.1 and nobody scraping, and with a
// scrape of /metrics every 100 ms (cpp-httplib's client on a thread of this process); it prints
// the medians and what the endpoint and the scrapes cost the no-wait sender.
// --only TEXT (repeatable) keeps the vandrel-send rows whose label holds TEXT, with the bare
// loops they are set against: a shorter run for one question.
// --write-setups DIR writes the setups of 1, 30 and 1,000 flows the rows send (to port 9 of
// 127.0.0.1; vandrel-send's --port overrides it) into DIR and ends: for perf and callgrind by hand.
// --each-round prints every round's figures as well. --baseline PATH runs every vandrel-send row a
// second time with another vandrel-send (an older build), right after the first in each round,
// and prints the ratios of the two: a comparison side by side under the same load.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sched.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/flowrecord.h"
#include "engine/sflowexport.h"
#include "engine/udpclient.h"
#include "flows/simfile.h"
#include "flows/simflow.h"
#include "support/flowsetup.h"
#include "support/loopbackreceiver.h"
#include "support/tempdir.h"

namespace vandrel {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t BatchSize = 32;
// The datagrams the bare UDP_SEGMENT loop hands over in one sendmsg(): as many as the system cuts
// out of one message (64), or fewer where that many would not fit into one UDP payload.
std::size_t SegmentsOf(std::size_t Size) {
  return std::max<std::size_t>(
      1, std::min(MaxSegmentsPerMessage, MaxUdpPayload / std::max<std::size_t>(Size, 1)));
}

// Pins the calling thread (and the processes it starts later) to one processor; false when the
// host does not have it.
bool PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

// Lets the calling process run on every processor (in a child, before it starts its work).
void Unpin() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned cpu = 0; cpu < count && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// One run of one kind.
struct TRun {
  std::int64_t Sent = 0;
  double Seconds = 0;     // wall clock of the sending
  double CpuSeconds = 0;  // the child's user and system time
  double TaskClockSeconds = -1;  // the same by the kernel's task clock; below 0: not counted
  std::int64_t Received = 0;
  double Rate() const { return Seconds > 0 ? static_cast<double>(Sent) / Seconds : 0; }
  double CpuRate() const { return CpuSeconds > 0 ? static_cast<double>(Sent) / CpuSeconds : 0; }
  double ReceivedRate() const { return Seconds > 0 ? static_cast<double>(Received) / Seconds : 0; }
};

// A child process: its standard output read to the end, its resources from wait4(), and the
// time its threads ran by the kernel's task clock (perf's task-clock; below 0 where the system
// does not let this process count it).
struct TChild {
  std::string Output;
  int Status = 0;
  double CpuSeconds = 0;
  double TaskClockSeconds = -1;
};

// The task clock of process Pid and of the threads and processes it starts from now on; -1
// where perf events are not allowed.
int OpenTaskClock(pid_t Pid) {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_SOFTWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_SW_TASK_CLOCK;
  attr.inherit = 1;
  attr.exclude_hv = 1;
  return static_cast<int>(::syscall(SYS_perf_event_open, &attr, Pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// Forks; the child runs Body with its standard output on a pipe (and on every processor when
// Unpinned) and exits with what Body answers.
TChild RunChild(const std::function<int()>& Body, bool Unpinned) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The child waits for the counting of its task clock to be set up before it begins.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(go[1]);
    char ready = 0;
    while (::read(go[0], &ready, 1) < 0 && errno == EINTR) {
    }
    if (Unpinned) Unpin();
    const int code = Body();
    std::fflush(stdout);
    ::_exit(code);
  }
  ::close(out[1]);
  ::close(go[0]);
  const int taskClock = OpenTaskClock(pid);
  ::close(go[1]);
  TChild child;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got > 0) {
      child.Output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  rusage usage{};
  while (::wait4(pid, &child.Status, 0, &usage) < 0 && errno == EINTR) {
  }
  child.CpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  if (taskClock >= 0) {
    std::uint64_t nanoseconds = 0;
    if (::read(taskClock, &nanoseconds, sizeof nanoseconds) == sizeof nanoseconds) {
      child.TaskClockSeconds = static_cast<double>(nanoseconds) * 1e-9;
    }
    ::close(taskClock);
  }
  return child;
}

// Program with Arguments as a child process (RunChild).
TChild RunProgram(const std::string& Program, const std::vector<std::string>& Arguments,
                  bool Unpinned) {
  return RunChild(
      [&] {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(Program.c_str()));
        for (const std::string& a : Arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(Program.c_str(), argv.data());
        std::fprintf(stderr, "cannot run %s: %s\n", Program.c_str(), std::strerror(errno));
        return 127;
      },
      Unpinned);
}

// vandrel-send with Arguments; the packets from its last statistics line.
TRun RunSender(const std::string& Sender, const std::vector<std::string>& Arguments,
               double RunSeconds, bool Unpinned = false) {
  const auto start = Clock::now();
  const TChild child = RunProgram(Sender, Arguments, Unpinned);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(child.Status) || WEXITSTATUS(child.Status) != 0) {
    std::string command = Sender;
    for (const std::string& a : Arguments) command += " " + a;
    throw std::runtime_error("vandrel-send failed: " + command);
  }
  const std::size_t end = child.Output.find_last_not_of('\n');
  const std::size_t begin =
      end == std::string::npos ? std::string::npos : child.Output.rfind('\n', end);
  const std::string last = end == std::string::npos
                               ? std::string()
                               : child.Output.substr(begin == std::string::npos ? 0 : begin + 1);
  long long sent = 0;
  if (std::sscanf(last.c_str(), "%*d packets/second, %*d flows/second, %lld packets send", &sent) !=
      1) {
    throw std::runtime_error("unexpected output of vandrel-send: " + last);
  }
  TRun run;
  run.Sent = sent;
  // The nominal length: the child's own start and end are not part of the sending.
  run.Seconds = std::min(RunSeconds, wall);
  run.CpuSeconds = child.CpuSeconds;
  run.TaskClockSeconds = child.TaskClockSeconds;
  return run;
}

// Calls Round (which answers the datagrams it sent) until RunSeconds have passed, then prints
// "SENT SECONDS" for BareLoopRun: the body of a bare loop's child.
template <typename F>
int PrintTimedLoop(double RunSeconds, F Round) {
  const auto start = Clock::now();
  const auto until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(RunSeconds));
  long long sent = 0;
  auto now = start;
  while (now < until) {
    sent += Round();
    now = Clock::now();
  }
  std::printf("%lld %.9f\n", sent, std::chrono::duration<double>(now - start).count());
  return 0;
}

// Makes Header a message that the system cuts into datagrams of Segment bytes (UDP_SEGMENT),
// with Control as its control data.
struct TSegmentControl {
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> Bytes{};
};
void SetSegmentSize(msghdr& Header, TSegmentControl& Control, std::size_t Segment) {
  Header.msg_control = Control.Bytes.data();
  Header.msg_controllen = Control.Bytes.size();
  cmsghdr* header = CMSG_FIRSTHDR(&Header);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto segment = static_cast<std::uint16_t>(Segment);
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
}

// What a bare loop's child printed ("SENT SECONDS") and used; Failure when it failed.
TRun BareLoopRun(const TChild& Child, const char* Failure) {
  TRun run;
  long long sent = 0;
  if (!WIFEXITED(Child.Status) || WEXITSTATUS(Child.Status) != 0 ||
      std::sscanf(Child.Output.c_str(), "%lld %lf", &sent, &run.Seconds) != 2) {
    throw std::runtime_error(Failure);
  }
  run.Sent = sent;
  run.CpuSeconds = Child.CpuSeconds;
  run.TaskClockSeconds = Child.TaskClockSeconds;
  return run;
}

// The kinds of bare loop.
enum class TLoop { SendTo, SendMmsg, SendMmsgConnected, Segment };

// The bare loops in a forked child: datagrams of Size bytes, sent as fast as the system takes
// them, one sendto() each or BatchSize per sendmmsg(), addressed or on a connected socket; or,
// on a connected socket, SegmentsOf(Size) of them per sendmsg() as one message that the system
// cuts into datagrams (UDP_SEGMENT): the cheapest way the kernel offers, with no work beside it.
TRun RunBareLoop(std::uint16_t Port, std::size_t Size, double RunSeconds, TLoop Loop) {
  const std::size_t segments = Loop == TLoop::Segment ? SegmentsOf(Size) : 1;
  const std::vector<std::uint8_t> datagram(Size * segments, 0);
  const TChild child = RunChild(
      [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 1;
        sockaddr_in to = Loopback(Port);
        const bool connected = Loop == TLoop::SendMmsgConnected || Loop == TLoop::Segment;
        if (connected && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
          return 1;
        }
        const bool batched = Loop != TLoop::SendTo;
        std::array<iovec, BatchSize> parts{};
        std::array<mmsghdr, BatchSize> messages{};
        for (std::size_t i = 0; i < BatchSize; ++i) {
          parts[i].iov_base = const_cast<std::uint8_t*>(datagram.data());
          parts[i].iov_len = datagram.size();
          messages[i].msg_hdr.msg_name = connected ? nullptr : &to;
          messages[i].msg_hdr.msg_namelen = connected ? 0 : sizeof to;
          messages[i].msg_hdr.msg_iov = &parts[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        iovec whole{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
        TSegmentControl control;
        msghdr segmented{};
        segmented.msg_iov = &whole;
        segmented.msg_iovlen = 1;
        if (segments > 1) SetSegmentSize(segmented, control, Size);
        return PrintTimedLoop(RunSeconds, [&] {
          long long sent = 0;
          if (Loop == TLoop::Segment) {
            for (int i = 0; i < 2; ++i) {
              if (::sendmsg(fd, &segmented, 0) == static_cast<ssize_t>(datagram.size())) {
                sent += static_cast<long long>(segments);
              }
            }
          } else if (batched) {
            for (int i = 0; i < 2; ++i) {
              const int n = ::sendmmsg(fd, messages.data(), BatchSize, 0);
              if (n > 0) sent += n;
            }
          } else {
            for (int i = 0; i < 64; ++i) {
              if (::sendto(fd, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(datagram.size())) {
                ++sent;
              }
            }
          }
          return sent;
        });
      },
      false);
  return BareLoopRun(child, "the bare loop failed");
}

// The sizes of the first Count datagrams vandrel-send sends with Arguments, as a receiver of
// its own on 127.0.0.1 gets them (--port sends them there); empty when it fails.
std::vector<std::size_t> SentSizes(const std::string& Sender, std::vector<std::string> Arguments,
                                   std::size_t Count) {
  testing::TLoopbackReceiver receiver;
  receiver.SetReceiveBuffer(8 << 20);
  Arguments.insert(Arguments.begin(), {"--packets", std::to_string(Count), "--port",
                                       std::to_string(receiver.Port())});
  const TChild child = RunProgram(Sender, Arguments, false);
  std::vector<std::size_t> sizes;
  if (!WIFEXITED(child.Status) || WEXITSTATUS(child.Status) != 0) return sizes;
  while (sizes.size() < Count) {
    const auto datagram = receiver.Receive(1000);
    if (!datagram) break;
    sizes.push_back(datagram->Bytes.size());
  }
  return sizes;
}

// A message of the bare loop of a row's datagrams: the size of its first datagram, and the
// datagrams and bytes the system cuts from it.
struct TSegmentMessage {
  std::size_t Segment = 0;
  TSegmentRun Run;
};
// The messages a stretch of datagrams of Sizes makes, cut as vandrel-send's UDP client cuts them
// (SegmentRun, engine/udpclient.h).
std::vector<TSegmentMessage> SegmentMessages(const std::vector<std::size_t>& Sizes) {
  std::vector<TSegmentMessage> messages;
  for (std::size_t i = 0; i < Sizes.size();) {
    const TSegmentRun run =
        SegmentRun(Sizes.size() - i, [&Sizes, i](std::size_t k) { return Sizes[i + k]; });
    messages.push_back({Sizes[i], run});
    i += run.Datagrams;
  }
  return messages;
}

// A bare loop of the datagrams of a vandrel-send row: Period (the sizes of the row's datagrams
// from one datagram that carries templates to the next), repeated to a stretch of at least 128
// datagrams, cut into messages as SegmentMessages says, and those sent with sendmmsg() over and
// over on a connected socket, with no work beside it.
TRun RunSameSizesLoop(std::uint16_t Port, const std::vector<std::size_t>& Period, double RunSeconds) {
  std::vector<std::size_t> stretch;
  while (stretch.size() < 2 * MaxSegmentsPerMessage) stretch.insert(stretch.end(), Period.begin(), Period.end());
  const std::vector<TSegmentMessage> messages = SegmentMessages(stretch);
  std::size_t largest = 0;
  for (const TSegmentMessage& m : messages) largest = std::max(largest, m.Run.Bytes);
  const std::vector<std::uint8_t> payload(largest, 0);
  const TChild child = RunChild(
      [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = Loopback(Port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
        std::vector<iovec> parts(messages.size());
        std::vector<TSegmentControl> controls(messages.size());
        std::vector<mmsghdr> headers(messages.size());
        long long perStretch = 0;
        for (std::size_t i = 0; i < messages.size(); ++i) {
          parts[i] = {const_cast<std::uint8_t*>(payload.data()), messages[i].Run.Bytes};
          headers[i] = mmsghdr{};
          headers[i].msg_hdr.msg_iov = &parts[i];
          headers[i].msg_hdr.msg_iovlen = 1;
          if (messages[i].Run.Datagrams > 1) {
            SetSegmentSize(headers[i].msg_hdr, controls[i], messages[i].Segment);
          }
          perStretch += static_cast<long long>(messages[i].Run.Datagrams);
        }
        return PrintTimedLoop(RunSeconds, [&] {
          // The whole stretch, or none of it counted.
          std::size_t done = 0;
          while (done < headers.size()) {
            const int n = ::sendmmsg(fd, headers.data() + done,
                                     static_cast<unsigned>(headers.size() - done), 0);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
          }
          return done == headers.size() ? perStretch : 0LL;
        });
      },
      false);
  return BareLoopRun(child, "the bare loop of the same datagrams failed");
}

// The sizes of a row's datagrams from the first that carries templates to the next (a v9 or
// IPFIX row: its first datagram carries them, and the next of that size comes a schedule later);
// empty when the sizes do not vary or no such period shows in Sizes.
std::vector<std::size_t> TemplatePeriod(const std::vector<std::size_t>& Sizes) {
  if (Sizes.size() < 3) return {};
  for (std::size_t i = 1; i < Sizes.size(); ++i) {
    if (Sizes[i] == Sizes[0]) {
      if (i == 1) return {};
      return std::vector<std::size_t>(Sizes.begin(), Sizes.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return {};
}

fs::path WriteSetup(const fs::path& Folder, int FlowCount, std::uint16_t Port) {
  TSimFlowList flows;
  testing::FillFlows(flows, FlowCount);
  const fs::path file = Folder / ("flows-" + std::to_string(FlowCount) + ".vdx");
  WriteSimulationFile(file.string(), testing::LoopbackSettings(Port), flows);
  return file;
}

// An sFlow pass's datagram after the first (which also carries counter samples): the header with
// an IPv4 agent and a flow sample for each record, the setup's flows taken in turn (FillFlows).
std::size_t SflowDatagramSize(std::size_t Records) {
  constexpr std::uint8_t UdpProtocol = 17;
  std::size_t size = SflowDatagramHeaderSize(false);
  for (std::size_t i = 0; i < Records; ++i) {
    const std::string_view flow = testing::FlowTemplates[i % std::size(testing::FlowTemplates)];
    const std::uint8_t protocol = flow.find(",TCP,") != std::string_view::npos   ? TcpProtocol
                                  : flow.find(",UDP,") != std::string_view::npos ? UdpProtocol
                                                                                 : IcmpProtocol;
    size += SflowFlowSampleSize(SampledHeaderSize(protocol, false));
  }
  return size;
}

std::size_t DatagramSize(const std::string& Format, std::size_t Records) {
  if (Format == "v5") return 24 + 48 * Records;
  if (Format == "sflow") return SflowDatagramSize(Records);
  if (Format == "v9") return 20 + (4 + 47 * Records + 3) / 4 * 4;
  return 16 + 4 + 71 * Records;
}

// A port of 127.0.0.1 that no socket holds now.
std::uint16_t FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free TCP port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Scrapes http://127.0.0.1:Port/metrics every 100 ms on a thread of its own until destroyed,
// counting the answers.
class TScraper {
 public:
  explicit TScraper(std::uint16_t Port)
      : FThread([this, Port] {
          httplib::Client client("127.0.0.1", Port);
          client.set_connection_timeout(1);
          auto next = Clock::now();
          while (!FStop) {
            if (const auto answer = client.Get("/metrics"); answer && answer->status == 200) {
              ++Scrapes;
            }
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~TScraper() {
    FStop = true;
    FThread.join();
  }
  std::atomic<int> Scrapes{0};

 private:
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// The flows of the --threads rows.
constexpr int ThreadFlows[] = {1, 30, 1000};

std::string ThreadsLabel(int Threads, int Flows) {
  return "--threads " + std::to_string(Threads) + " " + std::to_string(Flows) + " flow" +
         (Flows == 1 ? "" : "s");
}

constexpr const char* SegmentLabel = "bare UDP_SEGMENT";

// The datagrams of the --threads rows: v5 for 1 and 30 flows; NetFlow v9 in datagrams of at most
// 1,400 bytes (29 records) for 1,000 flows, which v5 would send as one datagram of 48,024 bytes
// that collectors drop.
std::size_t ThreadsDatagramSize(int Flows) {
  return Flows > 30 ? DatagramSize("v9", 29) : DatagramSize("v5", static_cast<std::size_t>(Flows));
}

double Median(std::vector<double> Values) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const std::size_t n = Values.size();
  return n % 2 == 1 ? Values[n / 2] : (Values[n / 2 - 1] + Values[n / 2]) / 2;
}

// One line of the table: how to run it, and its runs so far.
struct TRow {
  std::string Label;
  std::size_t Bytes = 0;
  double Expected = 0;      // paced rows: rate x seconds; 0 for the others
  std::string CompareWith;  // the bare sendto() row of the nearest size, for the ratio
  std::function<TRun()> Run;
  bool ThreadsPhase = false;  // run after the others, with a sleeping receiver
  std::vector<TRun> Runs{};
  std::string BaselineOf{};  // a baseline row: the label of the row it is compared with
  std::function<TRun(const std::string&)> RunSenderWith{};  // vandrel-send rows: Run with a binary
  std::vector<std::string> Arguments{};  // a v9 or IPFIX row's: for the loop of its datagrams
  std::string SameAs{};  // a bare loop of the datagrams of a row: that row's label

  double MedianOf(const std::function<double(const TRun&)>& Figure) const {
    std::vector<double> values;
    for (const TRun& r : Runs) values.push_back(Figure(r));
    return Median(values);
  }
};

void PrintUsage() {
  std::printf(
      "usage: vandrel-send-rate [--rounds R] [--seconds S] [--rate-seconds S] [--sender PATH]\n"
      "                         [--baseline PATH] [--no-pin] [--sleeping-receiver] [--each-round]\n"
      "                         [--metrics-cost] [--only TEXT]...\n"
      "  In each of R rounds (default 5) runs for S seconds (default 1.5) each: bare sendto() and\n"
      "  sendmmsg(32) loops (the latter also connected), bare UDP_SEGMENT loops (64 datagrams a\n"
      "  sendmsg()) at every datagram size below, vandrel-send with no wait for 1 and 30\n"
      "  flows in v5, v9, IPFIX and sFlow (set against IPFIX),\n"
      "  vandrel-send --rate 10000 and 100000 (for --rate-seconds, default 10; 10000 also with\n"
      "  --burst 32), and then, in rounds\n"
      "  of their own with a sleeping receiver, --threads 1 and 2 (1, 30 and 1,000 flows) and\n"
      "  --rate 1000000 --threads 2 where vandrel-send has it;\n"
      "  prints the medians: packets per second (wall clock and of the sender's processor time),\n"
      "  and for --rate the processor time per million packets and the count's error.\n"
      "  --metrics-cost: only no wait v5 30 flows, without --metrics, with it, and scraped every\n"
      "  100 ms, interleaved; prints what the endpoint and the scrapes cost.\n"
      "  --write-setups DIR: writes the setups of 1, 30 and 1,000 flows into DIR and ends.\n"
      "  --only TEXT: only the vandrel-send rows whose label holds TEXT (and their bare loops).\n");
}

std::string Number(double Value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", Value);
  return text;
}

// Puts after every vandrel-send row a twin that runs Baseline with the same arguments.
void AddBaselineRows(std::vector<TRow>& Rows, const std::string& Baseline) {
  std::vector<TRow> with;
  for (const TRow& row : Rows) {
    with.push_back(row);
    if (!row.RunSenderWith) continue;
    TRow twin = row;
    twin.Label = "base " + row.Label;
    twin.BaselineOf = row.Label;
    twin.CompareWith.clear();
    twin.Run = [run = row.RunSenderWith, Baseline] { return run(Baseline); };
    with.push_back(std::move(twin));
  }
  Rows = std::move(with);
}

// new / baseline for each pair of rows: packets per CPU-second (no-wait rows) and CPU-seconds per
// million packets (rate rows, where the count is fixed).
void PrintBaselineRatios(const std::vector<TRow>& Rows, const std::string& Baseline) {
  std::printf("\nagainst the baseline %s (medians; above 1 is better for the new one)\n",
              Baseline.c_str());
  std::printf("%-28s %14s %14s %10s\n", "", "new", "baseline", "new/base");
  for (const TRow& base : Rows) {
    if (base.BaselineOf.empty()) continue;
    const TRow* row = nullptr;
    for (const TRow& r : Rows) {
      if (r.Label == base.BaselineOf && r.BaselineOf.empty()) row = &r;
    }
    if (row == nullptr) continue;
    if (row->Expected > 0) {
      const auto perMillion = [](const TRun& r) {
        return r.Sent > 0 ? r.CpuSeconds / static_cast<double>(r.Sent) * 1e6 : 0;
      };
      const double mine = row->MedianOf(perMillion), theirs = base.MedianOf(perMillion);
      std::printf("%-28s %11.3f cs %11.3f cs %10.3f  (cpu-s per Mpkt)\n", row->Label.c_str(),
                  mine, theirs, mine > 0 ? theirs / mine : 0);
    } else {
      const auto cpuRate = [](const TRun& r) { return r.CpuRate(); };
      const double mine = row->MedianOf(cpuRate), theirs = base.MedianOf(cpuRate);
      std::printf("%-28s %14.0f %14.0f %10.3f  (pkt/cpu-s)\n", row->Label.c_str(), mine, theirs,
                  theirs > 0 ? mine / theirs : 0);
    }
  }
}

// --metrics-cost: the three kinds of no-wait run, interleaved for Rounds rounds, and their
// medians set against the run without an endpoint.
int MetricsCost(const std::string& Sender, const fs::path& Setup, double RunSeconds, int Rounds,
                bool EachRound) {
  const std::string secondsText = Number(RunSeconds);
  const std::vector<std::string> plain = {"--mode", "3", "--seconds", secondsText, Setup.string()};
  const auto withMetrics = [&](std::uint16_t Port) {
    std::vector<std::string> arguments = plain;
    arguments.insert(arguments.begin(), {"--metrics", "127.0.0.1:" + std::to_string(Port)});
    return arguments;
  };
  int scrapes = 0;
  std::vector<TRow> rows;
  rows.push_back({"no wait v5 30 flows", DatagramSize("v5", 30), 0, std::string(),
                  [&] { return RunSender(Sender, plain, RunSeconds); }});
  rows.push_back({"  --metrics, no scrape", DatagramSize("v5", 30), 0, std::string(),
                  [&] { return RunSender(Sender, withMetrics(FreeTcpPort()), RunSeconds); }});
  rows.push_back({"  --metrics, scrape 100 ms", DatagramSize("v5", 30), 0, std::string(), [&] {
                    const std::uint16_t port = FreeTcpPort();
                    const TScraper scraper(port);
                    TRun run = RunSender(Sender, withMetrics(port), RunSeconds);
                    scrapes += scraper.Scrapes;
                    return run;
                  }});
  std::printf("metrics cost: %d rounds of %s s per run, sender %s\n", Rounds, secondsText.c_str(),
              Sender.c_str());
  for (int round = 0; round < Rounds; ++round) {
    for (TRow& row : rows) {
      row.Runs.push_back(row.Run());
      if (EachRound) {
        std::printf("round %d  %-28s %12.0f pkt/s %12.0f pkt/cpu-s\n", round + 1,
                    row.Label.c_str(), row.Runs.back().Rate(), row.Runs.back().CpuRate());
        std::fflush(stdout);
      }
    }
  }
  const auto rate = [](const TRun& r) { return r.Rate(); };
  const auto cpuRate = [](const TRun& r) { return r.CpuRate(); };
  const double baseRate = rows[0].MedianOf(rate), baseCpu = rows[0].MedianOf(cpuRate);
  std::printf("\nmedians of %d rounds\n%-28s %12s %12s  %10s %10s\n", Rounds, "", "pkt/s",
              "pkt/cpu-s", "pkt/s cost", "cpu cost");
  for (const TRow& row : rows) {
    std::printf("%-28s %12.0f %12.0f  %+9.2f%% %+9.2f%%\n", row.Label.c_str(), row.MedianOf(rate),
                row.MedianOf(cpuRate), (1 - row.MedianOf(rate) / baseRate) * 100,
                (1 - row.MedianOf(cpuRate) / baseCpu) * 100);
  }
  std::printf("(%d scrapes answered in all; cost: how much lower than without --metrics)\n",
              scrapes);
  return 0;
}

int Main(int argc, char** argv) {
  double seconds = 1.5;
  double rateSeconds = 10;
  int rounds = 5;
  std::string sender = VANDREL_SEND_PATH;
  std::string baseline;
  bool pin = true;
  bool sleepingReceiver = false;
  bool eachRound = false;
  bool metricsCost = false;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--rate-seconds" && i + 1 < argc) {
      rateSeconds = std::atof(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--sender" && i + 1 < argc) {
      sender = argv[++i];
    } else if (arg == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (arg == "--sleeping-receiver") {
      sleepingReceiver = true;
    } else if (arg == "--no-pin") {
      pin = false;
    } else if (arg == "--each-round") {
      eachRound = true;
    } else if (arg == "--metrics-cost") {
      metricsCost = true;
    } else if (arg == "--write-setups" && i + 1 < argc) {
      const fs::path folder = argv[++i];
      fs::create_directories(folder);
      for (const int flows : {1, 30, 1000}) std::printf("%s\n", WriteSetup(folder, flows, 9).c_str());
      return 0;
    } else if (arg == "--only" && i + 1 < argc) {
      only.emplace_back(argv[++i]);
    } else {
      PrintUsage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  if (!(seconds > 0) || !(rateSeconds > 0) || rounds < 1) {
    PrintUsage();
    return 2;
  }

  // Whether this vandrel-send has --threads: its help names it.
  bool hasThreads = false;
  bool hasBurst = false;
  {
    const TChild help = RunChild(
        [&] {
          ::execl(sender.c_str(), sender.c_str(), "--help", static_cast<char*>(nullptr));
          return 127;
        },
        false);
    if (!WIFEXITED(help.Status) || WEXITSTATUS(help.Status) != 0) {
      throw std::runtime_error("cannot run " + sender + " --help");
    }
    hasThreads = help.Output.find("--threads") != std::string::npos;
    hasBurst = help.Output.find("--burst") != std::string::npos;
  }

  const testing::TTempDir temp("vandrel-send-rate-");
  const fs::path& folder = temp.Path();
  // Senders on processor 0, the receiver on processor 1: every kind of run gets the same places,
  // whatever the scheduler would have chosen from run to run.
  const bool pinned = pin && std::thread::hardware_concurrency() >= 2 && PinToCpu(0);
  // Spinning takes a processor of its own: only with the receiver pinned apart.
  const bool spin = pinned && !sleepingReceiver;
  auto receiver = std::make_unique<testing::TLoopbackReceiver>();
  receiver->SetReceiveBuffer(8 << 20);
  testing::TDrainOptions draining;
  draining.CountOnly = true;
  draining.Spin = spin;
  if (pinned) draining.OnStart = [] { PinToCpu(1); };
  receiver->StartDraining(std::move(draining));
  const std::uint16_t port = receiver->Port();
  const fs::path one = WriteSetup(folder, 1, port), thirty = WriteSetup(folder, 30, port);
  const std::string secondsText = Number(seconds);
  // Sender threads need both processors: their rounds come after the others, with a receiver
  // that sleeps until datagrams arrive, is left to the scheduler, and has a port of its own.
  testing::TLoopbackReceiver threadsReceiver;
  threadsReceiver.SetReceiveBuffer(8 << 20);
  testing::TDrainOptions sleeping;
  sleeping.CountOnly = true;
  threadsReceiver.StartDraining(std::move(sleeping));
  fs::create_directory(folder / "threads");
  std::map<int, fs::path> threadSetups;
  for (const int flows : ThreadFlows) {
    threadSetups[flows] = WriteSetup(folder / "threads", flows, threadsReceiver.Port());
  }

  const auto bareName = [](std::size_t records) {
    return "bare sendto()/" + std::to_string(DatagramSize("v5", records));
  };
  std::vector<TRow> rows;
  if (metricsCost) return MetricsCost(sender, thirty, seconds, rounds, eachRound);
  for (const TLoop loop : {TLoop::SendTo, TLoop::SendMmsg, TLoop::SendMmsgConnected}) {
    for (const std::size_t records : {std::size_t{1}, std::size_t{30}}) {
      const std::size_t bytes = DatagramSize("v5", records);
      rows.push_back({std::string(loop == TLoop::SendTo     ? "bare sendto()"
                                  : loop == TLoop::SendMmsg ? "bare sendmmsg(32)"
                                                            : "bare sendmmsg(32) connected"),
                      bytes, 0, bareName(records),
                      [=] { return RunBareLoop(port, bytes, seconds, loop); }});
    }
  }
  // The sizes of the v9, IPFIX and sFlow datagrams, for the comparison with sendmmsg() of the same size.
  for (const auto& [format, records] : {std::pair<const char*, std::size_t>{"v9", 30},
                                        {"ipfix", 1},
                                        {"ipfix", 30},
                                        {"sflow", 1},
                                        {"sflow", 30}}) {
    const std::size_t bytes = DatagramSize(format, records);
    rows.push_back({"bare sendmmsg(32)", bytes, 0, std::string(),
                    [=] { return RunBareLoop(port, bytes, seconds, TLoop::SendMmsg); }});
  }
  for (const std::string format : {"v5", "v9", "ipfix", "sflow"}) {
    for (const int flows : {1, 30}) {
      std::vector<std::string> arguments = {"--mode", "3", "--seconds", secondsText};
      if (format != "v5") {
        arguments.insert(arguments.end(), {"--format", format, "--max-datagram", "65507"});
      }
      arguments.push_back((flows == 1 ? one : thirty).string());
      rows.push_back(
          {"no wait " + format + " " + std::to_string(flows) + " flow" + (flows == 1 ? "" : "s"),
           DatagramSize(format, static_cast<std::size_t>(flows)), 0,
           bareName(static_cast<std::size_t>(flows)),
           [=] { return RunSender(sender, arguments, seconds); }});
      rows.back().RunSenderWith = [=](const std::string& binary) {
        return RunSender(binary, arguments, seconds);
      };
      if (format == "v9" || format == "ipfix") rows.back().Arguments = arguments;
    }
  }
  // The example of 30 flows of a service mix, whose sizes follow every pattern (Sinus among them),
  // sent to this receiver.
  {
    const std::vector<std::string> arguments = {
        "--mode", "3", "--seconds", secondsText, "--collector", "127.0.0.1", "--port",
        std::to_string(port), std::string(VANDREL_EXAMPLES_DIR) + "/many-flows.vdx"};
    rows.push_back({"no wait v5 many-flows.vdx", DatagramSize("v5", 30), 0, bareName(30),
                    [=] { return RunSender(sender, arguments, seconds); }});
    rows.back().RunSenderWith = [=](const std::string& binary) {
      return RunSender(binary, arguments, seconds);
    };
  }
  // IPFIX and sFlow at the same datagram size: 30 flows in datagrams of at most the v5 size of
  // 30 flows, as many as each format fits.
  for (const std::string format : {"ipfix", "sflow"}) {
    const std::size_t bytes = DatagramSize("v5", 30);
    const std::vector<std::string> arguments = {
        "--mode",         "3", "--seconds", secondsText, "--format", format,
        "--max-datagram", std::to_string(bytes), thirty.string()};
    rows.push_back({"no wait " + format + " 30 flows max", bytes, 0, bareName(30),
                    [=] { return RunSender(sender, arguments, seconds); }});
    rows.back().RunSenderWith = [=](const std::string& binary) {
      return RunSender(binary, arguments, seconds);
    };
  }
  // File outputs on virtual time: the 30-flow IPFIX datagrams of the no-wait row above written
  // into a pcap (a fixed count, as virtual time does not pass without waits), and a --rate 10000
  // --seconds 60 pcap (600,000 frames). The files are removed after each run.
  const fs::path pcapFile = folder / "run.pcap";
  const auto pcapRow = [&](const std::string& Label, std::vector<std::string> Arguments) {
    Arguments.insert(Arguments.end(), {"--format", "ipfix", "--max-datagram", "65507", "--output",
                                       "pcap:" + pcapFile.string(), thirty.string()});
    rows.push_back({Label, DatagramSize("ipfix", 30), 0, bareName(30), [=] {
                      // The nominal length is the run's own: it ends by its count.
                      TRun run = RunSender(sender, Arguments, 1e9);
                      fs::remove(pcapFile);
                      return run;
                    }});
  };
  pcapRow("pcap ipfix 30 flows", {"--mode", "3", "--packets", "300000"});
  pcapRow("pcap --rate 10000 60 s", {"--rate", "10000", "--seconds", "60"});
  for (const double rate : {10000.0, 100000.0}) {
    const std::vector<std::string> arguments = {"--rate", Number(rate), "--seconds",
                                                Number(rateSeconds), one.string()};
    rows.push_back({"--rate " + Number(rate), DatagramSize("v5", 1), rate * rateSeconds,
                    std::string(), [=] { return RunSender(sender, arguments, rateSeconds); }});
    rows.back().RunSenderWith = [=](const std::string& binary) {
      return RunSender(binary, arguments, rateSeconds);
    };
  }
  // The same 10,000 a second in bursts of a batch: a wake-up every 3.2 ms instead of every
  // millisecond (vandrel-send alone: a baseline without --burst has no such row).
  if (hasBurst) {
    const std::vector<std::string> arguments = {"--rate", "10000", "--burst", "32", "--seconds",
                                                Number(rateSeconds), one.string()};
    rows.push_back({"--rate 10000 --burst 32", DatagramSize("v5", 1), 10000 * rateSeconds,
                    std::string(), [=] { return RunSender(sender, arguments, rateSeconds); }});
  }
  if (hasThreads) {
    for (const int flows : ThreadFlows) {
      for (const int threads : {1, 2}) {
        // Two exporters either way, so that only the threads differ.
        std::vector<std::string> arguments = {
            "--mode",    "3", "--seconds", secondsText, "--exporters", "2",
            "--threads", std::to_string(threads)};
        if (flows > 30) arguments.insert(arguments.end(), {"--format", "v9"});
        arguments.push_back(threadSetups.at(flows).string());
        rows.push_back({ThreadsLabel(threads, flows), ThreadsDatagramSize(flows), 0,
                        bareName(static_cast<std::size_t>(std::min(flows, 30))),
                        [=] { return RunSender(sender, arguments, seconds, true); }, true});
        rows.back().RunSenderWith = [=](const std::string& binary) {
          return RunSender(binary, arguments, seconds, true);
        };
      }
    }
    // A paced run that needs both processors: two threads at 1,000,000 packets a second.
    const double rate = 1000000;
    const std::vector<std::string> arguments = {
        "--rate",    Number(rate), "--seconds", Number(rateSeconds), "--exporters", "2",
        "--threads", "2",          threadSetups.at(1).string()};
    rows.push_back({"--rate 1000000 --threads 2", DatagramSize("v5", 1), rate * rateSeconds,
                    std::string(), [=] { return RunSender(sender, arguments, rateSeconds, true); },
                    true});
    rows.back().RunSenderWith = [=](const std::string& binary) {
      return RunSender(binary, arguments, rateSeconds, true);
    };
  }
  // --only: the chosen vandrel-send rows and the bare sendto() and sendmmsg() rows they are
  // set against (the UDP_SEGMENT rows follow from the sizes left).
  if (!only.empty()) {
    const auto chosen = [&only](const TRow& Row) {
      return std::any_of(only.begin(), only.end(), [&Row](const std::string& Text) {
        return Row.Label.find(Text) != std::string::npos;
      });
    };
    std::vector<TRow> kept;
    for (const TRow& row : rows) {
      if (row.Label.rfind("bare", 0) == 0) {
        const std::string name = row.Label + "/" + std::to_string(row.Bytes);
        const bool needed = std::any_of(rows.begin(), rows.end(), [&](const TRow& r) {
          return r.Label.rfind("bare", 0) != 0 && chosen(r) &&
                 (r.CompareWith == name || (row.Label == "bare sendmmsg(32)" && r.Bytes == row.Bytes));
        });
        if (needed) kept.push_back(row);
      } else if (chosen(row)) {
        kept.push_back(row);
      }
    }
    rows = std::move(kept);
  }
  // The bare loop of the very datagrams of each v9 and IPFIX no-wait row, whose templates every
  // 20 datagrams come in a datagram of another size and so end a run: the cheapest path for that
  // traffic, set against the row below the main table.
  {
    std::vector<TRow> sameRows;
    for (const TRow& row : rows) {
      if (row.Arguments.empty()) continue;
      const std::vector<std::size_t> period =
          TemplatePeriod(SentSizes(sender, row.Arguments, 41));
      if (period.empty()) continue;
      TRow same{"bare same datagrams", row.Bytes, 0, std::string(),
                [=] { return RunSameSizesLoop(port, period, seconds); }};
      same.SameAs = row.Label;
      sameRows.push_back(std::move(same));
    }
    const auto firstSender = std::find_if(
        rows.begin(), rows.end(), [](const TRow& row) { return row.Label.rfind("bare", 0) != 0; });
    rows.insert(firstSender, sameRows.begin(), sameRows.end());
  }
  // The bare UDP_SEGMENT loop at the datagram size of every other row, run before them.
  {
    std::vector<std::size_t> sizes;
    for (const TRow& row : rows) {
      if (row.Label.rfind("bare", 0) != 0 &&
          std::find(sizes.begin(), sizes.end(), row.Bytes) == sizes.end()) {
        sizes.push_back(row.Bytes);
      }
    }
    std::sort(sizes.begin(), sizes.end());
    const auto firstSender = std::find_if(
        rows.begin(), rows.end(), [](const TRow& row) { return row.Label.rfind("bare", 0) != 0; });
    std::vector<TRow> segmentRows;
    for (const std::size_t bytes : sizes) {
      segmentRows.push_back({SegmentLabel, bytes, 0, std::string(),
                             [=] { return RunBareLoop(port, bytes, seconds, TLoop::Segment); }});
    }
    rows.insert(firstSender, segmentRows.begin(), segmentRows.end());
  }

  if (!baseline.empty()) AddBaselineRows(rows, baseline);

  std::printf(
      "loopback, receiver on 127.0.0.1:%u (%s), %s; %d rounds of %s s per run; "
      "sender %s\n",
      port, spin ? "spinning" : "sleeping",
      pinned ? "senders on cpu 0, receiver on cpu 1" : "not pinned", rounds, secondsText.c_str(),
      sender.c_str());
  double load[3] = {};
  if (::getloadavg(load, 3) == 3) {
    std::printf("load average before: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  std::fflush(stdout);
  for (int round = 0; round < (hasThreads ? 2 : 1) * rounds; ++round) {
    const bool threadsPhase = round >= rounds;
    // The spinning receiver would take a processor from the sender threads.
    if (threadsPhase) receiver.reset();
    testing::TLoopbackReceiver& counting = threadsPhase ? threadsReceiver : *receiver;
    for (TRow& row : rows) {
      if (row.ThreadsPhase != threadsPhase) continue;
      counting.TakeCount();
      TRun run = row.Run();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the receiver catches up
      run.Received = counting.TakeCount();
      row.Runs.push_back(run);
      if (eachRound) {
        std::printf("round %d  %-28s %6zu  %12.0f pkt/s %12.0f pkt/cpu-s %12.0f received/s\n",
                    round + 1, row.Label.c_str(), row.Bytes, run.Rate(), run.CpuRate(),
                    run.ReceivedRate());
        std::fflush(stdout);
      }
    }
    if (!eachRound) {
      std::fprintf(stderr, "round %d of %d done%s\n", round % rounds + 1, rounds,
                   threadsPhase ? " (threads)" : "");
    }
  }
  if (::getloadavg(load, 3) == 3) {
    std::printf("load average after:  %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }

  std::printf("\nmedians of %d rounds\n", rounds);
  std::printf("%-28s %6s  %12s %12s %12s  %10s %10s %10s\n", "", "bytes", "pkt/s", "pkt/cpu-s",
              "received/s", "cpu ratio", "/sendmmsg", "/segment");
  const auto findRow = [&rows](const std::string& name) -> const TRow* {
    for (const TRow& r : rows) {
      if (r.Label + "/" + std::to_string(r.Bytes) == name) return &r;
    }
    return nullptr;
  };
  const auto cpuRateOf = [](const TRow& row) {
    return row.MedianOf([](const TRun& r) { return r.CpuRate(); });
  };
  for (const TRow& row : rows) {
    if (row.Expected > 0) continue;
    const double cpuRate = cpuRateOf(row);
    char ratio[32] = "";
    if (const TRow* bare = findRow(row.CompareWith)) {
      std::snprintf(ratio, sizeof ratio, "%.3f", cpuRate / cpuRateOf(*bare));
    }
    // vandrel-send against the bare sendmmsg() loop of its datagrams' size.
    char batchRatio[32] = "";
    if (row.Label.rfind("bare", 0) != 0) {
      if (const TRow* bare = findRow("bare sendmmsg(32)/" + std::to_string(row.Bytes))) {
        std::snprintf(batchRatio, sizeof batchRatio, "%.3f", cpuRate / cpuRateOf(*bare));
      }
    }
    // and against the bare UDP_SEGMENT loop of that size.
    char segmentRatio[32] = "";
    if (row.Label.rfind("bare", 0) != 0) {
      if (const TRow* bare = findRow(std::string(SegmentLabel) + "/" + std::to_string(row.Bytes))) {
        std::snprintf(segmentRatio, sizeof segmentRatio, "%.3f", cpuRate / cpuRateOf(*bare));
      }
    }
    std::printf("%-28s %6zu  %12.0f %12.0f %12.0f  %10s %10s %10s\n", row.Label.c_str(), row.Bytes,
                row.MedianOf([](const TRun& r) { return r.Rate(); }), cpuRate,
                row.MedianOf([](const TRun& r) { return r.ReceivedRate(); }), ratio, batchRatio,
                segmentRatio);
  }
  std::printf(
      "(cpu ratio: packets per CPU-second against the bare sendto() loop of the v5 size;\n"
      " /sendmmsg: against the bare sendmmsg(32) loop of the same size; /segment: against the\n"
      " bare UDP_SEGMENT loop of the same size, up to 64 datagrams a sendmsg())\n");
  // The v9 and IPFIX rows against the bare loop of their own datagrams.
  bool sameHeading = false;
  for (const TRow& same : rows) {
    if (same.SameAs.empty()) continue;
    const TRow* row = findRow(same.SameAs + "/" + std::to_string(same.Bytes));
    const TRow* plain = findRow(std::string(SegmentLabel) + "/" + std::to_string(same.Bytes));
    if (row == nullptr || plain == nullptr) continue;
    if (!sameHeading) {
      std::printf(
          "\nagainst the bare loop of the same datagrams (templates every 20 in a datagram of "
          "their own size,\n cut into messages as vandrel-send cuts them; packets per CPU-second)\n");
      std::printf("%-28s %14s %14s %10s %12s\n", "", "vandrel-send", "same bare", "ratio",
                  "bare/segment");
      sameHeading = true;
    }
    std::printf("%-28s %14.0f %14.0f %10.3f %12.3f\n", row->Label.c_str(), cpuRateOf(*row),
                cpuRateOf(same), cpuRateOf(*row) / cpuRateOf(same),
                cpuRateOf(same) / cpuRateOf(*plain));
  }
  // sFlow against IPFIX at the same flows, packets per CPU-second of vandrel-send.
  for (const int flows : {1, 30}) {
    const std::string name = std::to_string(flows) + " flow" + (flows == 1 ? "" : "s");
    const TRow* sflow = findRow("no wait sflow " + name + "/" +
                                std::to_string(DatagramSize("sflow", static_cast<std::size_t>(flows))));
    const TRow* ipfix = findRow("no wait ipfix " + name + "/" +
                                std::to_string(DatagramSize("ipfix", static_cast<std::size_t>(flows))));
    if (sflow != nullptr && ipfix != nullptr && cpuRateOf(*ipfix) > 0) {
      std::printf("sFlow / IPFIX, %s (packets per CPU-second): %.0f / %.0f = %.3f\n", name.c_str(),
                  cpuRateOf(*sflow), cpuRateOf(*ipfix), cpuRateOf(*sflow) / cpuRateOf(*ipfix));
    }
  }
  {
    const std::string at = std::to_string(DatagramSize("v5", 30));
    const TRow* sflow = findRow("no wait sflow 30 flows max/" + at);
    const TRow* ipfix = findRow("no wait ipfix 30 flows max/" + at);
    if (sflow != nullptr && ipfix != nullptr && cpuRateOf(*ipfix) > 0) {
      std::printf(
          "sFlow / IPFIX, 30 flows in datagrams of at most %s bytes (packets per CPU-second): "
          "%.0f / %.0f = %.3f\n",
          at.c_str(), cpuRateOf(*sflow), cpuRateOf(*ipfix), cpuRateOf(*sflow) / cpuRateOf(*ipfix));
    }
  }
  {
    const std::string bytes = "/" + std::to_string(DatagramSize("ipfix", 30));
    const TRow* pcap = findRow("pcap ipfix 30 flows" + bytes);
    const TRow* live = findRow("no wait ipfix 30 flows" + bytes);
    if (pcap != nullptr && live != nullptr && cpuRateOf(*live) > 0) {
      std::printf("pcap / live UDP, IPFIX 30 flows (packets per CPU-second): %.0f / %.0f = %.3f\n",
                  cpuRateOf(*pcap), cpuRateOf(*live), cpuRateOf(*pcap) / cpuRateOf(*live));
    }
  }
  if (!hasThreads) {
    std::printf("--threads 1 / 2: skipped, %s --help does not offer --threads\n", sender.c_str());
  } else {
    const auto rate = [](const TRow* row) {
      return row->MedianOf([](const TRun& r) { return r.Rate(); });
    };
    for (const int flows : ThreadFlows) {
      const std::string bytes = "/" + std::to_string(ThreadsDatagramSize(flows));
      const TRow* oneThread = findRow(ThreadsLabel(1, flows) + bytes);
      const TRow* twoThreads = findRow(ThreadsLabel(2, flows) + bytes);
      if (oneThread != nullptr && twoThreads != nullptr && rate(oneThread) > 0) {
        std::printf(
            "--threads 2 / --threads 1, %d flow%s (packets per second, both with 2 exporters): "
            "%.3f\n",
            flows, flows == 1 ? "" : "s", rate(twoThreads) / rate(oneThread));
      }
    }
  }

  if (!baseline.empty()) PrintBaselineRatios(rows, baseline);

  std::printf("\n%-28s %10s  %12s %12s %14s  %12s %14s\n", "paced, 1 flow v5", "expected",
              "cpu-s/Mpkt", "task-clock", "sent", "sent error", "received error");
  for (const TRow& row : rows) {
    if (row.Expected <= 0) continue;
    const auto error = [&row](double count) { return (count - row.Expected) / row.Expected * 100; };
    const double taskClock = row.MedianOf([](const TRun& r) {
      return r.Sent > 0 ? r.TaskClockSeconds / static_cast<double>(r.Sent) * 1e6 : 0;
    });
    char taskClockText[32] = "-";
    if (taskClock >= 0) std::snprintf(taskClockText, sizeof taskClockText, "%.3f", taskClock);
    std::printf(
        "%-28s %10.0f  %12.3f %12s %14.0f  %+11.3f%% %+13.3f%%\n", row.Label.c_str(), row.Expected,
        row.MedianOf([](const TRun& r) {
          return r.Sent > 0 ? r.CpuSeconds / static_cast<double>(r.Sent) * 1e6 : 0;
        }),
        taskClockText,
        row.MedianOf([](const TRun& r) { return static_cast<double>(r.Sent); }),
        row.MedianOf([&](const TRun& r) { return error(static_cast<double>(r.Sent)); }),
        row.MedianOf([&](const TRun& r) { return error(static_cast<double>(r.Received)); }));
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
