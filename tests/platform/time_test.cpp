#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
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

// Listings of remote servers need one instant for every local time: the earlier one where clocks go
// back, the offset before the change where they jump ahead.
TEST(LocalTime, ResolvedAcrossClockChanges) {
  struct Case {
    const char* zone;
    platform::LocalFields f;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"Europe/Berlin", {2023, 10, 29, 1, 59, 59}, 1698537599},  // CEST, before the repeated hour
      {"Europe/Berlin", {2023, 10, 29, 2, 0, 0}, 1698537600},    // repeated: 00:00Z, not 01:00Z
      {"Europe/Berlin", {2023, 10, 29, 2, 30, 0}, 1698539400},   // repeated: 00:30Z, not 01:30Z
      {"Europe/Berlin", {2023, 10, 29, 2, 59, 59}, 1698541199},
      {"Europe/Berlin", {2023, 10, 29, 3, 0, 0}, 1698544800},  // CET again
      {"Europe/Berlin", {2024, 3, 31, 1, 59, 59}, 1711846799},
      {"Europe/Berlin", {2024, 3, 31, 2, 0, 0}, 1711846800},   // skipped: read as CET, shown as 03:00 CEST
      {"Europe/Berlin", {2024, 3, 31, 2, 30, 0}, 1711848600},  // skipped
      {"Europe/Berlin", {2024, 3, 31, 3, 0, 0}, 1711846800},   // the first CEST second
      {"Europe/Berlin", {2023, 11, 14, 23, 13, 20}, 1700000000},
      {"Europe/Berlin", {1970, 1, 1, 1, 0, 0}, 0},
      {"Europe/Berlin", {1901, 1, 1, 0, 0, 0}, -2177456400},
      {"America/New_York", {2023, 11, 5, 1, 30, 0}, 1699162200},    // repeated: EDT, the earlier
      {"America/New_York", {2023, 3, 12, 2, 30, 0}, 1678606200},    // skipped: read as EST
      {"Australia/Lord_Howe", {2023, 4, 2, 1, 45, 0}, 1680360300},  // half an hour repeated
      {"UTC", {2024, 2, 29, 12, 0, 0}, 1709208000},
      {"UTC", {2023, 2, 29, 12, 0, 0}, std::nullopt},  // no such day
      {"UTC", {2023, 4, 31, 0, 0, 0}, std::nullopt},
      {"UTC", {2023, 13, 1, 0, 0, 0}, std::nullopt},
      {"UTC", {2023, 1, 1, 24, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    TzGuard tz(c.zone);
    EXPECT_EQ(platform::local_to_unix_resolved(c.f), c.want)
        << c.zone << " " << c.f.year << "-" << c.f.month << "-" << c.f.day << " " << c.f.hour << ":" << c.f.minute;
  }
  TzGuard tz("Europe/Berlin");
  EXPECT_EQ(platform::parse_local_resolved("2023-10-29 02:30:00", "%Y-%m-%d %H:%M:%S"), 1698539400);
  EXPECT_EQ(platform::parse_local_resolved("2024-03-31 02:30", "%Y-%m-%d %H:%M"), 1711848600);
  EXPECT_EQ(platform::parse_local_resolved("2023-10-29 02:30", "%Y-%m-%d %H:%M:%S"), 0);
}

// Every instant of a range, in every kind of zone: a resolved local time read back shows the same local
// time (the instant itself, or the other of a repeated pair), and UTC fields match the C library's.
TEST(LocalTime, ResolvedAndUtcAgreeWithTheCLibrary) {
  for (const char* zone : {"Europe/Berlin", "America/St_Johns", "Australia/Lord_Howe", "Asia/Kathmandu"}) {
    TzGuard tz(zone);
    for (std::int64_t t = 1698530000; t < 1698560000; t += 397) {
      const auto local = platform::unix_to_local(t);
      const auto back = platform::local_to_unix_resolved(local);
      ASSERT_TRUE(back) << zone << " " << t;
      EXPECT_LE(*back, t) << zone << " " << t;
      EXPECT_EQ(platform::format_local(*back), platform::format_local(t)) << zone << " " << t;
    }
  }
  for (std::int64_t t = -5000000000; t < 260000000000; t += 86399 * 397 + 13) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ASSERT_TRUE(::gmtime_r(&tt, &tm));
    EXPECT_EQ(platform::utc_to_unix({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}),
              t);
  }
}

// A listing's texts through one clock are the texts made one by one, changes of offset included.
TEST(LocalTime, FormatsThroughAClock) {
  for (const char* zone : {"Europe/Berlin", "Australia/Lord_Howe", "UTC"}) {
    TzGuard tz(zone);
    platform::QuarterHourClock clock;
    for (std::int64_t t : {1698537599LL, 1698537600LL, 1698541199LL, 1698541200LL, 1711846799LL, 1711846800LL, 0LL,
                           -1LL, -2000000000LL, 253402300799LL, 253402300800LL, 1700000000LL})
      EXPECT_EQ(platform::format_local(t, clock), platform::format_local(t)) << zone << " " << t;
  }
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
