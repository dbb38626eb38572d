#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vandrel::testing {
namespace {

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

TLoopbackReceiver::TLoopbackReceiver() {
  FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (FSocket < 0) throw std::runtime_error("socket failed");
  // A roomy buffer where the system allows one (the forced form needs privileges).
  const int bufferSize = 4 << 20;
  if (::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize) != 0) {
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  }
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  if (::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(FSocket);
    // The destructor does not run when the constructor throws, so the socket is closed by hand.
    throw std::runtime_error("bind failed");
  }
  FPort = ntohs(address.sin_port);
  // Started last, because Run uses FSocket at once.
  FThread = std::thread([this] { Run(); });
}

TLoopbackReceiver::~TLoopbackReceiver() {
  FStop = true;
  // Joined before the socket is closed, since Run may still be polling it; the 20 ms timeout there
  // bounds the wait.
  FThread.join();
  ::close(FSocket);
}

void TLoopbackReceiver::Run() {
  while (!FStop) {
    pollfd ready{FSocket, POLLIN, 0};
    if (::poll(&ready, 1, 20) > 0) {
      std::scoped_lock lock(FLock);
      ReadWaiting();
    }
  }
}

std::vector<TReceivedDatagram> TLoopbackReceiver::Drain() {
  std::scoped_lock lock(FLock);
  ReadWaiting();
  std::vector<TReceivedDatagram> received;
  received.swap(FReceived);
  return received;
}

void TLoopbackReceiver::ReadWaiting() {
  // Larger than any UDP payload, so no datagram is cut.
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(FSocket, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
    // Ends the loop once the non-blocking socket has nothing left. An empty datagram gives 0 and
    // is kept.
    if (got < 0) break;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    FReceived.push_back({std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got), text});
  }
}

std::uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool LoopbackPortInUse(std::uint16_t Port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address = LoopbackAddress(Port);
  const bool inUse =
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return inUse;
}

}  // namespace vandrel::testing
