/*
 * Turns a host name into binary address bytes with getaddrinfo, and prints such bytes as text. The
 * public lookups end in ResolveFirst, which asks for one family, walks the answer list and copies
 * the first address that fits, or throws ESocketError with a subject it builds before asking.
 * ResolveIpv4OrIpv6 sits on top: it tries the preferred family, then the other, and lets the first
 * failure out when both fail.
 */
#include "values/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "values/errors.h"
#include "values/textutil.h"

namespace vandrel {

namespace {

// freeaddrinfo releases the whole chain, so only the head of a list may be owned this way.
struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// The address of one resolver answer, when it is of a family TIpAddress holds.
std::optional<TIpAddress> FromSocketAddress(const sockaddr* Address) {
  if (Address == nullptr) return std::nullopt;
  TIpAddress result;
  if (Address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(Address);
    // The socket structure already holds network byte order, so nothing is swapped. The twelve
    // bytes after an IPv4 address stay zero, which the memberwise operator== needs to find equal
    // addresses equal.
    std::memcpy(result.Bytes.data(), &in->sin_addr, sizeof in->sin_addr);
  } else if (Address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(Address);
    result.Family = TIpFamily::Ipv6;
    std::memcpy(result.Bytes.data(), &in6->sin6_addr, sizeof in6->sin6_addr);
  } else {
    return std::nullopt;
  }
  return result;
}

// The first address of the wanted family (AF_INET or AF_INET6; AF_UNSPEC for either) in the
// resolver's answer for Name.
TIpAddress ResolveFirst(const std::string& Name, std::string_view What, int Family,
                        std::string_view NoneOfFamily) {
  const std::string subject =
      "Cannot resolve " + std::string(What) + " \"" + ElideText(Name, QuotedTextChars) + "\": ";
  if (Name.empty()) throw ESocketError(subject + "no host name given.");
  addrinfo hints{};
  hints.ai_family = Family;
  // Naming one socket type keeps the resolver from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(Name.c_str(), nullptr, &hints, &raw);
  // Owned before rc is looked at, so the throws below and the early return in the loop free the
  // list too.
  const std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, which a further library call could overwrite.
    const std::string reason = rc == EAI_SYSTEM ? SysErrorMessage(errno) : gai_strerror(rc);
    throw ESocketError(subject + reason + ".");
  }
  for (const addrinfo* info = list.get(); info != nullptr; info = info->ai_next) {
    if (Family != AF_UNSPEC && info->ai_family != Family) continue;
    if (const auto address = FromSocketAddress(info->ai_addr)) return *address;
  }
  throw ESocketError(subject + std::string(NoneOfFamily) + ".");
}

}  // namespace

TIpAddress TIpAddress::FromIpv4(const std::array<std::uint8_t, 4>& Octets) {
  TIpAddress result;
  std::memcpy(result.Bytes.data(), Octets.data(), Octets.size());
  return result;
}

std::string TIpAddress::ToText() const {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = Family == TIpFamily::Ipv4 ? AF_INET : AF_INET6;
  // INET6_ADDRSTRLEN has room for the longest text of either family with its terminator. A failed
  // conversion gives an empty text.
  if (inet_ntop(family, Bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

TIpAddress ResolveIpv4(const std::string& Name, std::string_view What) {
  return ResolveFirst(Name, What, AF_INET, "it has no IPv4 address");
}

TIpAddress ResolveIpv4OrIpv6(const std::string& Name, std::string_view What,
                             TIpFamily Preferred) {
  const auto lookup = [&Name, What](TIpFamily Family) {
    return Family == TIpFamily::Ipv4 ? ResolveIpv4(Name, What)
                                     : ResolveFirst(Name, What, AF_INET6, "it has no IPv6 address");
  };
  // Two lookups rather than one AF_UNSPEC lookup, so that a name that resolves to neither
  // fails with the words the preferred family's lookup has always used.
  try {
    return lookup(Preferred);
  } catch (const ESocketError&) {
    const TIpFamily other =
        Preferred == TIpFamily::Ipv4 ? TIpFamily::Ipv6 : TIpFamily::Ipv4;
    try {
      return lookup(other);
    } catch (const ESocketError&) {
    }
    // The inner handler has ended by now, so this rethrows the preferred family's error, not the
    // second one. With Ipv4 preferred, the caller sees ResolveIpv4's message.
    throw;
  }
}

}  // namespace vandrel
