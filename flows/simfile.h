// Simulation files (.vdx): an INI-style text with the sections [system] and [flows], and for a
// setup that states facts about its exporter (flows/exporterfacts.h) [exporter] and [interfaces]
// between them. Those two are written only when they hold something, so that a setup without
// such facts saves as it always did; a reader that knows only [system] and [flows] passes over
// them, as it passes over any section it does not know.
//
// WriteSimulationFile writes the exact layout (CR LF line ends, a closing empty line) and never
// destroys the previous file: it is saved by WriteTextFile (flows/textfile.h). ReadSimulationFile
// follows the format's own reading rules (not those of a general INI library) and replaces the
// flows while holding the list's Lock.
// Both run on the window's thread (or the command line's main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "flows/exporterfacts.h"
#include "flows/simflow.h"
#include "flows/textfile.h"

namespace vandrel {

// The [system] settings. A default-constructed one holds the fallbacks that the reader gives
// for a missing file, section or key (and for a number it cannot read).
struct TSimSettings {
  std::string Collector = "10.0.0.230";
  std::int32_t CollectorPort = 2048;
  std::int32_t Speed = 1000;
  std::int32_t SpeedMode = 0;
  // The export format: 5 (NetFlow v5), 9 (NetFlow v9) or 10 (IPFIX). The key is written only
  // when it is not 5, so that a v5 setup saves as it always did.
  std::int32_t Version = 5;
  // The period of the size patterns, in whole seconds (the key patternperiod). Written only when
  // it is not 300, for the same reason.
  std::int32_t PatternPeriod = 300;
  // sFlow's sampling rate, one packet in N (the key samplingrate). Written only when it is not
  // 1000. Held wider than a rate so that a file's 0, negative or too large number (beyond
  // 2^32 - 1; one beyond 64 bits reads as the nearest 64-bit number) loads and saves as it is;
  // CheckSamplingRate (flows/setupcheck.h) tells the front ends to refuse it.
  std::int64_t SamplingRate = 1000;
  // The [exporter] keys and the [interfaces] lines, as the file holds them (trimmed). NetFlow v9
  // and IPFIX announce them; sFlow's samplingrate above is a key of its own, as its default
  // would otherwise make every v9 and IPFIX setup announce a sampler it does not have.
  TExporterFacts Exporter;
};

// The export version a stored number stands for: 9, 10 and 105 (sFlow v5) as they are, anything
// else 5.
std::int32_t ExportVersion(std::int32_t Version);

// The pattern period a stored number stands for: a positive number as it is, anything else 300.
std::int32_t PatternPeriod(std::int32_t Seconds);

// The whole text of a simulation file, exactly as WriteSimulationFile writes it.
std::string SimulationFileText(const TSimSettings& settings, const TSimFlowList& flows);

// Writes SimulationFileText to FileName as WriteTextFile does.
void WriteSimulationFile(const std::string& FileName, const TSimSettings& settings,
                         const TSimFlowList& flows);

// The sections a reading found (any text is read, so that a file without either is still a
// setup: the fallbacks and no flows).
struct TSimFileSections {
  bool System = false;  // a [system] section
  bool Flows = false;   // a [flows] section
  // A collector key with a value in the [system] section that counts. Without one the settings
  // hold the fallback collector, an address that is no collector of the user's: a front end
  // starts no run to it unless the user names a collector.
  bool Collector = false;
};

// The longest simulation file read, in bytes (before a NUL, which ends the text): 256 MiB.
inline constexpr std::uint64_t MaxSimulationFileBytes = 256u << 20;

// A missing file (or an empty name, or a directory) gives the fallbacks and no flows. Throws
// EFileError "Cannot open file "%s". %s" when an existing file cannot be read, and with the
// system's text for EFBIG ("File too large") when it holds more than MaxSimulationFileBytes;
// nothing changes then.
// Found, when given, tells which sections the file held.
void ReadSimulationFile(const std::string& FileName, TSimSettings& settings, TSimFlowList& flows,
                        TSimFileSections* Found = nullptr);

// Reads the file from a descriptor that the caller opened (and closes): a pipe, a FIFO or
// standard input is read once, to its end. FileName is for messages only, quoted as given
// ("standard input", say) and elided when long (ElideText). Throws as ReadSimulationFile does
// when reading fails or the text is too long (a stream is read up to the limit and no further).
void ReadSimulationDescriptor(int Fd, const std::string& FileName, TSimSettings& settings,
                              TSimFlowList& flows, TSimFileSections* Found = nullptr);

// Interprets the bytes of a file by the reading rules: fills settings, replaces flows under Lock.
// A UTF-8 byte-order mark at the start is skipped.
void ReadSimulationText(std::string_view bytes, TSimSettings& settings, TSimFlowList& flows,
                        TSimFileSections* Found = nullptr);

}  // namespace vandrel
