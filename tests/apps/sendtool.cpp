#include "sendtool.h"

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/flowsetup.h"

namespace vandrel::testing {

std::string SendToolPath() { return VANDREL_SEND_PATH; }

std::filesystem::path ExamplesDir() { return VANDREL_EXAMPLES_DIR; }

bool Matches(TQelNetValue& Template, TQelNetValue& Item, const std::string& Text) {
  Item.SetText(Text);
  return Template.Match(Item);
}

std::vector<TSimFlow*> EnabledFlows(TSimFlowList& Flows) {
  TFlowListGuard lock(Flows.Lock);
  std::vector<TSimFlow*> enabled;
  for (int i = 0; i < Flows.Count(); ++i) {
    if (Flows.Flows(i).Enabled) enabled.push_back(&Flows.Flows(i));
  }
  return enabled;
}

TSetupFlows::TSetupFlows(const std::filesystem::path& FileName) {
  TSimSettings settings;
  ReadSimulationFile(FileName.string(), settings, Flows);
  Enabled = EnabledFlows(Flows);
}

std::filesystem::path WriteSetup(const std::filesystem::path& FileName,
                                 const TSimSettings& Settings,
                                 const std::vector<std::string>& FlowLines) {
  TSimFlowList flows;
  for (const auto& line : FlowLines) AddFlow(flows, line);
  WriteSimulationFile(FileName.string(), Settings, flows);
  return FileName;
}

std::optional<TStatisticsLine> ParseStatisticsLine(const std::string& Line) {
  // Plain decimal numbers: no sign, no leading zeros, no grouping.
  static const std::string number = "(0|[1-9][0-9]*)";
  static const std::regex pattern("^" + number + " packets/second, " + number + " flows/second, " +
                                  number + " packets send$");
  std::smatch match;
  if (!std::regex_match(Line, match, pattern)) return std::nullopt;
  return TStatisticsLine{std::stoll(match[1]), std::stoll(match[2]), std::stoll(match[3])};
}

std::vector<std::string> Split(const std::string& Text, char Separator) {
  std::vector<std::string> parts;
  std::stringstream stream(Text);
  for (std::string part; std::getline(stream, part, Separator);) parts.push_back(part);
  if (!Text.empty() && Text.back() == Separator) parts.emplace_back();
  return parts;
}

std::vector<std::string> TsharkFieldsCommand(const std::filesystem::path& Pcap, std::uint16_t Port,
                                             const std::vector<std::string>& Fields) {
  std::vector<std::string> command = {"tshark",
                                      "-r",
                                      Pcap.string(),
                                      "-d",
                                      "udp.port==" + std::to_string(Port) + ",cflow",
                                      "-T",
                                      "fields",
                                      "-E",
                                      "separator=\t",
                                      "-E",
                                      "occurrence=a",
                                      "-E",
                                      "aggregator=;"};
  for (const std::string& field : Fields) command.insert(command.end(), {"-e", field});
  return command;
}

std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < Text.size()) {
    const auto end = Text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(Text.substr(start));
      break;
    }
    lines.push_back(Text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string ReadFileBytes(const std::filesystem::path& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + FileName.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long ReceiveQueueBytes(const std::string& Address, std::uint16_t Port) {
  const bool v6 = Address == "::1";
  std::ifstream table(v6 ? "/proc/net/udp6" : "/proc/net/udp");
  char local[64];
  unsigned a = 127, b = 0, c = 0, d = 1;
  if (!v6) std::sscanf(Address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  // The kernel writes an IPv4 address as one 32-bit number in host order (little-endian).
  char ipv4[16];
  std::snprintf(ipv4, sizeof ipv4, "%02X%02X%02X%02X", d & 0xFF, c & 0xFF, b & 0xFF, a & 0xFF);
  std::snprintf(local, sizeof local, "%s:%04X", v6 ? "00000000000000000000000001000000" : ipv4,
                Port);
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address != local) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}


}  // namespace vandrel::testing
