// A UDP client that sends datagrams to one IPv4 host and port.
//
// The destination is given once (SetDestination); the host is resolved and the socket opened at
// the first Send, and both are kept until the client is destroyed, so all datagrams leave from
// one local port. The socket is not connected: each datagram is one sendto() to the resolved
// address, so an ICMP "port unreachable" from the collector does not fail later sends.
// Failures are ESocketError with a message naming the host or giving the system's text.
// Used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "values/resolver.h"

namespace vandrel {

class TUdpClient {
 public:
  TUdpClient() = default;
  ~TUdpClient();  // closes the socket
  TUdpClient(const TUdpClient&) = delete;
  TUdpClient& operator=(const TUdpClient&) = delete;

  // Sets where the datagrams go (Host: name or dotted IPv4 address; the low 16 bits of Port) and,
  // when BindAddress is not empty, the local IPv4 address to send from. Takes effect at the
  // first Send; later calls change nothing once the socket is open.
  void SetDestination(const std::string& Host, std::int32_t Port,
                      const std::string& BindAddress = {});

  // Sends Datagram whole, as one UDP datagram. Throws ESocketError when the host cannot be
  // resolved (with ResolveIpv4's message), the local address cannot be bound, the datagram is
  // larger than MaxUdpPayload (65,507 bytes), or the system refuses the send or sends only part
  // of it.
  void Send(std::span<const std::uint8_t> Datagram);

  // The local UDP port the datagrams leave from; 0 before the first Send.
  std::uint16_t LocalPort() const;

 private:
  void Open();
  std::string Destination() const;  // for messages

  std::string FHost;
  std::uint16_t FPort = 0;
  std::string FBindAddress;
  int FSocket = -1;
  TIpAddress FAddress;  // the resolved destination
};

}  // namespace vandrel
