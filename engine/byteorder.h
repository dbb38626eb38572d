// Wire byte order: every multi-byte field of a datagram is written through these, big-endian,
// on any host. Out points at the field's first byte; nothing is aligned.
#pragma once

#include <cstdint>

namespace vandrel {

inline void StoreBe16(std::uint8_t* Out, std::uint16_t Value) {
  Out[0] = static_cast<std::uint8_t>(Value >> 8);
  Out[1] = static_cast<std::uint8_t>(Value);
}

inline void StoreBe32(std::uint8_t* Out, std::uint32_t Value) {
  Out[0] = static_cast<std::uint8_t>(Value >> 24);
  Out[1] = static_cast<std::uint8_t>(Value >> 16);
  Out[2] = static_cast<std::uint8_t>(Value >> 8);
  Out[3] = static_cast<std::uint8_t>(Value);
}

inline void StoreBe64(std::uint8_t* Out, std::uint64_t Value) {
  StoreBe32(Out, static_cast<std::uint32_t>(Value >> 32));
  StoreBe32(Out + 4, static_cast<std::uint32_t>(Value));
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
