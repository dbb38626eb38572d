// The Ethernet, IPv4 and IPv6 headers of a packet, written whole (every field stored, zeros
// included, so that nothing needs clearing first) into a buffer of the caller's with room for
// them: the frames of a capture file (engine/filetransport.h) and the headers an sFlow sample
// carries (engine/sflowexport.h). Inline, as both write one for every datagram or sample.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/byteorder.h"

namespace vandrel {

inline constexpr std::size_t EthernetHeaderSize = 14;
inline constexpr std::size_t Ipv4HeaderSize = 20;
inline constexpr std::size_t Ipv6HeaderSize = 40;

using TMacAddress = std::array<std::uint8_t, 6>;

// Destination, source, and the type of an IPv4 or IPv6 packet.
inline void StoreEthernetHeader(std::uint8_t* Out, const TMacAddress& Destination,
                                const TMacAddress& Source, bool Ipv6) {
  std::memcpy(Out, Destination.data(), Destination.size());
  std::memcpy(Out + 6, Source.data(), Source.size());
  StoreBe16(Out + 12, Ipv6 ? 0x86DD : 0x0800);
}

// The fields of an IPv4 header of 5 words with don't fragment set; Length is the whole packet's.
struct TIpv4Header {
  std::uint8_t Tos = 0;
  std::uint16_t Length = 0;
  std::uint16_t Ident = 0;
  std::uint8_t Ttl = 64;
  std::uint8_t Protocol = 0;
  const std::uint8_t* Source = nullptr;  // 4 octets each, first octet first
  const std::uint8_t* Dest = nullptr;
};

// The header checksum (RFC 791, RFC 1071) of such a header, summed from the values rather than
// read back from the stored header.
inline std::uint16_t Ipv4HeaderChecksum(const TIpv4Header& Header) {
  const std::uint32_t source = LoadBe32(Header.Source);
  const std::uint32_t dest = LoadBe32(Header.Dest);
  std::uint32_t sum = (0x45u << 8 | Header.Tos) + Header.Length + Header.Ident + 0x4000u +
                      (std::uint32_t{Header.Ttl} << 8 | Header.Protocol) + (source >> 16) +
                      (source & 0xFFFF) + (dest >> 16) + (dest & 0xFFFF);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

inline void StoreIpv4Header(std::uint8_t* Out, const TIpv4Header& Header) {
  Out[0] = 0x45;  // version 4, 5 words of header
  Out[1] = Header.Tos;
  StoreBe16(Out + 2, Header.Length);
  StoreBe16(Out + 4, Header.Ident);
  StoreBe16(Out + 6, 0x4000);  // don't fragment, offset 0
  Out[8] = Header.Ttl;
  Out[9] = Header.Protocol;
  StoreBe16(Out + 10, Ipv4HeaderChecksum(Header));
  std::memcpy(Out + 12, Header.Source, 4);
  std::memcpy(Out + 16, Header.Dest, 4);
}

// An IPv6 header without a flow label; PayloadLength counts what follows the header.
inline void StoreIpv6Header(std::uint8_t* Out, std::uint8_t TrafficClass,
                            std::uint16_t PayloadLength, std::uint8_t NextHeader,
                            std::uint8_t HopLimit, const std::uint8_t* Source,
                            const std::uint8_t* Dest) {
  StoreBe32(Out, 0x6000'0000u | (std::uint32_t{TrafficClass} << 20));
  StoreBe16(Out + 4, PayloadLength);
  Out[6] = NextHeader;
  Out[7] = HopLimit;
  std::memcpy(Out + 8, Source, 16);
  std::memcpy(Out + 24, Dest, 16);
}

}  // namespace vandrel
