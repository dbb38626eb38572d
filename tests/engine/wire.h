// Reading NetFlow v5 packets back in tests: big-endian fields at their published offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vandrel::testing {

inline std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

inline std::uint32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}

inline std::string Dotted(std::span<const std::uint8_t> b, std::size_t at) {
  return std::to_string(b[at]) + "." + std::to_string(b[at + 1]) + "." + std::to_string(b[at + 2]) +
         "." + std::to_string(b[at + 3]);
}

// Offset of record i and of the fields within a record.
constexpr std::size_t RecordAt(std::size_t i) { return 24 + 48 * i; }
enum TRecordField : std::size_t {
  rfSrcAddr = 0,
  rfDstAddr = 4,
  rfDOctets = 20,
  rfFirst = 24,
  rfLast = 28,
  rfSrcPort = 32,
  rfDstPort = 34,
  rfProt = 38,
};

}  // namespace vandrel::testing
