// The help's layout and the unknown options' messages (apps/commandline.h).

#include "apps/commandline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vandrel {
namespace {

TEST(WrapHelpText, FillsParagraphsAndItemsWithinTheWidth) {
  const struct {
    const char* Label;
    std::string Text;
    std::size_t Width;
    std::string Wrapped;
  } cases[] = {
      {"short lines of one paragraph are joined", "  one two\n  three", 20, "  one two three"},
      {"a long line breaks at spaces, keeping its indentation", "  alpha beta gamma delta", 13,
       "  alpha beta\n  gamma delta"},
      {"an item's text continues under its text",
       "  --drop P    a datagram is built and counted", 32,
       "  --drop P    a datagram is\n              built and counted"},
      {"a word longer than a line stays whole", "  abcdefghijklmnop qr", 10,
       "  abcdefghijklmnop\n  qr"},
      {"blank lines, headings and new indentation start paragraphs",
       "Heading:\n  text one\n\n    quoted\n  text two", 40,
       "Heading:\n  text one\n\n    quoted\n  text two"},
      {"an item after prose starts a new paragraph", "  prose\n  v5  NetFlow", 40,
       "  prose\n  v5  NetFlow"},
      {"a trailing newline stays", "  a\n  b\n", 40, "  a b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrapHelpText(c.Text, c.Width), c.Wrapped) << c.Label;
  }
}

// An option's term and text stay an item at every length of the term, the one a single column
// short of the text's column included (CLI11 2.1.2 sets that one off by one space, which read as
// prose and wrapped its text under the term).
TEST(OptionHelpText, KeepsEveryTermApartFromItsText) {
  const struct {
    const char* Label;
    std::string Term;
    std::string Laid;
  } cases[] = {
      {"a short term", "--port N", "  --port N    the port of ...\n"},
      {"two columns short", "--burst NN", "  --burst NN  the port of ...\n"},
      {"one column short", "--burst NNN", "  --burst NNN\n              the port of ...\n"},
      {"as long as the column", "--burst NNNN", "  --burst NNNN\n              the port of ...\n"},
      {"longer", "--burst NNNNNNN", "  --burst NNNNNNN\n              the port of ...\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OptionHelpText(c.Term, "the port of ...", 14), c.Laid) << c.Label;
    // Reflowed at a narrow width, the text continues under itself, not under the term.
    const std::string wrapped =
        WrapHelpText(OptionHelpText(c.Term, "the port of the collector", 14), 30);
    EXPECT_NE(wrapped.find("\n              collector"), std::string::npos)
        << c.Label << ":\n" << wrapped;
  }
  EXPECT_EQ(OptionHelpText("--quiet", "", 14), "  --quiet\n");
  EXPECT_EQ(OptionHelpText("--x", "one\ntwo", 8), "  --x   one\n        two\n");
}

TEST(UnknownOptionProblem, NamesTheFirstUnknownOptionAndTheNearestKnownOne) {
  const std::vector<TKnownOption> known = {
      {{"--collector"}, true}, {{"--packets"}, true}, {{"--print"}, false},
      {{"-V", "--version"}, false}};
  const struct {
    std::vector<std::string> Arguments;
    std::optional<std::string> Problem;
  } cases[] = {
      {{"--packets", "3", "lab.vdx"}, std::nullopt},
      {{"--packets", "-3", "-"}, std::nullopt},  // a value, and standard input
      {{"--packets=3", "-V"}, std::nullopt},
      {{"--", "--colector"}, std::nullopt},  // after "--" nothing is an option
      {{"--colector", "x"}, "unknown option --colector; did you mean --collector?"},
      {{"--pakets=3"}, "unknown option --pakets; did you mean --packets?"},
      {{"--coll"}, "unknown option --coll; did you mean --collector?"},
      {{"--print", "--frobnicate"}, "unknown option --frobnicate"},
      {{"-x"}, "unknown option -x"},
      {{"-5"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnknownOptionProblem(c.Arguments, known), c.Problem)
        << ::testing::PrintToString(c.Arguments);
  }
}

}  // namespace
}  // namespace vandrel
