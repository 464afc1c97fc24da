#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/path.hpp"

namespace path = common::path;

TEST(PathText, SplitCutsAtBothSeparatorsAndDropsEmptyPieces) {
  using V = std::vector<std::string_view>;
  struct Case {
    const char* in;
    V want;
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"\\", {}},
      {"//\\\\/", {}},
      {"a", {"a"}},
      {"/home//user/", {"home", "user"}},
      {"C:\\Users\\me", {"C:", "Users", "me"}},
      {"a\\b/c", {"a", "b", "c"}},
      {" / x", {" ", " x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(path::split(c.in), c.want) << c.in;
}

TEST(PathText, ShapeOfJoinedSegments) {
  struct Case {
    const char* joined;
    const char* want;
  } cases[] = {
      {"", "/"},        {"home", "/home"},      {"home/u", "/home/u"}, {"C:", "C:/"},
      {"C:/x", "C:/x"}, {"pub/a:b", "pub/a:b"}, {"pub/x:", "pub/x:/"},
  };
  for (const auto& c : cases) EXPECT_EQ(path::shape_joined(c.joined), c.want) << c.joined;
}

TEST(PathText, ParentAndLastName) {
  struct Case {
    const char* in;
    const char* parent;
    const char* last;
  } cases[] = {
      {"", ".", ""},
      {"name", ".", "name"},
      {"/", "/", ""},
      {"/name", "/", "name"},
      {"/a/b", "/a", "b"},
      {"a/b/", "a/b", ""},
      {"//x", "/", "x"},
      // Only "/" separates: a backslash is a name character on this disk.
      {"/a\\b", "/", "a\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path::parent(c.in), c.parent) << c.in;
    EXPECT_EQ(path::last_name(c.in), c.last) << c.in;
  }
}

TEST(PathText, DriveForms) {
  struct Case {
    const char* in;
    bool prefix, drive, form, root;
  } cases[] = {
      {"", false, false, false, false},
      {"C", false, false, false, false},
      {"C:", true, true, true, true},
      {"z:", true, true, true, true},
      {"c:\\", true, false, true, true},
      {"C:/", true, false, true, true},
      {"C:\\Users", true, false, true, false},
      {"C:foo", true, false, false, false},
      {"1:", false, false, false, false},
      {"@:\\", false, false, false, false},
      {"\xC3\x89:", false, false, false, false},
      {":\\", false, false, false, false},
      {"\\\\server\\share", false, false, false, false},
      {"/C:", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path::has_drive_prefix(c.in), c.prefix) << c.in;
    EXPECT_EQ(path::is_drive(c.in), c.drive) << c.in;
    EXPECT_EQ(path::is_drive_form(c.in), c.form) << c.in;
    EXPECT_EQ(path::is_drive_root(c.in), c.root) << c.in;
  }
}
