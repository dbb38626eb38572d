#include "engine/tcptransport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/tflowsender.h"
#include "support/flowsetup.h"
#include "support/polling.h"

namespace vandrel {
namespace {

using namespace std::chrono_literals;
using testing::PollUntil;
using TSteady = std::chrono::steady_clock;

// A TCP listener on 127.0.0.1 and a port the system picks, standing in for a collector: it accepts
// connections and reads what they carry. Owner's thread only.
class TLoopbackListener {
 public:
  // On Port, when given: a collector that comes back where it was.
  explicit TLoopbackListener(int Backlog = 8, std::uint16_t Port = 0) {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(Port);
    EXPECT_EQ(::bind(FSocket, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    EXPECT_EQ(::listen(FSocket, Backlog), 0);
    socklen_t length = sizeof in;
    ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&in), &length);
    FPort = ntohs(in.sin_port);
  }
  ~TLoopbackListener() {
    for (const int fd : FAccepted) ::close(fd);
    if (FSocket >= 0) ::close(FSocket);
  }
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;

  std::uint16_t Port() const { return FPort; }
  // The next connection, or -1 after Timeout.
  int Accept(std::chrono::milliseconds Timeout = 5000ms) {
    pollfd ready{FSocket, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(Timeout.count())) <= 0) return -1;
    const int fd = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) FAccepted.push_back(fd);
    return fd;
  }
  void Close() {
    ::close(FSocket);
    FSocket = -1;
  }

 private:
  int FSocket = -1;
  std::uint16_t FPort = 0;
  std::vector<int> FAccepted;
};

// Reads Fd until it holds Bytes octets, the peer closes, or Timeout passes, Chunk octets a read.
std::vector<std::uint8_t> ReadStream(int Fd, std::size_t Bytes, std::size_t Chunk = 65536,
                                     std::chrono::milliseconds Timeout = 10000ms) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buffer(Chunk);
  const auto until = TSteady::now() + Timeout;
  while (got.size() < Bytes && TSteady::now() < until) {
    pollfd ready{Fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(Fd, buffer.data(), std::min(Chunk, Bytes - got.size()), 0);
    if (n <= 0) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
  }
  return got;
}

// Closes Fd with a reset rather than a clean end.
void Reset(int Fd) {
  const linger abort{1, 0};
  ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(Fd);
}

// A loopback port with nothing listening on it.
std::uint16_t ClosedPort() {
  TLoopbackListener listener;
  return listener.Port();
}

TTcpTiming FastTiming() {
  TTcpTiming timing;
  timing.FirstBackoff = 20ms;
  timing.MaxBackoff = 80ms;
  timing.ConnectTimeout = 2000ms;
  return timing;
}

std::vector<std::uint8_t> Message(std::size_t Size, std::uint8_t Fill) {
  std::vector<std::uint8_t> bytes(Size, Fill);
  bytes[0] = static_cast<std::uint8_t>(Size >> 8);
  bytes[1] = static_cast<std::uint8_t>(Size);
  return bytes;
}

// Messages far more than the sockets' buffers hold, read only once a backlog has built up: the
// system takes many of them in parts, and every one arrives whole and in order, none given up.
TEST(TcpTransport, PartialSendsFinishEachMessageBeforeTheNext) {
  TLoopbackListener listener;
  TStopSignal stop;
  TTcpTransport transport("127.0.0.1", listener.Port(), "", FastTiming());
  transport.LimitWaits(stop, TSteady::time_point::max());
  ASSERT_TRUE(transport.Prepare());
  EXPECT_FALSE(transport.Prepare()) << "one connection is new once";
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  std::vector<std::uint8_t> expected;
  std::vector<std::vector<std::uint8_t>> messages;
  for (std::size_t i = 0; i < 400; ++i) {
    messages.push_back(Message(i % 3 == 0 ? MaxStreamMessage : 1000 + 997 * i % 60000,
                               static_cast<std::uint8_t>(i)));
    expected.insert(expected.end(), messages.back().begin(), messages.back().end());
  }
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    // The backlog is full once it stops growing: the sender then waits for room.
    int last = -1;
    PollUntil(
        [&] {
          int queued = 0;
          ::ioctl(peer, FIONREAD, &queued);
          const bool full = queued > 0 && queued == last;
          last = queued;
          return full;
        },
        10s, 50ms);
    got = ReadStream(peer, expected.size());
  });
  std::size_t notSent = 0;
  for (const auto& message : messages) {
    const TSendResult result = transport.Put(message, {}, true);
    EXPECT_EQ(result.Taken, 1u);
    EXPECT_TRUE(result.Failure.empty()) << result.Failure;
    notSent += result.NotSent;
  }
  transport.Finish(TSteady::now() + 5s);
  reader.join();
  EXPECT_EQ(notSent, 0u);
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
  EXPECT_EQ(transport.Connections().Connects, 1u);
  EXPECT_EQ(transport.Put(std::vector<std::uint8_t>(MaxStreamMessage + 1), {}, false).Taken, 0u)
      << "a message longer than IPFIX's length field is refused";
}

// A collector that takes nothing: a send waits for room only until the run's end, and the end of
// the transport waits a bounded time for the last bytes.
TEST(TcpTransport, AStalledCollectorDoesNotHoldTheRunPastItsEnd) {
  TLoopbackListener listener;
  TStopSignal stop;
  TTcpTransport transport("127.0.0.1", listener.Port(), "", FastTiming());
  transport.LimitWaits(stop, TSteady::now() + 500ms);
  ASSERT_TRUE(transport.Prepare());
  ASSERT_GE(listener.Accept(), 0);
  const std::vector<std::uint8_t> message = Message(MaxStreamMessage, 7);
  // The socket's buffers fill; past the run's end the next message is given up.
  std::size_t notSent = 0;
  for (int i = 0; i < 2000 && notSent == 0; ++i) notSent += transport.Put(message, {}, false).NotSent;
  EXPECT_EQ(notSent, 1u);
  transport.Finish(TSteady::now() + 200ms);
  EXPECT_FALSE(transport.Connected());
}

// Refused attempts are retried after a back-off that doubles up to its most, while the run goes
// on: what is put meanwhile is taken and counted as not sent.
TEST(TcpTransport, ARefusedConnectIsRetriedWithBackOff) {
  TStopSignal stop;
  const TTcpTiming timing = FastTiming();
  TTcpTransport transport("127.0.0.1", ClosedPort(), "", timing);
  transport.LimitWaits(stop, TSteady::time_point::max());
  EXPECT_FALSE(transport.Prepare());
  ASSERT_EQ(transport.Connections().Failures, 1u);
  EXPECT_NE(transport.Connections().LastFailure.find("refused"), std::string::npos)
      << transport.Connections().LastFailure;
  const TSendResult put = transport.Put(Message(100, 1), {}, false);
  EXPECT_EQ(put.Taken, 1u);
  EXPECT_EQ(put.NotSent, 1u);
  // Each wait is at least the back-off before it: 20, 40, 80, then 80 ms.
  const std::chrono::milliseconds backoffs[] = {20ms, 40ms, 80ms, 80ms};
  TSteady::time_point last = TSteady::now();
  for (std::size_t i = 0; i < std::size(backoffs); ++i) {
    const std::uint64_t before = transport.Connections().Failures;
    ASSERT_TRUE(PollUntil(
        [&] {
          transport.Prepare();
          return transport.Connections().Failures > before;
        },
        5s));
    const TSteady::time_point now = TSteady::now();
    EXPECT_GE(now - last, backoffs[i]) << "attempt " << i + 2;
    last = now;
  }
  EXPECT_EQ(transport.Connections().Connects, 0u);
}

// A collector whose listen queue is full drops the handshake, as one that never answers does: the
// first attempt waits up to the connect timeout, and no longer than a stop request.
TEST(TcpTransport, AnUnansweredConnectEndsAtItsTimeoutOrAStop) {
  TLoopbackListener full(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(full.Port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    fillers.push_back(fd);
  }
  struct {
    const char* label;
    std::chrono::milliseconds timeout;
    bool stopped;
    const char* failure;
  } cases[] = {
      {"timeout", 300ms, false, "no answer within 300 ms"},
      {"stop", 60000ms, true, nullptr},
  };
  for (const auto& c : cases) {
    TStopSignal stop;
    TTcpTiming timing = FastTiming();
    timing.ConnectTimeout = c.timeout;
    TTcpTransport transport("127.0.0.1", full.Port(), "", timing);
    transport.LimitWaits(stop, TSteady::time_point::max());
    std::thread stopper;
    if (c.stopped) {
      stopper = std::thread([&stop] {
        std::this_thread::sleep_for(200ms);
        stop.Request();
      });
    }
    EXPECT_FALSE(transport.Prepare()) << c.label;
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(transport.Connections().Connects, 0u) << c.label;
    if (c.failure != nullptr) {
      EXPECT_EQ(transport.Connections().LastFailure, c.failure) << c.label;
    } else {
      EXPECT_EQ(transport.Connections().Failures, 0u) << c.label;
    }
    transport.Finish(TSteady::now());
  }
  for (const int fd : fillers) ::close(fd);
}

// A collector that resets the connection: the sends that find it gone fail without a SIGPIPE
// (the default action would end this process), and the next Prepare opens a new connection.
TEST(TcpTransport, AResetIsLostWithoutSigpipeAndReconnected) {
  struct sigaction old {};
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &deflt, &old);
  TLoopbackListener listener;
  TStopSignal stop;
  TTcpTransport transport("127.0.0.1", listener.Port(), "", FastTiming());
  transport.LimitWaits(stop, TSteady::time_point::max());
  ASSERT_TRUE(transport.Prepare());
  Reset(listener.Accept());
  std::size_t notSent = 0;
  for (int i = 0; i < 50 && notSent == 0; ++i) {
    notSent += transport.Put(Message(500, 3), {}, false).NotSent;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(notSent, 1u);
  EXPECT_EQ(transport.Connections().Losses, 1u);
  EXPECT_TRUE(transport.Prepare()) << "a new connection, at once";
  EXPECT_EQ(transport.Connections().Connects, 2u);
  const int second = listener.Accept();
  ASSERT_GE(second, 0);
  EXPECT_EQ(transport.Put(Message(500, 4), {}, false).NotSent, 0u);
  EXPECT_EQ(ReadStream(second, 500), Message(500, 4));
  // A clean close by the collector is found before the next pass, with nothing lost to it.
  ::shutdown(second, SHUT_RDWR);
  ASSERT_TRUE(PollUntil([&] { return transport.Prepare() || transport.Connections().Losses == 2; },
                        5s));
  ::sigaction(SIGPIPE, &old, nullptr);
}

// The IPFIX messages of one connection: each message's set IDs start with 2 when it carries the
// templates.
struct TStreamMessages {
  std::size_t Count = 0;
  std::vector<std::size_t> WithTemplates;  // their indexes
  bool Whole = true;
};
TStreamMessages SplitMessages(const std::vector<std::uint8_t>& Stream) {
  TStreamMessages result;
  std::size_t at = 0;
  while (at + 16 <= Stream.size()) {
    const std::size_t length = Stream[at + 2] << 8 | Stream[at + 3];
    if (Stream[at] != 0 || Stream[at + 1] != 10 || length < 20 || at + length > Stream.size()) {
      result.Whole = false;
      return result;
    }
    if ((Stream[at + 16] << 8 | Stream[at + 17]) == 2) result.WithTemplates.push_back(result.Count);
    ++result.Count;
    at += length;
  }
  result.Whole = at == Stream.size();
  return result;
}

// Drains Fd on a thread of its own until the peer ends the connection or Stop is set.
class TStreamDrain {
 public:
  explicit TStreamDrain(int Fd) : FThread([this, Fd] { Run(Fd); }) {}
  ~TStreamDrain() { Join(); }
  TStreamDrain(const TStreamDrain&) = delete;
  TStreamDrain& operator=(const TStreamDrain&) = delete;
  void Join() {
    if (FThread.joinable()) FThread.join();
  }
  std::vector<std::uint8_t> Bytes;
  std::atomic<std::size_t> Size{0};

 private:
  void Run(int Fd) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      pollfd ready{Fd, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) return;
      const ssize_t n = ::recv(Fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      Bytes.insert(Bytes.end(), buffer.begin(), buffer.begin() + n);
      Size = Bytes.size();
    }
  }
  std::thread FThread;
};

// The sender over TCP: every connection starts with the templates, which are never sent again on
// it (however many datagrams the refresh settings would count), and a collector that goes away
// and comes back gets them again first.
TEST(TcpTransport, EachConnectionStartsWithTheTemplatesAndOnlyThen) {
  TSimFlowList flows;
  testing::FillFlows(flows, 40);
  auto listener = std::make_unique<TLoopbackListener>();
  const std::uint16_t port = listener->Port();
  tflowsender sender(true);
  sender.Configure(TSenderSettings{}, &flows);
  sender.Settings.Host = "127.0.0.1";
  sender.Settings.Port = port;
  sender.Settings.Transport = TTransportKind::Tcp;
  sender.Settings.Export.Format = efIpfix;
  sender.Settings.Export.TemplatePackets = 2;  // over UDP: templates in every other datagram
  sender.Settings.SpeedMode = 0;
  sender.Settings.Interval = 2;
  sender.Start();

  const int first = listener->Accept();
  ASSERT_GE(first, 0);
  std::vector<std::uint8_t> firstStream;
  {
    TStreamDrain drain(first);
    ASSERT_TRUE(PollUntil([&] { return drain.Size.load() > 20000; }, 10s));
    // The collector goes away: its listener, then its connection.
    listener.reset();
    ::shutdown(first, SHUT_RDWR);
    drain.Join();
    firstStream = drain.Bytes;
  }
  ASSERT_TRUE(PollUntil([&] { return sender.Totals().PacketsNotSent > 0; }, 10s));
  // It comes back where it was.
  TLoopbackListener again(8, port);
  const int second = again.Accept();
  ASSERT_GE(second, 0);
  TStreamDrain drain(second);
  ASSERT_TRUE(PollUntil([&] { return drain.Size.load() > 20000; }, 10s));
  sender.Terminate();
  sender.WaitFor();
  drain.Join();
  EXPECT_EQ(sender.FailureMessage(), "");

  const TStreamMessages before = SplitMessages(firstStream);
  EXPECT_GT(before.Count, 4u);
  EXPECT_EQ(before.WithTemplates, std::vector<std::size_t>{0});
  const TStreamMessages after = SplitMessages(drain.Bytes);
  EXPECT_TRUE(after.Whole) << "the run's end sends the last message whole";
  EXPECT_GT(after.Count, 4u);
  EXPECT_EQ(after.WithTemplates, std::vector<std::size_t>{0});

  ASSERT_EQ(sender.ExporterTallies().size(), 1u);
  const TExporterTally& tally = sender.ExporterTallies()[0];
  EXPECT_EQ(tally.Connects, 2u);
  EXPECT_GE(tally.ConnectionsLost, 1u);
  EXPECT_GT(tally.NotSent, 0u);
  EXPECT_EQ(tally.DatagramsSent + tally.NotSent, tally.Datagrams);
  EXPECT_EQ(tally.RecordsSent + tally.NotSentRecords, tally.Records);
  EXPECT_EQ(static_cast<std::uint64_t>(sender.Totals().PacketsNotSent), tally.NotSent);
}

}  // namespace
}  // namespace vandrel
