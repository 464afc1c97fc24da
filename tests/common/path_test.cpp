#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
      {"", "/"},
      {"home", "/home"},
      {"home/u", "/home/u"},
      {"C:", "C:/"},
      {"C:/x", "C:/x"},
      {"C:\\", "C:\\"},
      {"C:\\/x", "C:\\/x"},
      // A ":" elsewhere is part of a name: the path still starts at "/".
      {"pub/a:b", "/pub/a:b"},
      {"pub/x:", "/pub/x:"},
      {"a:b", "/a:b"},
      {"ab:", "/ab:"},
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

// One hidden name for every file written or set aside for a while (remote temporaries and asides, the
// moved source, the local part files), and one rule for names too long to take the additions.
TEST(PathText, HiddenBesideIsInTheSameFolderWithinAFileNameBound) {
  const std::string long_name = std::string(250, 'a') + "\xC3\xA9\xC3\xA9";  // ends in two two-byte characters
  struct Case {
    std::string path;
    std::string folder;  // what the hidden name starts with
    std::string stem;    // the name part kept
  };
  const std::vector<Case> cases = {
      {"/d/f.txt", "/d/.~", "f.txt"},
      {"f.txt", ".~", "f.txt"},
      {"/f", "/.~", "f"},
      {"/a b/caf\xC3\xA9", "/a b/.~", "caf\xC3\xA9"},
      {"/d/" + std::string(220, 'n'), "/d/.~", std::string(220, 'n')},  // long, but room for the additions
      {"/d/" + long_name, "/d/.~", std::string(246, 'a')},
      {"/d/" + std::string(245, 'a') + "\xC3\xA9", "/d/.~", std::string(245, 'a')},  // not cut inside "é"
  };
  for (const auto& c : cases) {
    const auto t = path::hidden_beside(c.path);
    ASSERT_TRUE(t.starts_with(c.folder + c.stem + ".")) << t;
    EXPECT_LE(path::last_name(t).size(), path::kMaxNameBytes) << c.path;
    const auto tail = t.substr(c.folder.size() + c.stem.size() + 1);
    EXPECT_EQ(tail.size(), 6U) << t;
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch));
    })) << t;
  }
  // Web servers as they ship refuse every name starting with ".ht" (Apache's `<FilesMatch "^\.ht">`): a
  // temporary of "html-report.pdf" must not be one of them.
  for (const std::string name : {"html-report.pdf", "http.log", "HTML", "ht", ".htaccess", "h"}) {
    const auto made = std::string(path::last_name(path::hidden_beside("/d/" + name)));
    std::string lower = made;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_FALSE(lower.starts_with(".ht")) << made;
  }
  EXPECT_NE(path::hidden_beside("/d/f"), path::hidden_beside("/d/f")) << "a new name each time";

  EXPECT_EQ(path::name_within("f.txt", 5), "f.txt");
  EXPECT_EQ(path::name_within(std::string(255, 'a'), 5), std::string(250, 'a'));
  EXPECT_EQ(path::name_within(std::string(249, 'a') + "\xC3\xA9", 5), std::string(249, 'a'));
}

// The cleaners act only on names that pass this test: it takes every name the maker gives and nothing else.
TEST(PathText, OnlyNamesTheMakerGivesPassAsHiddenBeside) {
  const std::string long_name = std::string(250, 'a') + "\xC3\xA9\xC3\xA9";
  const std::vector<std::string> targets = {
      "/d/f.txt",   "f.txt", "/f", "/a b/caf\xC3\xA9", "/d/" + long_name, "/d/" + std::string(246, 'a') + "\xC3\xA9",
      "/d/.profile"};
  for (const auto& target : targets) {
    for (int i = 0; i < 20; ++i) {
      const auto made = path::hidden_beside(target);
      EXPECT_TRUE(path::is_hidden_beside(made, target)) << made;
    }
  }
  struct Case {
    std::string hidden, target;
  };
  const std::vector<Case> refused = {
      {"/d/f.txt", "/d/f.txt"},                                             // the file itself
      {"/d/important.txt", "/d/f.txt"},                                     // a user's file
      {"/d/.f.txt", "/d/f.txt"},                                            // no tail
      {"/d/.f.txt.abc12", "/d/f.txt"},                                      // a tail too short
      {"/d/.f.txt.abc1234", "/d/f.txt"},                                    // too long
      {"/d/.f.txt.ABC123", "/d/f.txt"},                                     // letters of another case
      {"/d/.f.txt.abc-12", "/d/f.txt"},                                     // another character
      {"/d/.g.txt.abc123", "/d/f.txt"},                                     // beside another name
      {"/e/.f.txt.abc123", "/d/f.txt"},                                     // in another folder
      {"/d/sub/.f.txt.abc123", "/d/f.txt"},                                 // below it
      {"/d/..f.txt.abc123", "/d/f.txt"},                                    // an extra dot
      {"/d/.~g.txt.abc123", "/d/f.txt"},                                    // beside another name
      {"/d/.~f.txt", "/d/f.txt"},                                           // no tail
      {"/d/.~~f.txt.abc123", "/d/f.txt"},                                   // another lead
      {"/d/." + long_name + ".abc123", "/d/" + long_name},                  // a name the maker would have cut
      {"/d/." + std::string(247, 'a') + "\xC3.abc123", "/d/" + long_name},  // cut inside a character
  };
  for (const auto& c : refused) EXPECT_FALSE(path::is_hidden_beside(c.hidden, c.target)) << c.hidden;
  // Journals of a version whose hidden names started with "." alone still name them.
  EXPECT_TRUE(path::is_hidden_beside("/d/.f.txt.abc123", "/d/f.txt"));
}
