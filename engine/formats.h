// The export formats the engine speaks, as one table that every reader consults.
//
// A format's facts live here and nowhere else: its name, the word the command line and the run
// report use, the number a simulation file's version key stores, the version its datagram header
// carries, whether it announces templates, the smallest datagram it can work with and the text
// the window lists. TExportFormat is an index into that table, not a header version, so that two
// formats may carry the same header version. Constant data: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vandrel {

// The export format: the row of the table.
enum TExportFormat : std::uint8_t {
  efNetFlowV5 = 0,
  efNetFlowV9 = 1,
  efIpfix = 2,
  efSflow = 3,
};

struct TFormatInfo {
  TExportFormat Format;
  std::string_view Name;          // "NetFlow v5": messages and the window
  std::string_view Word;          // "v5": --format and the run report's "format"
  std::int32_t FileVersion;       // the simulation file's version key
  std::uint16_t HeaderVersion;    // the version field of every datagram
  bool Templated;                 // announces templates (v9, IPFIX)
  // Header, templates and one IPv4 record (sFlow: header with an IPv6 agent, the largest IPv4
  // flow sample and the counter samples of the two interfaces it may name first).
  std::size_t MinDatagram;
  std::size_t MinDatagramIpv6;    // the same for a pass with IPv6 records (v5: none, as MinDatagram)
  // The largest message: IPFIX's length field reaches 65,535 (an IPFIX file holds such messages);
  // the others go in one UDP datagram over IPv4 (MaxUdpPayload).
  std::size_t MaxMessage;
  bool Listed;                    // offered in the window's format list
};

// The table. The sizes are those of the encoders' headers, template sets and records; the
// encoders check them against their own layouts at compile time (engine/flowexport.cpp).
// sFlow's header version is 5, as NetFlow v5's: its file key is 105, which no NetFlow version uses.
inline constexpr std::array<TFormatInfo, 4> ExportFormatTable{{
    {efNetFlowV5, "NetFlow v5", "v5", 5, 5, false, 72, 72, 65507, true},
    {efNetFlowV9, "NetFlow v9", "v9", 9, 9, true, 156, 272, 65507, true},
    {efIpfix, "IPFIX", "ipfix", 10, 10, true, 175, 291, 65535, true},
    {efSflow, "sFlow v5", "sflow", 105, 5, false, 392, 412, 65507, true},
}};

// Every format, in the order the window lists them (the combo box's item indexes).
constexpr std::span<const TFormatInfo> ExportFormats() { return ExportFormatTable; }

// The row of Format; the row of NetFlow v5 for a value outside the table.
constexpr const TFormatInfo& FormatInfo(TExportFormat Format) {
  return Format < ExportFormatTable.size() ? ExportFormatTable[Format]
                                           : ExportFormatTable[efNetFlowV5];
}

// The format a simulation file's version key stands for: 9, 10 and 105 theirs, anything else v5.
TExportFormat FormatOfVersion(std::int32_t Version);

// The format whose Word is Word, ignoring case; none for another text.
std::optional<TExportFormat> FormatOfWord(std::string_view Word);

// "NetFlow v5", "NetFlow v9", "IPFIX" or "sFlow v5"; "format N" for a value outside the table.
std::string ExportFormatName(TExportFormat Format);

// The smallest MaxDatagram Format can work with (FormatInfo's MinDatagram), and the same for a
// pass with IPv6 records when Ipv6Records.
std::size_t MinDatagramSize(TExportFormat Format);
std::size_t MinDatagramSize(TExportFormat Format, bool Ipv6Records);

}  // namespace vandrel
