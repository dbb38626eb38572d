#include "support/pcapwrite.h"

#include <string>

#include "support/files.h"

namespace vandrel::testing {

namespace {

void PutLe32(std::string& Out, std::uint32_t Value) {
  for (int i = 0; i < 4; ++i) Out += static_cast<char>((Value >> (8 * i)) & 0xFF);
}
void PutBe16(std::string& Out, std::uint16_t Value) {
  Out += static_cast<char>(Value >> 8);
  Out += static_cast<char>(Value & 0xFF);
}

}  // namespace

void WritePcap(const std::filesystem::path& File, const std::vector<TReceivedDatagram>& Datagrams,
               std::uint16_t Port) {
  std::string out;
  PutLe32(out, 0xA1B2C3D4u);
  out += std::string("\x02\x00\x04\x00", 4);  // version 2.4
  PutLe32(out, 0);
  PutLe32(out, 0);
  PutLe32(out, 65535);
  PutLe32(out, 101);
  for (const TReceivedDatagram& d : Datagrams) {
    std::string ip;
    const auto total = static_cast<std::uint16_t>(20 + 8 + d.Bytes.size());
    ip += std::string("\x45\x00", 2);
    PutBe16(ip, total);
    ip += std::string("\x00\x00\x00\x00\x40\x11\x00\x00\x7F\x00\x00\x01\x7F\x00\x00\x01", 16);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) {
      sum += static_cast<std::uint8_t>(ip[i]) * 256u + static_cast<std::uint8_t>(ip[i + 1]);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto check = static_cast<std::uint16_t>(~sum);
    ip[10] = static_cast<char>(check >> 8);
    ip[11] = static_cast<char>(check & 0xFF);
    PutBe16(ip, d.FromPort != 0 ? d.FromPort : std::uint16_t{40000});
    PutBe16(ip, Port);
    PutBe16(ip, static_cast<std::uint16_t>(8 + d.Bytes.size()));
    PutBe16(ip, 0);
    ip.append(d.Bytes.begin(), d.Bytes.end());
    PutLe32(out, 0);
    PutLe32(out, 0);
    PutLe32(out, static_cast<std::uint32_t>(ip.size()));
    PutLe32(out, static_cast<std::uint32_t>(ip.size()));
    out += ip;
  }
  WriteBytes(File, out);
}

}  // namespace vandrel::testing
