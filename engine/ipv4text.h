// Dotted IPv4 text, as --bind ranges and prefixes are written: four decimal numbers 0 to 255
// separated by dots, nothing more, read and written as a host-order number. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

std::optional<std::uint32_t> ParseDottedIpv4(std::string_view Text);
std::string DottedIpv4(std::uint32_t Address);

}  // namespace vandrel
