#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/time.hpp"

namespace {
struct TzGuard {
  explicit TzGuard(const char* tz) {
    ::setenv("TZ", tz, 1);
    platform::reset_time_zone();
  }
  ~TzGuard() {
    ::setenv("TZ", "UTC", 1);
    platform::reset_time_zone();
  }
};
}  // namespace

TEST(LocalTime, FormatsInTheLocalZone) {
  TzGuard tz("Europe/Berlin");
  EXPECT_EQ(platform::format_local(0), "1970-01-01 01:00:00");
  EXPECT_EQ(platform::format_local(1700000000), "2023-11-14 23:13:20");
}

TEST(LocalTime, ExactlyOneInstantOrZero) {
  TzGuard tz("Europe/Berlin");
  // 2024-03-31 02:30 does not exist (clocks jump 02:00 -> 03:00); 2024-10-27 02:30 happens twice.
  EXPECT_EQ(platform::local_to_unix_exact({2024, 3, 31, 2, 30, 0}), 0);
  EXPECT_EQ(platform::local_to_unix_exact({2024, 10, 27, 2, 30, 0}), 0);
  EXPECT_EQ(platform::local_to_unix_exact({2024, 10, 27, 3, 30, 0}), 1729996200);  // after the fold: CET
  EXPECT_EQ(platform::local_to_unix_exact({2023, 11, 14, 23, 13, 20}), 1700000000);
  EXPECT_EQ(platform::local_to_unix_exact({2023, 2, 30, 0, 0, 0}), 0);  // no such day
  EXPECT_EQ(platform::local_to_unix_exact({2023, 13, 1, 0, 0, 0}), 0);
}

TEST(LocalTime, ParsesThePatterns) {
  TzGuard tz("UTC");
  EXPECT_EQ(platform::parse_local("2023-11-14 22:13:20", "%Y-%m-%d %H:%M:%S"), 1700000000);
  EXPECT_EQ(platform::parse_local("2023-11-14 22:13", "%Y-%m-%d %H:%M"), 1700000000 - 20);
  EXPECT_EQ(platform::parse_local("2023 Nov 14 22:13", "%Y %b %e %H:%M"), 1700000000 - 20);
  EXPECT_EQ(platform::parse_local("Nov  1 2023", "%b %e %Y"), 1698796800);
  EXPECT_EQ(platform::parse_local("2023-11-14 22:13:20 junk", "%Y-%m-%d %H:%M:%S"), 0);
  EXPECT_EQ(platform::parse_local("garbage", "%b %e %Y"), 0);
}
