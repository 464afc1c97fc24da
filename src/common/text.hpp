#pragma once
// Text helpers shared by every layer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// The bytes with every ill-formed sequence replaced by U+FFFD (as a lossy decoder does).
std::string utf8_lossy(std::string_view s);

// The code point at s[i] (i < s.size()), advancing i past it. An ill-formed sequence (overlong, surrogate,
// past U+10FFFF, cut short) gives U+FFFD and is passed over as utf8_lossy replaces it.
char32_t decode_utf8(std::string_view s, std::size_t& i) noexcept;

// The Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// The quoted form used inside messages: "..." with \" \\ \t \r \n \0 escaped and any other
// non-printing character written \u{hex} (lower-case, no padding).
std::string quoted(std::string_view s);

// The quoted form that escapes only a double quote and a backslash.
std::string quoted_simple(std::string_view s);

// Append a JSON string literal as a compact writer does: quote, backslash and control characters escaped
// (\b \f \n \r \t, else \u00xx), everything else as it is. The text must be valid UTF-8.
void append_json_string(std::string& out, std::string_view s);

// The text without Unicode White_Space at either end.
std::string_view trim_unicode(std::string_view s) noexcept;

// Append the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);

// ASCII-only helpers; the program never folds case by locale.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ends_with_ci(std::string_view s, std::string_view suffix) noexcept;
// One or more ASCII digits and nothing else.
bool only_digits(std::string_view s) noexcept;
// Every part of `s` between the `sep` characters, empty ones included ("" gives one empty part).
std::vector<std::string_view> split_at(std::string_view s, char sep);

}  // namespace common::text
