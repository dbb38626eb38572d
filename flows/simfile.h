// Simulation files (.vdx): an INI-style text with the sections [system] and [flows].
//
// WriteSimulationFile writes the exact layout (CR LF line ends, a closing empty line) and never
// destroys the previous file: the text goes to a temporary file in the same folder, which then
// replaces the target. ReadSimulationFile follows the format's own reading rules (not those of a
// general INI library) and replaces the flows while holding the list's Lock.
// Both run on the window's thread (or the command line's main thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "simflow.h"

namespace vandrel {

struct TSimSettings {
  std::string Collector = "10.0.0.230";
  std::int32_t CollectorPort = 2048;
  std::int32_t Speed = 1000;
  std::int32_t SpeedMode = 0;
};

// The whole text of a simulation file, exactly as WriteSimulationFile writes it.
std::string SimulationFileText(const TSimSettings& settings, const TSimFlowList& flows);

// Throws EFileError "Cannot create file "%s". %s" or "Stream write error"; the previous file
// then stays as it was.
void WriteSimulationFile(const std::string& FileName, const TSimSettings& settings,
                         const TSimFlowList& flows);

// A missing file (or an empty name, or a directory) gives the fallbacks and no flows. Throws
// EFileError "Cannot open file "%s". %s" when an existing file cannot be read; nothing changes then.
void ReadSimulationFile(const std::string& FileName, TSimSettings& settings, TSimFlowList& flows);

// Interprets the bytes of a file by the reading rules: fills settings, replaces flows under Lock.
void ReadSimulationText(std::string_view bytes, TSimSettings& settings, TSimFlowList& flows);

}  // namespace vandrel
