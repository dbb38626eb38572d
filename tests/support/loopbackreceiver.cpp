#include "support/loopbackreceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vandrel::testing {
namespace {

constexpr std::size_t MaxDatagram = 65536;

// A socket address of either family, as bind() and recvfrom() take it, read from an IPv4 or IPv6
// address in text.
struct TSocketAddress {
  sockaddr_storage Storage{};
  socklen_t Length = sizeof Storage;
  sockaddr* Raw() { return reinterpret_cast<sockaddr*>(&Storage); }
};

TSocketAddress SocketAddress(std::string_view Text, std::uint16_t Port) {
  TSocketAddress address;
  const std::string text(Text);
  auto* in = reinterpret_cast<sockaddr_in*>(&address.Storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.Storage);
  if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(Port);
    address.Length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(Port);
    address.Length = sizeof(sockaddr_in6);
  } else {
    throw std::invalid_argument("not an IPv4 or IPv6 address: \"" + text + "\"");
  }
  return address;
}

std::string AddressText(const TSocketAddress& Address, std::uint16_t& Port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (Address.Storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&Address.Storage);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    Port = ntohs(in->sin_port);
  } else if (Address.Storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&Address.Storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    Port = ntohs(in6->sin6_port);
  }
  return text;
}

std::runtime_error SystemError(const char* What, int Error) {
  return std::runtime_error(std::string(What) + ": " + std::strerror(Error));
}

// A UDP socket bound to Address; answers the port it got.
int BoundSocket(TSocketAddress Address, std::uint16_t& Port) {
  const int fd = ::socket(Address.Storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SystemError("socket", errno);
  if (::bind(fd, Address.Raw(), Address.Length) != 0 ||
      ::getsockname(fd, Address.Raw(), &Address.Length) != 0) {
    const int error = errno;
    ::close(fd);
    throw SystemError("bind", error);
  }
  AddressText(Address, Port);
  return fd;
}

}  // namespace

TLoopbackReceiver::TLoopbackReceiver(std::string_view BindAddress) : FBuffer(MaxDatagram) {
  FSocket = BoundSocket(SocketAddress(BindAddress, 0), FPort);
}

TLoopbackReceiver::~TLoopbackReceiver() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
  ::close(FSocket);
}

void TLoopbackReceiver::SetReceiveBuffer(int Bytes) {
  // The forced form needs privileges.
  if (::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUFFORCE, &Bytes, sizeof Bytes) != 0) {
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &Bytes, sizeof Bytes);
  }
}

void TLoopbackReceiver::StartDraining(TDrainOptions Options) {
  if (FDraining) throw std::logic_error("the receiving thread runs already");
  FDraining = true;
  FCountOnly = Options.CountOnly;
  FThread = std::thread([this, Options = std::move(Options)] {
    if (Options.OnStart) Options.OnStart();
    if (Options.CountOnly) {
      Count(Options.Spin);
    } else {
      Collect(Options.Spin);
    }
  });
}

std::optional<TReceivedDatagram> TLoopbackReceiver::Receive(int TimeoutMs) {
  if (FCountOnly) throw std::logic_error("a counting receiver keeps no datagram");
  std::unique_lock lock(FLock);
  if (FDraining) {
    FArrived.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] {
      ReadWaiting();
      return !FReceived.empty();
    });
  } else if (FReceived.empty()) {
    pollfd ready{FSocket, POLLIN, 0};
    if (::poll(&ready, 1, TimeoutMs) > 0) ReadOne();
  }
  if (FReceived.empty()) return std::nullopt;
  TReceivedDatagram next = std::move(FReceived.front());
  FReceived.pop_front();
  return next;
}

std::vector<TReceivedDatagram> TLoopbackReceiver::Drain() {
  if (FCountOnly) throw std::logic_error("a counting receiver keeps no datagram");
  std::scoped_lock lock(FLock);
  ReadWaiting();
  std::vector<TReceivedDatagram> all(std::make_move_iterator(FReceived.begin()),
                                     std::make_move_iterator(FReceived.end()));
  FReceived.clear();
  return all;
}

bool TLoopbackReceiver::ReadOne() {
  TSocketAddress from;
  const ssize_t got =
      ::recvfrom(FSocket, FBuffer.data(), FBuffer.size(), MSG_DONTWAIT, from.Raw(), &from.Length);
  if (got < 0) return false;
  TReceivedDatagram datagram;
  datagram.Bytes.assign(FBuffer.begin(), FBuffer.begin() + got);
  datagram.FromAddress = AddressText(from, datagram.FromPort);
  FReceived.push_back(std::move(datagram));
  ++FCount;
  return true;
}

void TLoopbackReceiver::ReadWaiting() {
  while (ReadOne()) {
  }
}

void TLoopbackReceiver::Collect(bool Spin) {
  while (!FStop) {
    pollfd ready{FSocket, POLLIN, 0};
    if (::poll(&ready, 1, Spin ? 0 : 20) > 0) {
      {
        std::scoped_lock lock(FLock);
        ReadWaiting();
      }
      FArrived.notify_all();
    }
  }
}

// The tightest loop that receives: one call per datagram, no lock, nothing kept. A sleeping
// receiver waits in that call, at most 100 ms, so that it sees its stop flag.
void TLoopbackReceiver::Count(bool Spin) {
  std::vector<char> buffer(MaxDatagram);
  if (!Spin) {
    timeval timeout{0, 100000};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  const int flags = Spin ? MSG_DONTWAIT : 0;
  while (!FStop) {
    if (::recv(FSocket, buffer.data(), buffer.size(), flags) >= 0) ++FCount;
  }
}

std::uint16_t FreeLoopbackPort() {
  std::uint16_t port = 0;
  ::close(BoundSocket(SocketAddress("127.0.0.1", 0), port));
  return port;
}

bool LoopbackPortInUse(std::uint16_t Port) {
  TSocketAddress address = SocketAddress("127.0.0.1", Port);
  const int fd = ::socket(address.Storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SystemError("socket", errno);
  const bool inUse = ::bind(fd, address.Raw(), address.Length) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return inUse;
}

std::vector<TReceivedDatagram> InTurnOrder(const std::vector<TReceivedDatagram>& Got) {
  std::vector<std::pair<std::string, std::uint16_t>> exporters;
  std::vector<std::vector<const TReceivedDatagram*>> byExporter;
  for (const TReceivedDatagram& d : Got) {
    const auto from = std::make_pair(d.FromAddress, d.FromPort);
    auto at = std::find(exporters.begin(), exporters.end(), from);
    if (at == exporters.end()) {
      exporters.push_back(from);
      byExporter.emplace_back();
      at = exporters.end() - 1;
    }
    byExporter[static_cast<std::size_t>(at - exporters.begin())].push_back(&d);
  }
  std::vector<TReceivedDatagram> ordered;
  for (std::size_t round = 0; ordered.size() < Got.size(); ++round) {
    for (const auto& datagrams : byExporter) {
      if (round < datagrams.size()) ordered.push_back(*datagrams[round]);
    }
  }
  return ordered;
}

}  // namespace vandrel::testing
