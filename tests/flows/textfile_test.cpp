#include "flows/textfile.h"

#include <gtest/gtest.h>

namespace vandrel {
namespace {

TEST(SaveMethodTest, ReplacesOnlyWhatTheNewFileCanTakeOverWhole) {
  const TSaveFacts own{.Owner = 1000, .Group = 100, .User = 1000};
  const struct {
    const char* Label;
    TSaveFacts Facts;
    TSaveMethod Method;
  } cases[] = {
      {"the user's own file", own, TSaveMethod::Replace},
      {"a file of another user", {.Owner = 0, .Group = 100, .User = 1000}, TSaveMethod::InPlace},
      {"a group the user is not in", {.Owner = 1000, .Group = 50, .User = 1000,
                                      .UserInGroup = false}, TSaveMethod::InPlace},
      {"root saving anyone's file", {.Owner = 1000, .Group = 50, .User = 0,
                                     .UserInGroup = false}, TSaveMethod::Replace},
      {"other hard links", {.Links = 2, .Owner = 1000, .Group = 100, .User = 1000},
       TSaveMethod::InPlace},
      {"root and other hard links", {.Links = 3}, TSaveMethod::InPlace},
      {"a closed folder", {.Owner = 1000, .User = 1000, .FolderWritable = false},
       TSaveMethod::InPlace},
      {"no regular file", {.Regular = false}, TSaveMethod::InPlace},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseSaveMethod(c.Facts), c.Method) << c.Label;
  }
}

}  // namespace
}  // namespace vandrel
