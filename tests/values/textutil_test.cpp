#include "values/textutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "values/errors.h"

namespace vandrel {
namespace {

TEST(StrToIntStrictTest, ConvertsTheNumberForms) {
  static const struct {
    const char* text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"42", 42},
      {" 42", 42},
      {"   42", 42},
      {"42 ", std::nullopt},
      {"\t42", std::nullopt},
      {"+7", 7},
      {"-7", -7},
      {"012", 12},
      {"0", 0},
      {"-0", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"$1f", 31},
      {"$1F", 31},
      {"x10", 16},
      {"X10", 16},
      {"-$10", -16},
      {"+$10", 16},
      {"$FFFFFFFF", -1},
      {"$80000000", -2147483647 - 1},
      {"-$80000000", -2147483647 - 1},
      {"$7FFFFFFF", 2147483647},
      {"$000000001", 1},
      {"$100000000", std::nullopt},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0000000000000000000012", 12},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"-0x", std::nullopt},
      {"x", std::nullopt},
      {"- 5", std::nullopt},
      {"--5", std::nullopt},
      {"+-5", std::nullopt},
      {"5-", std::nullopt},
      {"1.5", std::nullopt},
      {"12a", std::nullopt},
      {"$1g", std::nullopt},
      {"0x1F ", std::nullopt},
      {"00x1F", std::nullopt},
      {"0$1F", std::nullopt},
      {"$-1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToIntStrict(c.text), c.value) << "text: \"" << c.text << "\"";
  }
}

TEST(StrToIntDefTest, GivesTheDefaultForTextThatIsNotANumber) {
  EXPECT_EQ(StrToIntDef("17", -1), 17);
  EXPECT_EQ(StrToIntDef("17 ", -1), -1);
  EXPECT_EQ(StrToIntDef("", 5), 5);
  EXPECT_EQ(StrToIntDef("-3", 0), -3);
}

TEST(TrimTest, RemovesCodesUpToBlankFromBothEnds) {
  static const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" a b ", "a b"},
      {std::string("\0\t\r\n x \x1f", 9), "x"},
      {"\x7f" "x\x7f", "\x7f" "x\x7f"},
      {"\xa0x\xa0", "\xa0x\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.text), c.trimmed) << "text: \"" << c.text << "\"";
}

TEST(LowerCaseTest, LowersAsciiAndLatin1Capitals) {
  EXPECT_EQ(LowerCase("TCP Router-1;Web"), "tcp router-1;web");
  // Latin-1: \xC0..\xDE become \xE0..\xFE, except the multiplication sign \xD7.
  EXPECT_EQ(LowerCase("\xC0\xC9\xD6\xD7\xD8\xDE\xDF\xFF"), "\xE0\xE9\xF6\xD7\xF8\xFE\xDF\xFF");
  EXPECT_EQ(LowerCase("@[`{"), "@[`{");
}

TEST(IntToStrTest, PrintsDecimal) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(-42), "-42");
  EXPECT_EQ(IntToStr(4294967295LL), "4294967295");
  EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
}

TEST(ElideTextTest, KeepsShortTextAndCutsLongText) {
  const struct {
    std::string Text;
    std::size_t Max;
    std::string Shown;
  } cases[] = {
      {"", 5, ""},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcde... (6 characters)"},
      {std::string(5'000'000, 'x'), 3, "xxx... (5000000 characters)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ElideText(c.Text, c.Max), c.Shown) << c.Text.substr(0, 10) << " " << c.Max;
  }
}

TEST(SysErrorMessageTest, GivesTheSystemText) {
  EXPECT_FALSE(SysErrorMessage(2).empty());
  EXPECT_NE(SysErrorMessage(2), SysErrorMessage(13));
  EXPECT_FALSE(SysErrorMessage(123456).empty());
}

}  // namespace
}  // namespace vandrel
