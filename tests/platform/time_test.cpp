#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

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

// Fields given per quarter hour are those of the instant itself; the quarter hours that hold a clock
// change, or whose local start is off the quarter (Lord Howe's half-hour shift keeps them on it), are
// left to the caller, never given wrong.
TEST(LocalTime, QuarterHourClockAgreesWithTheZone) {
  const std::int64_t times[] = {0,          899,        900,        86399,      -1,         -2000000000, 1700000000,
                                1698539400, 1711846799, 1711846800, 1711850399, 1711850400, 253402300800};
  for (const char* zone : {"Europe/Berlin", "Australia/Lord_Howe", "America/St_Johns", "Asia/Kathmandu", "UTC"}) {
    TzGuard tz(zone);
    platform::QuarterHourClock clock;
    for (auto t : times) {
      platform::LocalFields got{};
      if (!clock.fields(t, got)) continue;
      const auto want = platform::unix_to_local(t);
      EXPECT_EQ(std::tie(got.year, got.month, got.day, got.hour, got.minute, got.second),
                std::tie(want.year, want.month, want.day, want.hour, want.minute, want.second))
          << zone << " " << t;
    }
    platform::LocalFields f{};
    EXPECT_FALSE(clock.fields(253402387200, f)) << zone;  // 10000-01-02 UTC: the year 10000 everywhere
    EXPECT_TRUE(clock.fields(1700000000, f)) << zone;
  }
}
