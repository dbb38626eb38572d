// The system's socket address of an IP address and port, for the sockets of the UDP client and the
// TCP transport, and the name of an address family for their messages.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "values/resolver.h"

namespace vandrel {

// A socket address of the family of an address: Get() and Length for bind() and connect().
struct TSocketAddress {
  sockaddr_storage Storage{};
  socklen_t Length = 0;
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&Storage); }
};

inline TSocketAddress SocketAddress(const TIpAddress& Address, std::uint16_t Port) {
  TSocketAddress result;
  if (Address.Family == TIpFamily::Ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&result.Storage);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, Address.Bytes.data(), sizeof in6->sin6_addr);
    in6->sin6_port = htons(Port);
    result.Length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&result.Storage);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, Address.Bytes.data(), sizeof in->sin_addr);
    in->sin_port = htons(Port);
    result.Length = sizeof(sockaddr_in);
  }
  return result;
}

// "IPv4" or "IPv6".
inline const char* FamilyName(TIpFamily Family) {
  return Family == TIpFamily::Ipv6 ? "IPv6" : "IPv4";
}

}  // namespace vandrel
