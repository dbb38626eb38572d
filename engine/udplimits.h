// Size limits of UDP over IPv4, shared by the packet assembly and the UDP client.
#pragma once

#include <cstddef>

namespace vandrel {

// The largest payload of one UDP datagram over IPv4 (65,535 - 20 IP header - 8 UDP header).
inline constexpr std::size_t MaxUdpPayload = 65507;

}  // namespace vandrel
