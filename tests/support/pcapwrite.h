// A pcap file of received datagrams, for the decoders that read files (tshark). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/loopbackreceiver.h"

namespace vandrel::testing {

// A pcap file (link type 101: raw IP) of the datagrams as UDP packets from 127.0.0.1 and each
// datagram's FromPort (40000 when 0) to 127.0.0.1:Port, with a correct IPv4 header checksum and
// no UDP checksum.
void WritePcap(const std::filesystem::path& File, const std::vector<TReceivedDatagram>& Datagrams,
               std::uint16_t Port);

}  // namespace vandrel::testing
