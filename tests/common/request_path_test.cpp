#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/request_path.hpp"

namespace path = common::path;
using path::Reading;

namespace {

const std::string kDot = path::kDotName;
const std::string kNul = path::kNulPath;
std::string not_a_path(const std::string& quoted) {
  return "Invalid path: " + quoted + " is neither a drive path nor an absolute path";
}

}  // namespace

// Each text read as this disk reads it: the provider form it becomes, or the refusal.
TEST(RequestPath, DiskReadingSettlesTheFormOnce) {
  struct Case {
    std::string in;
    std::string want;  // the provider form, or the refusal's text
    std::string last;
  } cases[] = {
      // A panel's own forms: entered from the drive list, built from a whole path, a native path.
      {"/C:\\/docs/a.txt", "/C:\\/docs/a.txt", "a.txt"},
      {"/C:/docs/a.txt", "/C:\\/docs/a.txt", "a.txt"},
      {"C:/docs/a.txt", "/C:\\/docs/a.txt", "a.txt"},
      {"/tmp/x/a.txt", "/tmp/x/a.txt", "a.txt"},
      // Typed with "\": every "\" separates, so the last name is cut there too.
      {"C:\\work\\in\\b.txt", "/C:\\/work/in/b.txt", "b.txt"},
      {"D:\\lk\\big.bin", "/D:\\/lk/big.bin", "big.bin"},
      {"/C:\\work/in\\b.txt", "/C:\\/work/in/b.txt", "b.txt"},
      // After "C:/" or "C:\/" a "\" is part of a listed name; on a native path always.
      {"/C:/sub/..\\victim.txt", "/C:\\/sub/..\\victim.txt", "..\\victim.txt"},
      {"/C:\\/sub/a\\b", "/C:\\/sub/a\\b", "a\\b"},
      {"/tmp/L/..\\..\\x", "/tmp/L/..\\..\\x", "..\\..\\x"},
      // Roots, and separators that name nothing.
      {"C:", "/C:\\", ""},
      {"/C:\\", "/C:\\", ""},
      {"/C:\\/", "/C:\\", ""},
      {"C:\\\\", "/C:\\", ""},
      {"c:/", "/c:\\", ""},
      {"/", "/", ""},
      {"//", "/", ""},
      {"/tmp//x/", "/tmp/x", "x"},
      // Names are data: blanks, controls and colons inside stay.
      {"/tmp/ a\t/b:c", "/tmp/ a\t/b:c", "b:c"},
      {"/:b/c:", "/:b/c:", "c:"},  // the conversion drops no "/" before ":b"
      // A "." or ".." component, however it is written.
      {"/C:/docs/..", kDot, ""},
      {"C:\\docs\\sub\\..\\..", kDot, ""},
      {"C:\\work\\in\\D:\\..\\c\\top.txt", kDot, ""},
      {"/C:\\/a/./b", kDot, ""},
      {"/tmp/../etc/passwd", kDot, ""},
      {"/..", kDot, ""},
      // Relative paths, and drive-relative ones ("C:x" means the drive's current folder).
      {"", not_a_path("\"\""), ""},
      {"in-cwd.txt", not_a_path("\"in-cwd.txt\""), ""},
      {"%", not_a_path("\"%\""), ""},
      {"..", not_a_path("\"..\""), ""},
      {"a/../../b", not_a_path("\"a/../../b\""), ""},
      {"C:..", not_a_path("\"C:..\""), ""},
      {"/C:..", not_a_path("\"/C:..\""), ""},
      {"C:x\\y", not_a_path("\"C:x\\\\y\""), ""},
      {"1:\\x", not_a_path("\"1:\\\\x\""), ""},
      {"/\xC3\xA9:x", not_a_path("\"/\xC3\xA9:x\""), ""},  // the conversion counts characters, not bytes
      {"//a:b", not_a_path("\"//a:b\""), ""},              // would be written back as "/a:b"
      {std::string("/tmp/a\0b", 8), kNul, ""},
  };
  for (const auto& c : cases) {
    auto got = path::read_request_path(c.in, Reading::disk);
    if (!got) {
      EXPECT_EQ(got.error(), c.want) << c.in;
      continue;
    }
    EXPECT_EQ(got->text(), c.want) << c.in;
    EXPECT_EQ(got->last_name(), c.last) << c.in;
  }
}

TEST(RequestPath, ServerReadingCutsAtSlashOnly) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"/pub/a\\b", "/pub/a\\b"},
      {"/..\\important.txt", "/..\\important.txt"},
      {"/a:b/x", "/a:b/x"},
      {"/C:\\docs\\..", "/C:\\docs\\.."},  // one name at the server's root
      {"/pub//x/", "/pub/x"},
      {"/pub/../x", kDot},
      {"/pub/.", kDot},
      {"C:\\x", "Invalid path: \"C:\\\\x\" does not start with \"/\""},
      {"pub/x", "Invalid path: \"pub/x\" does not start with \"/\""},
  };
  for (const auto& c : cases) {
    auto got = path::read_request_path(c.in, Reading::server);
    EXPECT_EQ(got ? got->text() : got.error(), c.want) << c.in;
  }
}

// Before the panel is known a path passes when either reading takes it and neither finds a component
// that climbs; a written one needs a last name that a new entry may take.
TEST(RequestPath, RoutesRefuseWhatNoReadingTakes) {
  struct Case {
    std::string in;
    bool written;
    std::optional<std::string> refused;
  } cases[] = {
      {"/a:b/x", false, std::nullopt},  // a server's folder "a:b"
      {"/C:\\docs\\..", false, kDot},   // one name on a server, but a climb on this disk
      {"C:\\docs\\..", false, kDot},
      {"x", false, not_a_path("\"x\"")},
      {"/C:\\/work/new.txt", true, std::nullopt},
      {"/C:\\", true, "Invalid name: an entry needs a name"},
      {"/", true, "Invalid name: an entry needs a name"},
      {"/C:/sub/a\\b", true, "Invalid name: \"a\\\\b\" holds \"/\" or \"\\\", which would reach another folder"},
      {"C:\\sub\\a.txt", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = path::check_request_path(c.in, c.written);
    if (c.refused) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), *c.refused) << c.in;
    } else {
      EXPECT_TRUE(got) << c.in << ": " << got.error();
    }
  }
}

// A new name is one component; the entry a panel enters is one name its listing holds, where "\" may be part
// of the name but "/" never is.
TEST(RequestPath, NamesAreOneComponent) {
  const std::string sep = "holds \"/\" or \"\\\", which would reach another folder";
  const std::string slash = "holds \"/\", which would reach another folder";
  const std::string needs = "Invalid name: an entry needs a name";
  struct Case {
    std::string in;
    std::optional<std::string> refused;  // as a new name
    std::optional<std::string> listed;   // as a listed name
  } cases[] = {
      {"a.txt", std::nullopt, std::nullopt},
      {" a b ", std::nullopt, std::nullopt},
      {"...", std::nullopt, std::nullopt},
      {"a:b", std::nullopt, std::nullopt},
      {"", needs, needs},
      {".", kDot, kDot},
      {"..", kDot, kDot},
      {"../../top.txt", "Invalid name: \"../../top.txt\" " + sep, "Invalid name: \"../../top.txt\" " + slash},
      {"tmp/x/VICTIM", "Invalid name: \"tmp/x/VICTIM\" " + sep, "Invalid name: \"tmp/x/VICTIM\" " + slash},
      {"/etc/passwd", "Invalid name: \"/etc/passwd\" " + sep, "Invalid name: \"/etc/passwd\" " + slash},
      {"/", "Invalid name: \"/\" " + sep, "Invalid name: \"/\" " + slash},
      {"a\\b", "Invalid name: \"a\\\\b\" " + sep, std::nullopt},
      {"x\\..\\..", "Invalid name: \"x\\\\..\\\\..\" " + sep, std::nullopt},
      {"C:\\", "Invalid name: \"C:\\\\\" " + sep, std::nullopt},
      {std::string("a\0b", 3), kNul, kNul},
  };
  for (const auto& c : cases) {
    for (const auto& [got, want] :
         {std::pair{path::check_name(c.in), c.refused}, std::pair{path::check_listed_name(c.in), c.listed}}) {
      if (want) {
        ASSERT_FALSE(got) << c.in;
        EXPECT_EQ(got.error(), *want) << c.in;
      } else {
        EXPECT_TRUE(got) << c.in << ": " << got.error();
      }
    }
  }
}

// A folder a panel is sent to whole is cut into levels at "/" and "\": no level is "." or "..".
TEST(RequestPath, AFolderOpenedWholeHasNoDotLevel) {
  for (const char* ok : {"", "/", "/pub/data", "\\pub\\data", "pub", "/pub/.../x", "/.hidden"})
    EXPECT_TRUE(path::check_levels(ok)) << ok;
  for (const char* climbs : {"..", "/pub/../..", "\\pub\\..", "/pub/./x", "pub\\.\\x"}) {
    auto got = path::check_levels(climbs);
    ASSERT_FALSE(got) << climbs;
    EXPECT_EQ(got.error(), kDot) << climbs;
  }
}

TEST(RequestPath, WithinComparesComponentsAndTheDriveLetterInAnyCase) {
  auto read = [](const char* p) { return *path::read_request_path(p, Reading::disk); };
  EXPECT_TRUE(read("C:\\w\\a.zip\\x").within(read("/C:\\/w/a.zip")));
  EXPECT_TRUE(read("/c:/w/a.zip").within(read("/C:\\/w/a.zip")));
  EXPECT_FALSE(read("/C:\\/w/a.zipper").within(read("/C:\\/w/a.zip")));
  EXPECT_FALSE(read("/D:\\/w/a.zip/x").within(read("/C:\\/w/a.zip")));
  EXPECT_FALSE(read("/w/a.zip/x").within(read("/C:\\/w/a.zip")));
}
