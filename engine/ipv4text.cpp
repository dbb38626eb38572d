#include "engine/ipv4text.h"

#include <charconv>

namespace vandrel {

std::optional<std::uint32_t> ParseDottedIpv4(std::string_view Text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (Text.empty() || Text.front() != '.') return std::nullopt;
      Text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < Text.size() && digits < 4 && Text[digits] >= '0' && Text[digits] <= '9') {
      ++digits;
    }
    unsigned value = 256;
    if (digits == 0 || digits > 3) return std::nullopt;
    std::from_chars(Text.data(), Text.data() + digits, value);
    if (value > 255) return std::nullopt;
    address = address << 8 | value;
    Text.remove_prefix(digits);
  }
  if (!Text.empty()) return std::nullopt;
  return address;
}

std::string DottedIpv4(std::uint32_t Address) {
  return std::to_string(Address >> 24) + "." + std::to_string(Address >> 16 & 0xFF) + "." +
         std::to_string(Address >> 8 & 0xFF) + "." + std::to_string(Address & 0xFF);
}

}  // namespace vandrel
