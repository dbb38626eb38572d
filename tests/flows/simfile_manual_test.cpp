// The manual's SIMULATION FILES section (man/vdx-format.h2m) against the reader
// (flows/simfile.cpp): every key the reader looks up in [system] and [exporter] is described, so
// that a key added to the reader cannot be left out of the manual.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string ReadWhole(const std::string& Path) {
  std::ifstream in(Path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keys the reader looks up in a section, from its calls such as
// ReadInteger(system, "speed", ...) and its tables such as {"sampler", &read.Exporter.Sampler}.
std::set<std::string> KeysRead(const std::string& Source, const std::string& Section) {
  std::set<std::string> keys;
  const std::regex call("\\(" + Section + ", \"([a-z]+)\"");
  for (std::sregex_iterator i(Source.begin(), Source.end(), call), end; i != end; ++i) {
    keys.insert((*i)[1]);
  }
  if (Section == "exporter") {
    const std::regex entry("\\{\"([a-z]+)\", &read\\.Exporter\\.");
    for (std::sregex_iterator i(Source.begin(), Source.end(), entry), end; i != end; ++i) {
      keys.insert((*i)[1]);
    }
  }
  return keys;
}

TEST(SimFileManual, DescribesEveryKeyTheReaderKnows) {
  const std::string reader = ReadWhole(VANDREL_SOURCE_DIR "/flows/simfile.cpp");
  const std::string manual = ReadWhole(VANDREL_SOURCE_DIR "/man/vdx-format.h2m");
  ASSERT_FALSE(reader.empty());
  ASSERT_FALSE(manual.empty());
  const struct {
    const char* Section;
    std::size_t AtLeast;  // keys known when this test was written: the pattern still finds them
  } cases[] = {{"system", 7}, {"exporter", 4}};
  for (const auto& c : cases) {
    const std::set<std::string> keys = KeysRead(reader, c.Section);
    EXPECT_GE(keys.size(), c.AtLeast) << c.Section << ": the reader's look-ups were not found";
    for (const std::string& key : keys) {
      // Each key is a tagged paragraph of its own: .BI key= value
      EXPECT_NE(manual.find("\n.BI " + key + "= "), std::string::npos)
          << "[" << c.Section << "] " << key << " is not described in man/vdx-format.h2m";
    }
  }
}

}  // namespace
