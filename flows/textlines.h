// Cutting a text into lines, the one rule shared by the flow list and the simulation file.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vandrel {

// The lines of text, without their line ends. A NUL character ends the text. A line ends at
// CR LF, at a lone LF or at a lone CR, so LF followed by CR ends two lines with an empty one
// between them. A last line without a line end counts; a line end at the very end of the text
// opens no further line, so the empty text has no lines. The views point into text.
std::vector<std::string_view> SplitTextLines(std::string_view text);

// Calls Visit(line) for each line that SplitTextLines would answer, in order, without making the
// list (for a large text).
template <typename TVisit>
void ForEachTextLine(std::string_view text, TVisit&& Visit) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    text = text.substr(0, nul);
  }
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\r' && c != '\n') {
      ++i;
      continue;
    }
    Visit(text.substr(start, i - start));
    // Only CR LF is one line end; LF CR is two.
    i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    start = i;
  }
  if (start < text.size()) {
    Visit(text.substr(start));
  }
}

}  // namespace vandrel
