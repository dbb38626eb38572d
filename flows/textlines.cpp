#include "flows/textlines.h"

namespace vandrel {

std::vector<std::string_view> SplitTextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  ForEachTextLine(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

}  // namespace vandrel
