/*
 * Opens an IPv4 UDP socket on the loopback address and hands out each datagram it receives with
 * its sender's address and port. The constructor binds the socket and keeps the port it was given,
 * which a sender needs before anything can arrive. Receive and Drain read the same queue, so a
 * datagram taken by one is gone for the other.
 */
#include "udpreceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vandrel::testing {

TUdpReceiver::TUdpReceiver() {
  FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = 0;
  socklen_t len = sizeof in;
  if (::bind(FSocket, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    // The close may change errno, so it is saved first. A throwing constructor runs no destructor,
    // so the socket must be closed here.
    const int err = errno;
    ::close(FSocket);
    throw std::runtime_error(std::string("bind: ") + std::strerror(err));
  }
  FPort = ntohs(in.sin_port);
}

TUdpReceiver::~TUdpReceiver() { ::close(FSocket); }

std::optional<TReceived> TUdpReceiver::Receive(int TimeoutMs) {
  pollfd p{FSocket, POLLIN, 0};
  if (::poll(&p, 1, TimeoutMs) <= 0) return std::nullopt;
  TReceived r;
  // An IPv4 UDP payload is at most 65507 bytes, so this buffer cuts none short.
  r.Bytes.resize(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // Readiness from poll does not guarantee a datagram, so MSG_DONTWAIT keeps this call from
  // blocking past the timeout.
  const ssize_t got = ::recvfrom(FSocket, r.Bytes.data(), r.Bytes.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
  // Zero is a valid result: an empty datagram comes back with empty Bytes.
  if (got < 0) return std::nullopt;
  r.Bytes.resize(static_cast<std::size_t>(got));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  r.FromAddress = text;
  r.FromPort = ntohs(from.sin_port);
  return r;
}

std::vector<TReceived> TUdpReceiver::Drain() {
  std::vector<TReceived> all;
  while (auto r = Receive(0)) all.push_back(std::move(*r));
  return all;
}

}  // namespace vandrel::testing
