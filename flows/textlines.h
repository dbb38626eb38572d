// Cutting a text into lines, the one rule shared by the flow list and the simulation file.
#pragma once

#include <string_view>
#include <vector>

namespace vandrel {

// The lines of text, without their line ends. A NUL character ends the text. A line ends at
// CR LF, at a lone LF or at a lone CR, so LF followed by CR ends two lines with an empty one
// between them. A last line without a line end counts; a line end at the very end of the text
// opens no further line, so the empty text has no lines. The views point into text.
std::vector<std::string_view> SplitTextLines(std::string_view text);

}  // namespace vandrel
