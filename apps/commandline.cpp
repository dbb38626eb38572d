#include "apps/commandline.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <regex>

namespace vandrel {
namespace {

std::size_t IndentOf(std::string_view Line) {
  const std::size_t first = Line.find_first_not_of(' ');
  return first == std::string_view::npos ? Line.size() : first;
}

// The column an item's text starts at, or nullopt for a line that is no item. The term is what
// stands before the first run of two spaces or more; a term over half the line is taken for
// prose with a double space in it.
std::optional<std::size_t> ItemTextColumn(std::string_view Line) {
  const std::size_t indent = IndentOf(Line);
  if (indent == 0 || indent >= Line.size()) return std::nullopt;
  const std::size_t gap = Line.find("  ", indent);
  if (gap == std::string_view::npos || gap - indent > HelpColumns / 2) return std::nullopt;
  const std::size_t text = Line.find_first_not_of(' ', gap);
  if (text == std::string_view::npos) return std::nullopt;
  return text;
}

std::vector<std::string_view> LinesOf(std::string_view Text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= Text.size()) {
    const std::size_t end = Text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(Text.substr(start));
      break;
    }
    lines.push_back(Text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string_view> WordsOf(std::string_view Text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while ((at = Text.find_first_not_of(' ', at)) != std::string_view::npos) {
    const std::size_t end = std::min(Text.find(' ', at), Text.size());
    words.push_back(Text.substr(at, end - at));
    at = end;
  }
  return words;
}

// Lays out one paragraph: Head (the first line's indentation and an item's term with its gap)
// before the first word, Continuation spaces before the words of every later line.
void FillParagraph(std::string& Out, const std::string& Head, std::size_t Continuation,
                   const std::vector<std::string_view>& Words, std::size_t Width) {
  std::string line = Head;
  bool empty = true;  // no word on the line yet
  for (const std::string_view word : Words) {
    if (!empty && line.size() + 1 + word.size() > Width) {
      Out += line;
      Out += '\n';
      line.assign(Continuation, ' ');
      empty = true;
    }
    if (!empty) line += ' ';
    line += word;
    empty = false;
  }
  Out += line;
}

std::size_t EditDistance(std::string_view A, std::string_view B) {
  std::vector<std::size_t> row(B.size() + 1);
  for (std::size_t j = 0; j <= B.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= A.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= B.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (A[i - 1] == B[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[B.size()];
}

bool IsNumber(std::string_view Text) {
  double value = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  return error == std::errc() && end == Text.data() + Text.size();
}

}  // namespace

std::string WrapHelpText(std::string_view Text, std::size_t Width) {
  std::string out;
  const std::vector<std::string_view> lines = LinesOf(Text);
  std::string head;
  std::size_t continuation = 0;
  std::vector<std::string_view> words;
  bool open = false;  // a paragraph is being collected
  const auto close = [&] {
    if (open) FillParagraph(out, head, continuation, words, Width);
    open = false;
    words.clear();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool blank = line.find_first_not_of(' ') == std::string_view::npos;
    const std::optional<std::size_t> item = ItemTextColumn(line);
    if (open && !blank && !item && IndentOf(line) == continuation) {
      const std::vector<std::string_view> more = WordsOf(line);
      words.insert(words.end(), more.begin(), more.end());
      continue;
    }
    if (i > 0) {
      close();
      out += '\n';
    }
    if (blank) {
      out += line;
      continue;
    }
    const std::size_t textColumn = item ? *item : IndentOf(line);
    head = std::string(line.substr(0, textColumn));
    // A term too wide for the text to start beside it: its text starts on the next line.
    continuation = textColumn < Width / 2 ? textColumn : IndentOf(line) + 4;
    words = WordsOf(line.substr(textColumn));
    open = true;
  }
  close();
  return out;
}

std::string OptionHelpText(std::string_view Term, std::string_view Text, std::size_t Column) {
  std::string out = "  ";
  out += Term;
  if (Text.empty()) return out + '\n';
  if (out.size() + 2 > Column) {
    out += '\n';
    out.append(Column, ' ');
  } else {
    out.append(Column - out.size(), ' ');
  }
  for (const char c : Text) {
    out += c;
    if (c == '\n') out.append(Column, ' ');
  }
  return out + '\n';
}

std::optional<std::string> UnknownOptionProblem(const std::vector<std::string>& Arguments,
                                                const std::vector<TKnownOption>& Known) {
  const auto find = [&](std::string_view name) -> const TKnownOption* {
    for (const TKnownOption& option : Known) {
      if (std::find(option.Names.begin(), option.Names.end(), name) != option.Names.end()) {
        return &option;
      }
    }
    return nullptr;
  };
  for (std::size_t i = 0; i < Arguments.size(); ++i) {
    const std::string& argument = Arguments[i];
    if (argument == "--") break;
    if (argument.size() < 2 || argument[0] != '-' || IsNumber(argument)) continue;
    const std::string name = argument.substr(0, argument.find('='));
    if (const TKnownOption* option = find(name)) {
      if (option->TakesValue && name.size() == argument.size()) ++i;  // its value follows
      continue;
    }
    std::string problem = "unknown option " + name;
    std::string nearest;
    std::size_t best = 3;  // more than two edits suggests nothing
    for (const TKnownOption& option : Known) {
      for (const std::string& candidate : option.Names) {
        if (candidate.rfind("--", 0) != 0) continue;
        std::size_t distance = EditDistance(name, candidate);
        // A name cut short ("--coll") means the option it begins.
        if (name.size() > 3 && candidate.rfind(name, 0) == 0) {
          distance = std::min<std::size_t>(distance, 1);
        }
        if (distance < best) {
          best = distance;
          nearest = candidate;
        }
      }
    }
    if (!nearest.empty()) problem += "; did you mean " + nearest + "?";
    return problem;
  }
  return std::nullopt;
}

}  // namespace vandrel
