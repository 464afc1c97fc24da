#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/request_path.hpp"
#include "platform/drives.hpp"

TEST(DriveTable, ParsesAndIgnoresMalformedEntries) {
  auto t = platform::parse_drive_table("d=/mnt/d/;C=/srv/c;bad;1=/x;E=relative;Z=;c=/srv/c2");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].letter, 'C');
  EXPECT_EQ(t[0].root, "/srv/c2");
  EXPECT_EQ(t[1].letter, 'D');
  EXPECT_EQ(t[1].root, "/mnt/d");
}

TEST(DriveTable, AValueThatGivesNoDriveOrIgnoresAnEntrySaysSoOnStandardError) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {"garbage",
       {"VARNOLT_DRIVES: the entry \"garbage\" is ignored (expected a letter, \"=\" and an absolute path, as in "
        "\"C=/srv/c\")",
        "VARNOLT_DRIVES \"garbage\" gives no drive: the drive list is empty"}},
      {"C:/srv",
       {"VARNOLT_DRIVES: the entry \"C:/srv\" is ignored (expected a letter, \"=\" and an absolute path, as in "
        "\"C=/srv/c\")",
        "VARNOLT_DRIVES \"C:/srv\" gives no drive: the drive list is empty"}},
      {"C=/srv;D=relative;;",
       {"VARNOLT_DRIVES: the entry \"D=relative\" is ignored (expected a letter, \"=\" and an absolute path, as "
        "in \"C=/srv/c\")"}},
      {"C=/srv;d=/mnt/d/", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::drive_table_warnings(c.value), c.want) << c.value;

  ::setenv("VARNOLT_DRIVES", "C=relative", 1);
  testing::internal::CaptureStderr();
  platform::reload_drive_table();
  const std::string told = testing::internal::GetCapturedStderr();
  ::unsetenv("VARNOLT_DRIVES");
  platform::reload_drive_table();
  EXPECT_NE(told.find("varnolt: VARNOLT_DRIVES \"C=relative\" gives no drive"), std::string::npos) << told;
}

TEST(DriveTable, DefaultIsOneDriveAtRoot) {
  ::unsetenv("VARNOLT_DRIVES");
  platform::reload_drive_table();
  ASSERT_EQ(platform::drive_table().size(), 1u);
  EXPECT_EQ(platform::drive_table()[0].letter, 'C');
  EXPECT_EQ(platform::drive_table()[0].root, "/");
}

TEST(ToNative, MapsDriveFormsAndKeepsOthers) {
  ::setenv("VARNOLT_DRIVES", "C=/srv/c;D=/", 1);
  platform::reload_drive_table();
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\", "/srv/c"},
      {"C:", "/srv/c"},
      {"c:/Users/me", "/srv/c/Users/me"},
      {"C:\\Users\\me\\", "/srv/c/Users/me"},
      {"C:\\a\\..\\..\\..\\etc", "/srv/c/etc"},  // never above the drive root
      {"C:\\./x/./y", "/srv/c/x/y"},
      {"D:\\tmp", "/tmp"},
      {"D:\\..", "/"},
      {"/tmp/x", "/tmp/x"},
  };
  for (const auto& c : cases) {
    auto r = platform::to_native(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // A text that is neither would be completed by the current folder: refused ("C:x" has no separator after
  // the colon, and "a:b" is what the disk's conversion makes of a panel's "/a:b").
  for (const char* relative : {"relative/x", "C:x", "a:b", "", "."}) {
    auto r = platform::to_native(relative);
    ASSERT_FALSE(r.has_value()) << relative << " gave " << *r;
    EXPECT_EQ(r.error().display(), common::path::not_a_disk_path(relative)) << relative;
  }
  auto missing = platform::to_native("Q:\\x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  ::unsetenv("VARNOLT_DRIVES");
  platform::reload_drive_table();
}

// On this disk "\" and bytes that are not UTF-8 are legal in names: a listed name must reach its own
// entry, or be refused, and never reach another one.
TEST(ToNative, ListedNamesReachTheirOwnEntryOrAreRefused) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("drives_names_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sub");
  fs::create_directories(root / "dst" / "inner");
  fs::create_directories(root / "Users" / "me");
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  touch(root / "victim.txt");
  touch(root / "sub" / "..\\victim.txt");
  touch(root / "sub" / "a\\b.txt");
  touch(root / "bad\xff.txt");
  touch(root / "two\xfe.txt");
  touch(root / "two\xfd.txt");
  ::setenv("VARNOLT_DRIVES", ("C=" + root.string()).c_str(), 1);
  platform::reload_drive_table();
  const std::string r = root.string();
  struct Case {
    std::string in;
    std::optional<std::string> out;  // none: refused
  } cases[] = {
      {"C:\\sub/..\\victim.txt", r + "/sub/..\\victim.txt"},  // the listed entry, not C:/victim.txt
      {"C:\\sub/a\\b.txt", r + "/sub/a\\b.txt"},
      {"C:\\dst/inner/..\\..\\escaped.txt", std::nullopt},    // a new name that would climb
      {"C:/sub\\..", std::nullopt},                           // never the folder above a name...
      {"C:/sub\\.", std::nullopt},                            // ...nor the folder the name is in
      {"C:\\/\\", std::nullopt},                              // nor the drive's root
      {"C:\\dst/inner/x\\y.txt", r + "/dst/inner/x\\y.txt"},  // a new name: no folder "x" to fall into
      {"C:\\Users\\me", r + "/Users/me"},                     // typed with "\" separators
      {"C:\\Users\\me/new", r + "/Users/me/new"},
      {"C:\\bad\xEF\xBF\xBD.txt", r + "/bad\xff.txt"},  // the listed form of a name that is not UTF-8
      {r + "/bad\xEF\xBF\xBD.txt", r + "/bad\xff.txt"},
      {"C:\\new\xEF\xBF\xBD", r + "/new\xEF\xBF\xBD"},
      {"C:\\two\xEF\xBF\xBD.txt", std::nullopt},  // two entries read so
  };
  for (const auto& c : cases) {
    auto got = platform::to_native(c.in);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().display();
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << *got;
    }
  }
  fs::remove_all(root);
  ::unsetenv("VARNOLT_DRIVES");
  platform::reload_drive_table();
}
