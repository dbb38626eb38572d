#include <gtest/gtest.h>

#include <string>

#include "values/QelNetworkTypes.h"

namespace vandrel {
namespace {

std::string Counts(const TQelNetTextAnalysis& a) {
  return std::to_string(a.Dashes) + ' ' + std::to_string(a.Dots) + ' ' + std::to_string(a.Stars) +
         ' ' + std::to_string(a.Slashes) + ' ' + std::to_string(a.Digits) + ' ' +
         std::to_string(a.HexLetters) + ' ' + std::to_string(a.Letters) + ' ' +
         std::to_string(a.Others);
}

TEST(AnalyzeTextTest, CountsCharacterClasses) {
  // Order: Dashes Dots Stars Slashes Digits HexLetters Letters Others.
  static const struct {
    std::string text;
    const char* counts;
  } cases[] = {
      {"", "0 0 0 0 0 0 0 0"},
      {"10.0.0.1-5", "1 3 0 0 6 0 0 0"},
      {"a b", "0 0 0 0 0 2 2 0"},
      {"   ", "0 0 0 0 0 0 0 0"},
      {"*/-.", "1 1 1 1 0 0 0 0"},
      {"AFaf GZgz", "0 0 0 0 0 4 8 0"},
      {"0123456789", "0 0 0 0 10 0 0 0"},
      {"#;_\t\x7f\x80\xe9\xff", "0 0 0 0 0 0 0 8"},
      {std::string("\0", 1), "0 0 0 0 0 0 0 1"},
      {"router1.example-net/24", "1 1 0 1 3 5 16 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Counts(TQelNetValue::AnalyzeText(c.text)), c.counts) << "text: \"" << c.text << "\"";
  }
}

TEST(NetValueTest, StartsAsNoneWithoutComment) {
  TQelNetValue value;
  EXPECT_EQ(value.Kind, nvkNone);
  EXPECT_EQ(value.Comment, "");
  EXPECT_EQ(value.GetText(), "none");
}

TEST(NetValueTest, TakesTheWordsAnyAndNoneExactly) {
  static const struct {
    const char* text;
    TQelNetValueKind kind;
  } cases[] = {
      {"any", nvkAny},     {"none", nvkNone},      {"any;c", nvkAny},   {"none;c", nvkNone},
      {"Any", nvkInvalid}, {"any ", nvkInvalid},   {" any", nvkInvalid}, {"ANY", nvkInvalid},
      {"anyx", nvkInvalid}, {"any ;all", nvkInvalid}, {"", nvkInvalid},
  };
  for (const auto& c : cases) {
    TQelNetValue value;
    value.Kind = nvkInvalid;  // a kind the base parser never sets, to see whether it took the text
    value.SetText(c.text);
    EXPECT_EQ(value.Kind, c.kind) << "text: \"" << c.text << "\"";
  }
}

TEST(NetValueTest, KeepsTheCommentUntilATextBringsANewOne) {
  TQelNetValue value;
  value.SetText("80;web");
  EXPECT_EQ(value.Comment, "web");
  value.SetText("81");
  EXPECT_EQ(value.Comment, "web");
  value.SetText("82; two;parts ");
  EXPECT_EQ(value.Comment, " two;parts ");
  value.SetText("83;");
  EXPECT_EQ(value.Comment, "");
  value.SetText("any ;all");
  EXPECT_EQ(value.Comment, "all");
}

TEST(NetValueTest, PrintsAnyAndNoneWithoutTheirComment) {
  TQelNetValue value;
  value.SetText("any;everything");
  EXPECT_EQ(value.GetText(), "any");
  value.SetText("none;nothing");
  EXPECT_EQ(value.GetText(), "none");
  EXPECT_EQ(value.Comment, "nothing");
}

TEST(NetValueTest, LeavesTheCommentSuffixForOtherKinds) {
  TQelNetValue value;
  value.Kind = nvkIp;
  EXPECT_EQ(value.GetText(), "");
  value.Comment = "gw";
  EXPECT_EQ(value.GetText(), " ;gw");
}

TEST(NetValueTest, MatchesEverythingOnlyWhenAny) {
  TQelNetValue any;
  any.SetText("any");
  TQelNetValue none;
  TQelNetValueRange range;
  range.SetText("80");
  TQelNetValueIp ip;
  EXPECT_TRUE(any.Match(range));
  EXPECT_TRUE(any.Match(ip));
  EXPECT_TRUE(any.Match(any));
  EXPECT_FALSE(none.Match(any));
  EXPECT_FALSE(none.Match(range));
}

TEST(NetValueTest, MemSizeCoversTheObjectAndTheHostName) {
  TQelNetValue base;
  TQelNetValueRange range;
  TQelNetValueProtocol protocol;
  TQelNetValueIp ip;
  EXPECT_EQ(base.GetMemSize(), static_cast<std::int64_t>(sizeof(TQelNetValue)));
  EXPECT_EQ(range.GetMemSize(), static_cast<std::int64_t>(sizeof(TQelNetValueRange)));
  EXPECT_EQ(protocol.GetMemSize(), static_cast<std::int64_t>(sizeof(TQelNetValueProtocol)));
  EXPECT_EQ(ip.GetMemSize(), static_cast<std::int64_t>(sizeof(TQelNetValueIp)));
  ip.SetText("router1;gw");
  EXPECT_EQ(ip.GetMemSize(), static_cast<std::int64_t>(sizeof(TQelNetValueIp)) + 7);
}

}  // namespace
}  // namespace vandrel
