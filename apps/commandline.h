// The command line's faces that CLI11 leaves to its user: help text that fits a terminal of 80
// columns, and a misspelt option named as such. Plain functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

// The width --help keeps to, the narrowest common terminal's.
inline constexpr std::size_t HelpColumns = 80;

// Text reflowed so that no line is longer than Width, breaking only at spaces (a word longer
// than a line stays whole on a line of its own). A paragraph is a line and the lines after it
// with its continuation indentation; a paragraph's first line keeps its indentation, later lines
// take the continuation's. The continuation of an item (an indented term, two spaces or more,
// then its text: "  --drop P    a datagram ...") is the column its text starts at, of any other
// line its own indentation. Blank lines, and a line with a different indentation or that is an
// item itself, start a new paragraph. Lines that fit are joined with their paragraph all the same,
// so text written for a wider terminal reads as prose at any width.
std::string WrapHelpText(std::string_view Text, std::size_t Width = HelpColumns);

// An option's help as CLI11 lays it out (two spaces, the term, the text from column Column), but
// with at least two spaces between the term and its text, so that WrapHelpText reads it as an
// item: a term that leaves fewer (CLI11 leaves a single one after a term one column short of
// Column) has its text start on the next line at Column, as a longer term's does. The lines of a
// text of several start at Column each; ends with a newline.
std::string OptionHelpText(std::string_view Term, std::string_view Text, std::size_t Column);

// One option the command line knows: its names as typed ("--port", "-V"), and whether it takes
// a value in the next argument when not given one with "=".
struct TKnownOption {
  std::vector<std::string> Names;
  bool TakesValue = false;
};

// The first argument (after the program's name) that looks like an option but is none of
// Known's, as a message: "unknown option --colector; did you mean --collector?", the suggestion
// being the known long name nearest in spelling (at most two edits, or the one it begins) when
// there is one. A value after an option that takes one, a lone "-" (standard input), a negative
// number and everything after "--" are not options. nullopt when every option is known.
std::optional<std::string> UnknownOptionProblem(const std::vector<std::string>& Arguments,
                                                const std::vector<TKnownOption>& Known);

}  // namespace vandrel
