/*
 * Tests splitting a path into named segments, each carrying its cumulative path, and the matching
 * split of an already-read path. It also tests joining segments back into a path, and spotting
 * archive names. "/" and "\" both separate names and empty parts are dropped. A leading drive such
 * as "C:" roots the segment paths at "C:/" instead of "/".
 */
#include <gtest/gtest.h>

#include "panel-core/nav.hpp"
#include "panel-core/segments.hpp"

namespace panel_core {
namespace {

using Segs = std::vector<PathSegment>;

TEST(Segments, ParseTable) {
  struct Case {
    const char* path;
    Segs want;
  };
  // For example, "/home//user/" drops the empty parts between and after the slashes, giving two
  // segments, and relative input such as "a\b/c" still yields paths starting at "/".
  const Case cases[] = {
      {"", {}},
      {"/", {}},
      {"\\", {}},
      {"//\\\\/", {}},
      {"/home//user/", {{"home", "/home"}, {"user", "/home/user"}}},
      {"C:\\Users\\me", {{"C:", "C:/"}, {"Users", "C:/Users"}, {"me", "C:/Users/me"}}},
      {"/C:/Users/me", {{"C:", "C:/"}, {"Users", "C:/Users"}, {"me", "C:/Users/me"}}},
      {"C:", {{"C:", "C:/"}}},
      // A colon after the first name's letter is part of a name: the path still starts at "/", never relative.
      {"/pub/a:b", {{"pub", "/pub"}, {"a:b", "/pub/a:b"}}},
      {"/pub/x:", {{"pub", "/pub"}, {"x:", "/pub/x:"}}},
      {"/pub/x:/y", {{"pub", "/pub"}, {"x:", "/pub/x:"}, {"y", "/pub/x:/y"}}},
      {"a\\b/c", {{"a", "/a"}, {"b", "/a/b"}, {"c", "/a/b/c"}}},
      {"/x.zip/in", {{"x.zip", "/x.zip"}, {"in", "/x.zip/in"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_path_to_segments(c.path), c.want) << c.path;
    // The providers' default splitting follows the same rule.
    EXPECT_EQ(fm_core::rpc::default_path_segments(c.path), c.want) << c.path;
  }
}

// A path already read keeps its names whole: a "\" after "C:/" is part of a name, and no level path is
// ever relative.
TEST(Segments, OfAReadPathKeepTheNamesAsRead) {
  using common::path::Reading;
  struct Case {
    const char* path;
    Segs want;
  };
  const Case cases[] = {
      {"/", {}},
      {"C:\\", {{"C:", "C:/"}}},
      {"c:\\Users\\me", {{"c:", "c:/"}, {"Users", "c:/Users"}, {"me", "c:/Users/me"}}},
      {"/C:\\/w/x\\..\\..", {{"C:", "C:/"}, {"w", "C:/w"}, {"x\\..\\..", "C:/w/x\\..\\.."}}},
      {"/tmp/x:y", {{"tmp", "/tmp"}, {"x:y", "/tmp/x:y"}}},
      {"/home/a\\b", {{"home", "/home"}, {"a\\b", "/home/a\\b"}}},
  };
  for (const auto& c : cases) {
    // Read in disk mode; segments_of then keeps a backslash inside a name instead of splitting on
    // it.
    auto read = common::path::read_request_path(c.path, Reading::disk);
    ASSERT_TRUE(read) << c.path << ": " << read.error();
    EXPECT_EQ(segments_of(*read), c.want) << c.path;
  }
}

TEST(Segments, JoinUsesOnlyNamesAndShapesLikeASegmentPath) {
  struct Case {
    Segs segs;
    const char* want;
  };
  // Only the names count: given paths such as "ignored" or "/elsewhere" have no effect, and an
  // empty first name gives "//x".
  const Case cases[] = {
      {{}, "/"},
      {{{"C:", "ignored"}}, "C:/"},
      {{{"C:", ""}, {"Users", ""}}, "C:/Users"},
      {{{"docs", "/elsewhere"}}, "/docs"},
      {{{"pub", ""}, {"a:b", ""}}, "/pub/a:b"},
      {{{"in", ""}, {"b.tar.gz", ""}}, "/in/b.tar.gz"},
      {{{"", ""}, {"x", ""}}, "//x"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_segments_to_path(c.segs), c.want);
}

TEST(Segments, IsArchiveTable) {
  struct Case {
    const char* name;
    bool want;
  };
  // A name counts as an archive when it ends, in any case, in .zip, .tgz, .tar or .tar.gz; a bare
  // ".zip" qualifies, while .gz alone, .tar.bz2, .7z or a trailing "/" do not.
  const Case cases[] = {
      {"Backup.ZIP", true}, {"x.tgz", true}, {"x.TAR.GZ", true}, {".zip", true},       {"a.tar", true},
      {"a.Tar.Gz", true},   {"zip", false},  {"a.gz", false},    {"x.tar.bz2", false}, {"x.7z", false},
      {"", false},          {"azip", false}, {".tar.g", false},  {"x.zip/", false},    {"\xc3\x89t\xc3\xa9.ZIP", true},
  };
  for (const auto& c : cases) EXPECT_EQ(nav::is_archive(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace panel_core
