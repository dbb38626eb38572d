// Wire byte order: every multi-byte field of a datagram is written through these, big-endian,
// on any host. Out points at the field's first byte; nothing is aligned.
//
// A store swaps the whole value and copies it out in one piece: byte-by-byte stores of shifted
// values are merged into one swap only as long as the compiler looks at the field alone, and a
// record of adjacent fields (engine/flowrecord.h) turned them into long shift-and-or chains.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace vandrel {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "a mixed-endian host needs other stores");

inline void StoreBe16(std::uint8_t* Out, std::uint16_t Value) {
  if constexpr (std::endian::native == std::endian::little) Value = __builtin_bswap16(Value);
  std::memcpy(Out, &Value, sizeof Value);
}

inline void StoreBe32(std::uint8_t* Out, std::uint32_t Value) {
  if constexpr (std::endian::native == std::endian::little) Value = __builtin_bswap32(Value);
  std::memcpy(Out, &Value, sizeof Value);
}

inline void StoreBe64(std::uint8_t* Out, std::uint64_t Value) {
  if constexpr (std::endian::native == std::endian::little) Value = __builtin_bswap64(Value);
  std::memcpy(Out, &Value, sizeof Value);
}

inline std::uint16_t LoadBe16(const std::uint8_t* In) {
  return static_cast<std::uint16_t>((In[0] << 8) | In[1]);
}

inline std::uint32_t LoadBe32(const std::uint8_t* In) {
  return (std::uint32_t{In[0]} << 24) | (std::uint32_t{In[1]} << 16) |
         (std::uint32_t{In[2]} << 8) | std::uint32_t{In[3]};
}

inline std::uint64_t LoadBe64(const std::uint8_t* In) {
  return (std::uint64_t{LoadBe32(In)} << 32) | LoadBe32(In + 4);
}

}  // namespace vandrel
