/*
 * Tests restore_path, which turns each path segment shown in lossy form back into the real entry
 * name by listing its parent through a ListFolder callback, and may_be_lossy. A segment matching
 * two distinct entries is refused, an unlistable folder leaves the segment as typed, and a listing
 * error ends the restore with its text.
 */
#include "common/lossy_names.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace common::lossy {
namespace {

// A name holding a byte that is not UTF-8; shown below is what it displays as.
const std::string latin = "caf\xE9.txt";          // not UTF-8
const std::string shown = "caf\xEF\xBF\xBD.txt";  // its lossy form, also a valid name of its own

// The exact refusal text expected when a segment could name more than one entry of folder.
std::string refusal(const std::string& folder) {
  return "\"" + shown + "\" could name more than one entry of " + folder +
         " (a name that is not UTF-8 shows like another): rename one of them";
}

// Each caller's edge cases against folders held in memory: what is listed, what cannot be, what fails.
TEST(LossyNames, ASegmentFindsTheEntryItStandsForOrIsRefused) {
  struct Case {
    const char* what;
    std::string path;
    bool last_too;
    std::map<std::string, std::vector<std::string>> folders;  // a folder missing here cannot be listed
    std::string want;                                         // the path to use, or the refusal
    std::vector<std::string> asked;                           // the folders listed, in order
  };
  // d is a folder name that is not UTF-8 and d_shown its lossy form, used for restoring an earlier
  // segment.
  const std::string d = "d\xFF", d_shown = "d\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"the one entry that reads so", "/a/" + shown, true, {{"/a", {"x.txt", latin}}}, "/a/" + latin, {"/a"}},
      {"the entry whose own bytes these are", "/a/" + shown, true, {{"/a", {"x.txt", shown}}}, "/a/" + shown, {"/a"}},
      {"two that read alike", "/a/" + shown, true, {{"/a", {latin, shown}}}, refusal("/a"), {"/a"}},
      {"two ill-formed spellings", "/" + shown, true, {{"/", {"caf\xFF.txt", latin}}}, refusal("/"), {"/"}},
      {"one name listed twice is one entry", "/" + shown, true, {{"/", {latin, latin}}}, "/" + latin, {"/"}},
      {"none: the name as it is", "/a/" + shown, true, {{"/a", {"cafe.txt"}}}, "/a/" + shown, {"/a"}},
      {"a path without U+FFFD is never listed", "/a/cafe.txt", true, {{"/a", {latin}}}, "/a/cafe.txt", {}},
      {"a folder that cannot be listed leaves it", "/a/" + shown, true, {}, "/a/" + shown, {"/a"}},
      {"a new last name stays as typed",
       "/" + d_shown + "/" + shown,
       false,
       {{"/", {d}}},
       "/" + d + "/" + shown,
       {"/"}},
      {"each folder is listed as restored so far",
       "/" + d_shown + "/" + shown,
       true,
       {{"/", {d}}, {"/" + d, {latin}}},
       "/" + d + "/" + latin,
       {"/", "/" + d}},
      {"a relative path starts at the empty folder", shown, true, {{"", {latin}}}, latin, {""}},
      {"separators stay as they are", "/a//" + d_shown + "/", true, {{"/a", {d}}}, "/a//" + d + "/", {"/a"}},
      {"a trailing \"/\" keeps the last name last", "/a/" + shown + "/", false, {}, "/a/" + shown + "/", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // The fake lister records each folder asked for, feeds every stored name to each, and answers
    // unlisted for folders the case does not hold.
    const ListFolder list = [&](const std::string& folder, const EachName& each) -> TextResult<Listed> {
      asked.push_back(folder);
      const auto it = c.folders.find(folder);
      if (it == c.folders.end()) return Listed::unlisted;
      for (const auto& n : it->second) each(n);
      return Listed::names;
    };
    // last_too says whether the last segment is looked up as well; when false it stays as typed,
    // as for a name about to be created.
    auto got = restore_path(c.path, c.last_too, list);
    // A restored path and a refusal are both compared as plain text.
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

TEST(LossyNames, AFailedListingEndsTheRestoreWithItsText) {
  const ListFolder list = [](const std::string&, const EachName&) -> TextResult<Listed> {
    return err(std::string("connection lost"));
  };
  auto got = restore_path("/a/" + shown, true, list);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "connection lost");
  // may_be_lossy is true for the shown form and false for a raw name that is not UTF-8.
  EXPECT_TRUE(may_be_lossy("/a/" + shown));
  EXPECT_FALSE(may_be_lossy("/a/" + latin));
}

}  // namespace
}  // namespace common::lossy
