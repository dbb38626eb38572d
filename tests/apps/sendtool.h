// Shared pieces of the tests that run the vandrel-send executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "flows/simfile.h"
#include "flows/simflow.h"
#include "values/QelNetworkTypes.h"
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

// The parts of Text between Separators: a Text ending in Separator has an empty last part, an
// empty Text none.
std::vector<std::string> Split(const std::string& Text, char Separator);

// tshark's command line that prints Fields of every flow export datagram in Pcap sent to UDP
// Port: a line a datagram, the fields separated by tabs, each field's occurrences by ";".
std::vector<std::string> TsharkFieldsCommand(const std::filesystem::path& Pcap, std::uint16_t Port,
                                             const std::vector<std::string>& Fields);

std::string ReadFileBytes(const std::filesystem::path& FileName);

// Whether Text, set into Item, falls inside Template (a flow's value).
bool Matches(TQelNetValue& Template, TQelNetValue& Item, const std::string& Text);

// The bytes waiting in the receive queue of the UDP socket bound to Address:Port (a dotted IPv4
// address such as 127.0.0.2, or ::1), or -1 when there is no such socket: whether a collector
// has bound its port, and has read what was sent.
long ReceiveQueueBytes(const std::string& Address, std::uint16_t Port);

// The enabled flows of Flows, in list order; they stay owned by Flows.
std::vector<TSimFlow*> EnabledFlows(TSimFlowList& Flows);

// The flows of the setup in FileName, read through the program's own reader, and the enabled
// ones among them (EnabledFlows), which stay owned by Flows.
struct TSetupFlows {
  explicit TSetupFlows(const std::filesystem::path& FileName);
  TSimFlowList Flows;
  std::vector<TSimFlow*> Enabled;
};

}  // namespace vandrel::testing
