// Size limits of UDP over IPv4, shared by the packet assembly and the UDP client, and of a message
// over a stream (TCP).
#pragma once

#include <cstddef>

namespace vandrel {

// The largest payload of one UDP datagram over IPv4 (65,535 - 20 IP header - 8 UDP header).
inline constexpr std::size_t MaxUdpPayload = 65507;

// The largest IPFIX message, as a stream carries it: its header's length field is 16 bits.
inline constexpr std::size_t MaxStreamMessage = 65535;

}  // namespace vandrel
