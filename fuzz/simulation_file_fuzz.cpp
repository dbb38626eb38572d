// The simulation file reader: ReadSimulationText of any bytes, then SimulationFileText, read
// back again.
//
// The second read gives the same settings and the same flow lines, as far as the reading rules
// let a written line through unchanged: a line loses the blanks and control characters at its
// start and those around its first "=", and a line that then starts with ";" is a comment. Where
// a line passes unchanged and holds no host name followed by a comment (which gains a blank on
// every round trip), the flow prints exactly that line again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzzcheck.h"
#include "flows/simfile.h"
#include "values/textutil.h"

namespace vandrel::fuzz {
namespace {

// A written line as the reading rules hand it to the flow list.
std::string AsRead(std::string_view line) {
  std::string text = Trim(line);
  const auto eq = text.find('=');
  if (eq == std::string::npos) return text;
  std::size_t keyEnd = eq;
  while (keyEnd > 0 && static_cast<unsigned char>(text[keyEnd - 1]) <= 32) --keyEnd;
  std::size_t valueStart = eq + 1;
  while (valueStart < text.size() && static_cast<unsigned char>(text[valueStart]) <= 32) {
    ++valueStart;
  }
  return text.substr(0, keyEnd) + "=" + text.substr(valueStart);
}

bool GrowsOnRoundTrip(const TSimFlow& flow) {
  for (const TQelNetValueIp* ip : {&flow.SourceIp, &flow.DestIp}) {
    if (ip->Kind == nvkHostName && !ip->Comment.empty()) return true;
  }
  return false;
}

}  // namespace
}  // namespace vandrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vandrel;
  using fuzz::Shown;
  static const bool once = (fuzz::UseFakeLookup(), true);
  (void)once;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  TSimSettings settings;
  TSimFlowList flows;
  ReadSimulationText(input, settings, flows);
  const std::string text = SimulationFileText(settings, flows);

  TSimSettings settingsAgain{"unset", -1, -1, -1};
  TSimFlowList flowsAgain;
  {
    TFlowListGuard lock(flowsAgain.Lock);
    flowsAgain.LoadFromText("stale\r\n");
  }
  ReadSimulationText(text, settingsAgain, flowsAgain);
  const std::string context = "written " + Shown(text);

  FUZZ_CHECK(settingsAgain.Collector == settings.Collector, context);
  FUZZ_CHECK(settingsAgain.CollectorPort == settings.CollectorPort, context);
  FUZZ_CHECK(settingsAgain.Speed == settings.Speed, context);
  FUZZ_CHECK(settingsAgain.SpeedMode == settings.SpeedMode, context);
  FUZZ_CHECK(settingsAgain.Version == settings.Version, context);
  FUZZ_CHECK(settingsAgain.PatternPeriod == settings.PatternPeriod, context);

  bool stable = true;
  int i = 0;
  for (int j = 0; j < flows.Count(); ++j) {
    const std::string line = std::as_const(flows).Flows(j).SaveToString();
    const std::string read = fuzz::AsRead(line);
    FUZZ_CHECK(!(read.size() >= 2 && read.front() == '[' && read.back() == ']'),
               context + "\n  a flow line that reads as a section: " + Shown(line));
    if (read.empty() || read.front() == ';') {
      stable = false;
      continue;
    }
    const std::string where = context + "\n  flow " + std::to_string(j) + " " + Shown(line);
    FUZZ_CHECK(i < flowsAgain.Count(), where + ": missing");
    TSimFlow expected;
    expected.LoadFromString(read);
    const TSimFlow& got = std::as_const(flowsAgain).Flows(i);
    FUZZ_CHECK(got.Name == expected.Name, where + " came back as " + Shown(got.SaveToString()));
    FUZZ_CHECK(got.SaveToString() == expected.SaveToString(),
               where + " came back as " + Shown(got.SaveToString()));
    if (read == line && !fuzz::GrowsOnRoundTrip(std::as_const(flows).Flows(j))) {
      FUZZ_CHECK(got.SaveToString() == line, where + " came back as " + Shown(got.SaveToString()));
    } else {
      stable = false;
    }
    ++i;
  }
  FUZZ_CHECK(i == flowsAgain.Count(), context + ": " + std::to_string(flowsAgain.Count()) +
                                          " flows came back, " + std::to_string(i) + " expected");
  if (stable) FUZZ_CHECK(SimulationFileText(settingsAgain, flowsAgain) == text, context);
  return 0;
}
