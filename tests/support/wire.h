// Reading NetFlow v5 packets back in tests and benchmarks: big-endian fields at their published
// offsets, read with code of its own rather than the engine's byte order helpers or loaders, so
// that it stays a reader independent of what it checks. Plain functions of a byte range; safe from
// any thread. The caller checks that the range holds the field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vandrel::testing {

inline std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] * 256u + b[at + 1]);
}

inline std::uint32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(Be16(b, at)) * 65536u + Be16(b, at + 2);
}

inline std::uint64_t Be64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(Be32(b, at)) * 4294967296u + Be32(b, at + 4);
}

// The four bytes at At as a dotted IPv4 address.
inline std::string Dotted(std::span<const std::uint8_t> b, std::size_t at) {
  return std::to_string(b[at]) + "." + std::to_string(b[at + 1]) + "." + std::to_string(b[at + 2]) +
         "." + std::to_string(b[at + 3]);
}

// Offset of record i and of the fields within a record.
constexpr std::size_t RecordAt(std::size_t i) { return 24 + 48 * i; }
enum TRecordField : std::size_t {
  rfSrcAddr = 0,
  rfDstAddr = 4,
  rfDPkts = 16,
  rfDOctets = 20,
  rfFirst = 24,
  rfLast = 28,
  rfSrcPort = 32,
  rfDstPort = 34,
  rfTcpFlags = 37,
  rfProt = 38,
};

}  // namespace vandrel::testing
