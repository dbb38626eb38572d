#include "engine/formats.h"

#include <array>
#include <cctype>

#include "engine/udplimits.h"

namespace vandrel {

static_assert(ExportFormatTable[efNetFlowV5].Format == efNetFlowV5);
static_assert(ExportFormatTable[efNetFlowV9].Format == efNetFlowV9);
static_assert(ExportFormatTable[efIpfix].Format == efIpfix);
static_assert(ExportFormatTable[efSflow].Format == efSflow);
static_assert(ExportFormatTable[efNetFlowV9].MaxMessage == MaxUdpPayload);
static_assert(ExportFormatTable[efSflow].MaxMessage == MaxUdpPayload);

TExportFormat FormatOfVersion(std::int32_t Version) {
  for (const TFormatInfo& format : ExportFormatTable) {
    if (format.FileVersion == Version) return format.Format;
  }
  return efNetFlowV5;
}

std::optional<TExportFormat> FormatOfWord(std::string_view Word) {
  for (const TFormatInfo& format : ExportFormatTable) {
    if (format.Word.size() != Word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < Word.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(Word[i])) == format.Word[i];
    }
    if (same) return format.Format;
  }
  return std::nullopt;
}

std::string ExportFormatName(TExportFormat Format) {
  if (Format >= ExportFormatTable.size()) return "format " + std::to_string(static_cast<int>(Format));
  return std::string(ExportFormatTable[Format].Name);
}

std::size_t MinDatagramSize(TExportFormat Format) { return FormatInfo(Format).MinDatagram; }

std::size_t MinDatagramSize(TExportFormat Format, bool Ipv6Records) {
  const TFormatInfo& format = FormatInfo(Format);
  return Ipv6Records ? format.MinDatagramIpv6 : format.MinDatagram;
}

}  // namespace vandrel
