/*
 * Checks how a name that came from a listing is matched back to the folder entry it stands for:
 * restore_listed_name returns the name to use or a refusal text, and may_be_lossy tells whether a
 * path carries the replacement character.
 */
#include "functions/remote/names.hpp"

#include <gtest/gtest.h>

namespace zandrel_functions::remote {
namespace {

TEST(RemoteNames, AListedNameFindsTheEntryItStandsForOrIsRefused) {
  const std::string latin = "caf\xE9.txt";          // not UTF-8
  const std::string shown = "caf\xEF\xBF\xBD.txt";  // its lossy form, also a valid name of its own
  // The refusal names the shown form, since that is the only spelling the caller had.
  const std::string ambiguous = "Ambiguous name: more than one entry is listed as " + shown;
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> folder;
    std::string want;  // the name to use, or the refusal
  };
  const std::vector<Case> cases = {
      {"the one entry that reads so", shown, {"a.txt", latin}, latin},
      {"the entry whose own bytes these are", shown, {"a.txt", shown}, shown},
      {"two that read alike", shown, {latin, shown}, ambiguous},
      {"two ill-formed spellings", shown, {"caf\xFF.txt", latin}, ambiguous},
      {"none: the name as it is", shown, {"cafe.txt"}, shown},
      {"a name without U+FFFD is never changed", "cafe.txt", {latin}, "cafe.txt"},
  };
  for (const auto& c : cases) {
    auto got = restore_listed_name(c.name, c.folder);
    // The name and the refusal are compared as one string, so getting the wrong branch shows as a
    // text mismatch.
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.what;
  }
  EXPECT_TRUE(may_be_lossy("/a/" + shown));
  // Raw non-UTF-8 bytes alone do not count as lossy; only the replacement character's bytes do.
  EXPECT_FALSE(may_be_lossy("/a/" + latin));
}

}  // namespace
}  // namespace zandrel_functions::remote
