#include "engine/udpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/loopbackreceiver.h"
#include "values/errors.h"
#include "values/textutil.h"

namespace vandrel {
namespace {

using testing::TLoopbackReceiver;

constexpr int ReceiveTimeoutMs = 5000;

// Count datagrams of sizes 1 to 300 bytes, each starting with its number (from First), big-endian.
std::vector<std::vector<std::uint8_t>> NumberedDatagrams(std::size_t Count, std::uint32_t First) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::size_t i = 0; i < Count; ++i) {
    const std::uint32_t number = First + static_cast<std::uint32_t>(i);
    std::vector<std::uint8_t> d(4 + (number * 37) % 297, static_cast<std::uint8_t>(number));
    for (int b = 0; b < 4; ++b)
      d[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(number >> (24 - 8 * b));
    datagrams.push_back(std::move(d));
  }
  return datagrams;
}

std::vector<std::span<const std::uint8_t>> Views(
    const std::vector<std::vector<std::uint8_t>>& Datagrams) {
  return {Datagrams.begin(), Datagrams.end()};
}

std::string SendFailure(TUdpClient& client, std::span<const std::uint8_t> datagram) {
  try {
    client.Send(datagram);
  } catch (const ESocketError& e) {
    return e.what();
  }
  return {};
}

std::string SendFailure(TUdpClient& client, std::size_t size = 10) {
  return SendFailure(client, std::vector<std::uint8_t>(size, 0x5A));
}

TEST(UdpClient, SendsEachDatagramWholeFromOneLocalPort) {
  TLoopbackReceiver receiver;
  TUdpClient client;
  EXPECT_EQ(client.LocalPort(), 0);
  client.SetDestination("127.0.0.1", receiver.Port());
  for (const std::size_t size : {std::size_t{24}, std::size_t{72}, std::size_t{65507}}) {
    std::vector<std::uint8_t> datagram(size);
    for (std::size_t i = 0; i < size; ++i) datagram[i] = static_cast<std::uint8_t>(i * 7);
    client.Send(datagram);
    const auto got = receiver.Receive(ReceiveTimeoutMs);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->Bytes, datagram) << size;
    EXPECT_EQ(got->FromPort, client.LocalPort()) << size;
    EXPECT_NE(client.LocalPort(), 0);
  }
}

TEST(UdpClient, ResolvesAHostNameAndUsesTheLowSixteenBitsOfThePort) {
  TLoopbackReceiver receiver;
  TUdpClient client;
  client.SetDestination("localhost", receiver.Port() + 65536 * 3);
  EXPECT_EQ(SendFailure(client), "");
  EXPECT_TRUE(receiver.Receive(ReceiveTimeoutMs));
}

// An IPv6 collector: a literal, with and without an IPv6 bind address; a bind address of the
// other family is refused with a reason.
TEST(UdpClient, SendsToAnIpv6Collector) {
  TLoopbackReceiver receiver("::1");
  for (const char* bind : {"", "::1"}) {
    TUdpClient client;
    client.SetDestination("::1", receiver.Port(), bind);
    EXPECT_EQ(SendFailure(client), "") << bind;
    const auto got = receiver.Receive(ReceiveTimeoutMs);
    ASSERT_TRUE(got) << bind;
    EXPECT_EQ(got->FromAddress, "::1") << bind;
  }
  TUdpClient mixed;
  mixed.SetDestination("::1", receiver.Port(), "127.0.0.1");
  EXPECT_EQ(SendFailure(mixed), "Cannot send to [::1]:" + std::to_string(receiver.Port()) +
                                    " from 127.0.0.1: the local address is an IPv4 address, and "
                                    "the host is reached over IPv6.");
  EXPECT_FALSE(receiver.Receive(100));
}

TEST(UdpClient, SendsFromTheBindAddress) {
  TLoopbackReceiver receiver;
  TUdpClient client;
  client.SetDestination("127.0.0.1", receiver.Port(), "127.0.0.2");
  EXPECT_EQ(SendFailure(client), "");
  const auto got = receiver.Receive(ReceiveTimeoutMs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->FromAddress, "127.0.0.2");
}

// A failure says what failed, where the datagrams were to go (host and port, and the local
// address when one is set) and why; long names are elided. Nothing is sent.
TEST(UdpClient, FailuresNameTheStepTheAddressesAndTheReason) {
  TLoopbackReceiver receiver;
  const std::string port = std::to_string(receiver.Port());
  const std::string longHost = std::string(100'000, 'x') + ".invalid";
  const std::string shownHost = ElideText(longHost, QuotedTextChars);
  const std::string longBind(5'000, 'b');
  const std::string shownBind = ElideText(longBind, QuotedTextChars);
  const struct {
    const char* Label;
    std::string Host;
    std::int32_t Port;
    std::string Bind;
    std::size_t Size;
    std::string Expected;    // the whole message, or its start when StartOnly
    bool StartOnly = false;  // the resolver's reason follows
  } cases[] = {
      {"unknown host", "nohost.invalid", receiver.Port(), "", 10,
       "Cannot resolve host \"nohost.invalid\": ",
       true},
      {"empty host", "", receiver.Port(), "", 10,
       "Cannot resolve host \"\": no host name given."},
      {"very long host name", longHost, receiver.Port(), "", 10,
       "Cannot resolve host \"" + shownHost + "\": ",
       true},
      {"very long local address", "127.0.0.1", receiver.Port(), longBind, 10,
       "Cannot send to 127.0.0.1:" + port + " from " + shownBind +
           ": Cannot resolve local address \"" + shownBind + "\": ",
       true},
      {"too large", "127.0.0.1", receiver.Port(), "", 65508,
       "Cannot send a datagram of 65508 bytes to 127.0.0.1:" + port +
           ": one UDP datagram holds at most 65507 bytes."},
      {"local address not on this host", "127.0.0.1", receiver.Port(), "192.0.2.1", 10,
       "Cannot send to 127.0.0.1:" + port + " from 192.0.2.1: cannot bind to the local address: " +
           SysErrorMessage(EADDRNOTAVAIL) + "."},
      {"local address of the other family", "127.0.0.1", receiver.Port(), "::1", 10,
       "Cannot send to 127.0.0.1:" + port +
           " from ::1: the local address is an IPv6 address, and the host is reached over IPv4."},
      {"port 0", "127.0.0.1", 0, "", 10,
       "Cannot send to 127.0.0.1:0: port 0 takes no datagrams (" + SysErrorMessage(EINVAL) + ")."},
      {"port 0 from a local address", "127.0.0.1", 65536, "127.0.0.2", 10,
       "Cannot send to 127.0.0.1:0 from 127.0.0.2: port 0 takes no datagrams (" +
           SysErrorMessage(EINVAL) + ")."},
  };
  for (const auto& c : cases) {
    TUdpClient client;
    client.SetDestination(c.Host, c.Port, c.Bind);
    const std::string message = SendFailure(client, c.Size);
    if (c.StartOnly) {
      EXPECT_EQ(message.substr(0, c.Expected.size()), c.Expected) << c.Label;
      EXPECT_GT(message.size(), c.Expected.size() + 1) << c.Label;  // a reason follows
      EXPECT_LT(message.size(), c.Expected.size() + 200) << c.Label;
    } else {
      EXPECT_EQ(message, c.Expected) << c.Label;
    }
    EXPECT_FALSE(client.IsOpen()) << c.Label;
  }
  EXPECT_TRUE(receiver.Drain().empty());
}

// The connected socket reports the port-unreachable answer to a datagram as the failure of a
// later send: of the next Send, or of the next datagram of the same batch.
TEST(UdpClient, AClosedPortDoesNotFailLaterSends) {
  const std::uint16_t closedPort = testing::FreeLoopbackPort();
  TUdpClient client;
  client.SetDestination("127.0.0.1", closedPort);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SendFailure(client), "") << "send " << i;
  const auto batch = NumberedDatagrams(3 * TUdpClient::MaxBatch, 0);
  const auto views = Views(batch);
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(client.SendBatch(views)) << "batch " << i;
}

// The send that the answer to an earlier datagram failed is made again: a collector that starts
// listening gets every datagram from then on, the first included.
TEST(UdpClient, NoDatagramIsLostToTheAnswerOfAClosedPort) {
  const std::uint16_t port = testing::FreeLoopbackPort();
  TUdpClient client;
  client.SetDestination("127.0.0.1", port);
  ASSERT_EQ(SendFailure(client), "");  // draws the answer
  for (const bool batched : {false, true}) {
    ASSERT_EQ(SendFailure(client), "") << batched;  // and another
    const int collector = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(collector, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(collector, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << "port " << port << " was taken meanwhile";
    const auto datagrams = NumberedDatagrams(batched ? 40 : 3, 1000);
    if (batched) {
      EXPECT_NO_THROW(client.SendBatch(Views(datagrams)));
    } else {
      for (const auto& d : datagrams) EXPECT_EQ(SendFailure(client, d), "");
    }
    std::vector<std::uint8_t> buffer(65536);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      const ssize_t got = ::recv(collector, buffer.data(), buffer.size(), MSG_DONTWAIT);
      ASSERT_GT(got, 0) << batched << ": datagram " << i;
      EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got), datagrams[i])
          << batched << ": datagram " << i;
    }
    ::close(collector);
  }
}

// Batches of every shape leave as separate datagrams, whole and in order, from the client's
// one local port: empty, one, exactly one call's worth, one more, several calls with a rest.
TEST(UdpClient, SendsEveryDatagramOfABatchWholeAndInOrder) {
  TLoopbackReceiver receiver;
  receiver.SetReceiveBuffer(8 << 20);
  TUdpClient client;
  client.SetDestination("127.0.0.1", receiver.Port());
  std::uint32_t first = 0;
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, TUdpClient::MaxBatch,
                                  TUdpClient::MaxBatch + 1, 3 * TUdpClient::MaxBatch + 5}) {
    const auto batch = NumberedDatagrams(count, first);
    client.SendBatch(Views(batch));
    for (std::size_t i = 0; i < count; ++i) {
      const auto got = receiver.Receive(ReceiveTimeoutMs);
      ASSERT_TRUE(got) << count << ": datagram " << i;
      EXPECT_EQ(got->Bytes, batch[i]) << count << ": datagram " << i;
      EXPECT_EQ(got->FromPort, client.LocalPort()) << count;
    }
    EXPECT_TRUE(receiver.Drain().empty()) << count;
    first += static_cast<std::uint32_t>(count);
  }
  EXPECT_NE(client.LocalPort(), 0);
}

// Runs of datagrams of one size, which the client hands over as one message for the system to cut
// up, still arrive as the datagrams they were, whole and in order, however the runs end: at a
// shorter datagram (which ends its run), a longer one, the batch's end, or the most bytes one
// message holds.
TEST(UdpClient, DatagramsOfOneSizeArriveAsTheyWereSent) {
  struct {
    const char* label;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"one size", std::vector<std::size_t>(TUdpClient::MaxBatch, 1464)},
      {"shorter and longer ones", {100, 100, 100, 60, 100, 100, 200, 200, 7, 7, 7, 1}},
      {"more bytes than one datagram holds", std::vector<std::size_t>(TUdpClient::MaxBatch, 4000)},
      {"the largest", {65507, 65507, 65507}},
  };
  TLoopbackReceiver receiver;
  receiver.SetReceiveBuffer(8 << 20);
  TUdpClient client;
  client.SetDestination("127.0.0.1", receiver.Port());
  std::uint8_t number = 0;
  for (const auto& c : cases) {
    std::vector<std::vector<std::uint8_t>> batch;
    for (const std::size_t size : c.sizes) {
      std::vector<std::uint8_t> d(size);
      for (std::size_t b = 0; b < size; ++b) d[b] = static_cast<std::uint8_t>(number + b * 7);
      ++number;
      batch.push_back(std::move(d));
    }
    client.SendBatch(Views(batch));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto got = receiver.Receive(ReceiveTimeoutMs);
      ASSERT_TRUE(got) << c.label << ": datagram " << i;
      EXPECT_EQ(got->Bytes, batch[i]) << c.label << ": datagram " << i;
    }
    EXPECT_TRUE(receiver.Drain().empty()) << c.label;
  }
}

// The largest datagram goes in a batch like any other; one byte more fails the whole batch
// before any of it leaves.
TEST(UdpClient, ABatchWithADatagramTooLargeSendsNothing) {
  TLoopbackReceiver receiver;
  TUdpClient client;
  client.SetDestination("127.0.0.1", receiver.Port());
  const std::vector<std::uint8_t> small(10, 1), largest(65507, 2), tooLarge(65508, 3);
  const std::vector<std::span<const std::uint8_t>> fits = {small, largest, small};
  client.SendBatch(fits);
  for (const auto& expected : fits) {
    const auto got = receiver.Receive(ReceiveTimeoutMs);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Bytes.size(), expected.size());
  }
  const std::vector<std::span<const std::uint8_t>> fails = {small, tooLarge, small};
  try {
    client.SendBatch(fails);
    ADD_FAILURE() << "no failure";
  } catch (const ESocketError& e) {
    EXPECT_NE(std::string(e.what()).find("65508 bytes"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(receiver.Receive(100));
}

}  // namespace
}  // namespace vandrel
