/*
 * Converts between Unix seconds and local wall-clock fields through the C library's time zone
 * rules. Formatting and unix_to_local go through localtime_r. local_to_unix_exact tries mktime
 * with both DST states and keeps only an answer that round-trips, while local_to_unix_resolved
 * reads the wall time as UTC and subtracts an offset from a day before or after. The parse
 * functions feed strptime fields into one of those two. QuarterHourClock caches the start of the
 * current 900-second block, so instants in the same quarter hour are formatted without asking the
 * zone again.
 */
#include "platform/time.hpp"

#include <algorithm>
#include <ctime>
#include <string>

namespace platform {

// Makes later localtime_r and mktime calls read TZ again.
void reset_time_zone() { ::tzset(); }

std::string format_local(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // Empty text when the instant cannot be broken down.
  if (!::localtime_r(&t, &tm)) return {};
  char buf[64];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

LocalFields unix_to_local(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::int64_t local_to_unix_exact(const LocalFields& f) {
  // Day is only checked against 31: mktime moves 31 Feb into early March, and the round trip below
  // then rejects it.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour < 0 || f.hour > 23 || f.minute < 0 ||
      f.minute > 59 || f.second < 0 || f.second > 60)
    return 0;
  std::int64_t found[2];
  int count = 0;
  // Try both DST states; keep each result whose local fields round-trip to the input.
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    tm.tm_isdst = dst;
    const std::time_t t = ::mktime(&tm);
    // -1 is also the instant one second before 1970, so a result dated 31 Dec 1969 goes on to the
    // round-trip check instead of counting as failure.
    if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) continue;
    const auto back = unix_to_local(t);
    if (back.year != f.year || back.month != f.month || back.day != f.day || back.hour != f.hour ||
        back.minute != f.minute || back.second != f.second)
      continue;
    // When both DST guesses land on the same instant, it counts once.
    if (count == 1 && found[0] == t) continue;
    found[count++] = t;
  }
  return count == 1 ? found[0] : 0;
}

namespace {

std::optional<LocalFields> parse_fields(std::string_view text, std::string_view pattern) {
  const std::string s(text);
  const std::string p(pattern);
  std::tm tm{};
  // strptime leaves fields the pattern lacks untouched; without this, a pattern with no day would
  // give day 0.
  tm.tm_mday = 1;
  const char* end = ::strptime(s.c_str(), p.c_str(), &tm);
  // Text left over after the pattern rejects the whole parse.
  if (!end || *end != '\0') return std::nullopt;
  return LocalFields{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::optional<long> utc_offset_at(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!::localtime_r(&tt, &tm)) return std::nullopt;
  // Seconds east of UTC in force at t.
  return tm.tm_gmtoff;
}

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1900 is not a leap year; 2000 is.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

void put_digits(char* p, int v, int n) {
  // Writes v right-aligned in n digits with leading zeros: 7 with n 2 gives 07.
  for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::optional<std::int64_t> utc_to_unix(const LocalFields& f) {
  // Unlike local_to_unix_exact, the day is checked against the month's real length, so 29 Feb
  // passes only in leap years.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) || f.hour < 0 || f.hour > 23 ||
      f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 60)
    return std::nullopt;
  // 1970-01-02 01:00:00 gives 1 * 86400 + 3600 = 90000.
  return days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

std::optional<std::int64_t> local_to_unix_resolved(const LocalFields& f) {
  const auto wall = utc_to_unix(f);
  if (!wall) return std::nullopt;
  // Offsets change at most once within a day of any time: the offsets a day before and a day after are
  // the two candidates, and each holds when the zone agrees at the instant it gives.
  const auto before = utc_offset_at(*wall - 86400);
  const auto after = utc_offset_at(*wall + 86400);
  if (!before || !after) return std::nullopt;
  const std::int64_t first = *wall - *before, second = *wall - *after;
  const bool first_holds = utc_offset_at(first) == before;
  const bool second_holds = utc_offset_at(second) == after;
  // Both holding means the time repeats: with offsets 7200 before and 3600 after, first is an hour
  // earlier and is kept.
  if (first_holds && second_holds) return std::min(first, second);
  if (second_holds) return second;
  return first;  // holds, or the time was skipped: read with the offset before the change
}

std::int64_t parse_local(std::string_view text, std::string_view pattern) {
  const auto f = parse_fields(text, pattern);
  return f ? local_to_unix_exact(*f) : 0;
}

std::int64_t parse_local_resolved(std::string_view text, std::string_view pattern) {
  const auto f = parse_fields(text, pattern);
  if (!f) return 0;
  return local_to_unix_resolved(*f).value_or(0);
}

std::int64_t parse_listed_local(std::string_view text) {
  // A text that does not match the seconds pattern gives 0 and is tried again without seconds.
  if (const auto t = parse_local_resolved(text, "%Y-%m-%d %H:%M:%S")) return t;
  return parse_local_resolved(text, "%Y-%m-%d %H:%M");
}

std::string format_local(std::int64_t unix_seconds, QuarterHourClock& clock) {
  LocalFields f{};
  if (!clock.fields(unix_seconds, f)) return format_local(unix_seconds);
  // 19 characters, YYYY-MM-DD HH:MM:SS; index 10 keeps the space from the fill.
  std::string out(19, ' ');
  char* p = out.data();
  put_digits(p, f.year, 4);
  p[4] = '-';
  put_digits(p + 5, f.month, 2);
  p[7] = '-';
  put_digits(p + 8, f.day, 2);
  put_digits(p + 11, f.hour, 2);
  p[13] = ':';
  put_digits(p + 14, f.minute, 2);
  p[16] = ':';
  put_digits(p + 17, f.second, 2);
  return out;
}

bool QuarterHourClock::fields(std::int64_t t, LocalFields& out) {
  // Floor division, so negative times fall in the block below: -1 and -900 are block -1, and -901
  // is block -2.
  const std::int64_t block = t >= 0 ? t / 900 : -((-t + 899) / 900);
  if (block != block_) {
    block_ = block;
    const auto start = static_cast<std::time_t>(block * 900);
    const auto end = start + 899;
    std::tm first{}, last{};
    // The cache holds only when the offset is the same at both ends, the block starts on a whole
    // local quarter hour, and the year has exactly four digits for put_digits.
    plain_ = ::localtime_r(&start, &first) && ::localtime_r(&end, &last) && first.tm_gmtoff == last.tm_gmtoff &&
             first.tm_sec == 0 && first.tm_min % 15 == 0 && first.tm_year + 1900 >= 1000 &&
             first.tm_year + 1900 <= 9999;
    start_ = {first.tm_year + 1900, first.tm_mon + 1, first.tm_mday, first.tm_hour, first.tm_min, 0};
  }
  if (!plain_) return false;
  // Only the minutes and seconds differ inside a quarter hour.
  const int rest = static_cast<int>(t - block_ * 900);
  out = start_;
  out.minute += rest / 60;
  out.second = rest % 60;
  return true;
}

}  // namespace platform
