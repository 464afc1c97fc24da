#pragma once
// Local time: formatting for display and turning local wall-clock fields back into one instant.
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// "%Y-%m-%d %H:%M:%S" in the local time zone.
std::string format_local(std::int64_t unix_seconds);

struct LocalFields {
  int year;
  int month;  // 1..12
  int day;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The Unix seconds of a local wall-clock time when it names exactly one instant; 0 when it names none
// (a gap when clocks go forward, or invalid fields) or two (the repeated hour when clocks go back).
std::int64_t local_to_unix_exact(const LocalFields& f);

// The local fields of an instant.
LocalFields unix_to_local(std::int64_t unix_seconds);

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (no time zone involved).
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Fields read as UTC; nothing when they name no such date or time (31 Feb, 24:00).
std::optional<std::int64_t> utc_to_unix(const LocalFields& f);

// A local wall-clock time as one instant, always: a time the clocks repeat gives the earlier of its two
// instants, and a time they skip is read with the offset in force before the change (02:30 in a gap
// that jumps from 02:00 to 03:00 gives the instant shown as 03:30). Nothing for invalid fields.
std::optional<std::int64_t> local_to_unix_resolved(const LocalFields& f);

// Parses a local time with one of the patterns "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y %b %e %H:%M",
// "%b %e %Y" (the whole text must match) and resolves it with local_to_unix_exact; 0 when it does not parse.
std::int64_t parse_local(std::string_view text, std::string_view pattern);
// The same pattern, resolved with local_to_unix_resolved; 0 when it does not parse.
std::int64_t parse_local_resolved(std::string_view text, std::string_view pattern);
// A remote listing's local time text, "%Y-%m-%d %H:%M:%S" or "%Y-%m-%d %H:%M" (as the panel writes it),
// resolved with local_to_unix_resolved; 0 when it is neither.
std::int64_t parse_listed_local(std::string_view text);

// The local fields of many instants, as a listing has them: the zone is consulted once per quarter hour.
// A quarter hour whose UTC offset changes inside it, whose local start is not on a quarter hour, or whose
// year is outside 1000..9999 has no fields here (the caller takes its general path).
class QuarterHourClock {
 public:
  bool fields(std::int64_t t, LocalFields& out);

 private:
  std::int64_t block_ = INT64_MIN;
  LocalFields start_{};
  bool plain_ = false;
};

// format_local through `clock`: the zone is consulted once per quarter hour, not once per instant.
std::string format_local(std::int64_t unix_seconds, QuarterHourClock& clock);

// The system's time zone rules are read again (tests change TZ).
void reset_time_zone();

}  // namespace platform
