// Binary IP addresses, and the lookup of a name through the system resolver.
//
// TIpAddress is a plain value: an address family and the address bytes in network byte order.
// ResolveIpv4 (and ResolveIpv4OrIpv6 beside it) is the one place where the program asks the system
// for the address of a name: the host-name value (values/hostlookup.h) and the UDP client
// (engine/udpclient.h) both go through it, so a failure is worded the same way wherever it shows:
//   Cannot resolve <what> "<name>": <reason>.
// (a name longer than QuotedTextChars elided by ElideText, values/textutil.h).
// The functions keep no state; any thread may call them (a lookup blocks the caller).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vandrel {

enum class TIpFamily : std::uint8_t { Ipv4, Ipv6 };

struct TIpAddress {
  TIpFamily Family = TIpFamily::Ipv4;
  // Network byte order; an IPv4 address fills the first four bytes and leaves the rest zero.
  std::array<std::uint8_t, 16> Bytes{};

  static TIpAddress FromIpv4(const std::array<std::uint8_t, 4>& Octets);

  // The bytes the family uses: 4 for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> View() const {
    return {Bytes.data(), Family == TIpFamily::Ipv4 ? std::size_t{4} : std::size_t{16}};
  }
  // Dotted decimal for IPv4 ("127.0.0.1"), the standard text form for IPv6.
  std::string ToText() const;

  bool operator==(const TIpAddress&) const = default;
};

// The first IPv4 address that the system resolver gives for Name (a host name or a dotted
// address, passed exactly as it is). What names the thing looked up in the message ("host",
// "local address"). Throws ESocketError "Cannot resolve <What> "<Name>": <reason>." where the
// reason is "no host name given" for an empty Name, the resolver's own text when it fails, and
// "it has no IPv4 address" when it answers only other families.
TIpAddress ResolveIpv4(const std::string& Name, std::string_view What = "host");

// The first address of the Preferred family that the resolver gives for Name, else the first of
// the other family: a name with an IPv4 address keeps using it, an IPv6 literal ("::1") or a name
// with IPv6 addresses alone answers IPv6. When neither lookup answers, throws the failure of the
// Preferred family's lookup (for IPv4, exactly ResolveIpv4's).
TIpAddress ResolveIpv4OrIpv6(const std::string& Name, std::string_view What = "host",
                             TIpFamily Preferred = TIpFamily::Ipv4);

}  // namespace vandrel
