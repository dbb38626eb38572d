// Shared pieces of the tests that run the vandrel-send executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "flows/simfile.h"
#include "support/tempdir.h"

namespace vandrel::testing {

// The executable under test and the example setups, fixed by the build.
std::string SendToolPath();
std::filesystem::path ExamplesDir();

// Writes a simulation file through the program's own writer, one flow per flow line.
std::filesystem::path WriteSetup(const std::filesystem::path& FileName,
                                 const TSimSettings& Settings,
                                 const std::vector<std::string>& FlowLines);

// The three counters of one statistics line.
struct TStatisticsLine {
  std::int64_t PacketsPerSecond = 0;
  std::int64_t FlowsPerSecond = 0;
  std::int64_t PacketsSent = 0;
};

// Parses "<P> packets/second, <F> flows/second, <S> packets send"; nullopt for anything else.
std::optional<TStatisticsLine> ParseStatisticsLine(const std::string& Line);

// The lines of a text, without their LF; no empty last line for a text ending in LF.
std::vector<std::string> SplitLines(const std::string& Text);

std::string ReadFileBytes(const std::filesystem::path& FileName);

}  // namespace vandrel::testing
