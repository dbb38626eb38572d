#include "engine/udpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/udplimits.h"
#include "values/errors.h"

namespace vandrel {

namespace {

sockaddr_in SocketAddress(const TIpAddress& Address, std::uint16_t Port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, Address.Bytes.data(), sizeof in.sin_addr);
  in.sin_port = htons(Port);
  return in;
}

}  // namespace

TUdpClient::~TUdpClient() {
  if (FSocket >= 0) ::close(FSocket);
}

void TUdpClient::SetDestination(const std::string& Host, std::int32_t Port,
                                const std::string& BindAddress) {
  if (FSocket >= 0) return;
  FHost = Host;
  FPort = static_cast<std::uint16_t>(Port);
  FBindAddress = BindAddress;
}

void TUdpClient::Open() {
  const TIpAddress address = ResolveIpv4(FHost, "host");
  const TIpAddress local =
      FBindAddress.empty() ? TIpAddress{} : ResolveIpv4(FBindAddress, "local address");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ESocketError("Cannot open a UDP socket: " + SysErrorMessage(errno) + ".");
  if (!FBindAddress.empty()) {
    const sockaddr_in in = SocketAddress(local, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) {
      const int err = errno;
      ::close(fd);
      throw ESocketError("Cannot bind to local address \"" + FBindAddress +
                         "\": " + SysErrorMessage(err) + ".");
    }
  }
  FAddress = address;
  FSocket = fd;
}

void TUdpClient::Send(std::span<const std::uint8_t> Datagram) {
  if (Datagram.size() > MaxUdpPayload) {
    throw ESocketError("Cannot send a datagram of " + std::to_string(Datagram.size()) +
                       " bytes: one UDP datagram holds at most " + std::to_string(MaxUdpPayload) +
                       " bytes.");
  }
  if (FSocket < 0) Open();
  const sockaddr_in to = SocketAddress(FAddress, FPort);
  ssize_t sent;
  do {
    sent = ::sendto(FSocket, Datagram.data(), Datagram.size(), 0,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int err = errno;
    throw ESocketError("Cannot send to " + Destination() + ": " + SysErrorMessage(err) + ".");
  }
  if (static_cast<std::size_t>(sent) != Datagram.size()) {
    throw ESocketError("Sent only " + std::to_string(sent) + " of " +
                       std::to_string(Datagram.size()) + " bytes to " + Destination() + ".");
  }
}

std::string TUdpClient::Destination() const {
  return "host \"" + FHost + "\" port " + std::to_string(FPort);
}

std::uint16_t TUdpClient::LocalPort() const {
  if (FSocket < 0) return 0;
  sockaddr_in in{};
  socklen_t len = sizeof in;
  if (::getsockname(FSocket, reinterpret_cast<sockaddr*>(&in), &len) != 0) return 0;
  return ntohs(in.sin_port);
}

}  // namespace vandrel
