#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/drives.hpp"

TEST(DriveTable, ParsesAndIgnoresMalformedEntries) {
  auto t = platform::parse_drive_table("d=/mnt/d/;C=/srv/c;bad;1=/x;E=relative;Z=;c=/srv/c2");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].letter, 'C');
  EXPECT_EQ(t[0].root, "/srv/c2");
  EXPECT_EQ(t[1].letter, 'D');
  EXPECT_EQ(t[1].root, "/mnt/d");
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
      {"relative/x", "relative/x"},
      {"C:x", "C:x"},  // not a drive path: no separator after the colon
  };
  for (const auto& c : cases) {
    auto r = platform::to_native(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  auto missing = platform::to_native("Q:\\x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  ::unsetenv("VARNOLT_DRIVES");
  platform::reload_drive_table();
}
