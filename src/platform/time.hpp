#pragma once
// Local time: formatting for display and turning local wall-clock fields back into one instant.
#include <climits>
#include <cstdint>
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

// Parses a local time with one of the patterns "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y %b %e %H:%M",
// "%b %e %Y" (the whole text must match) and resolves it with local_to_unix_exact; 0 when it does not parse.
std::int64_t parse_local(std::string_view text, std::string_view pattern);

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

// The system's time zone rules are read again (tests change TZ).
void reset_time_zone();

}  // namespace platform
