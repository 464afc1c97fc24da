/*
 * Reads the first range of an HTTP Range header value as inclusive byte offsets clipped to a
 * body's length, and checks header values for visible ASCII. Numbers are parsed by hand, so blanks
 * inside them, any sign but a leading plus, and values beyond 64 bits are refused rather than
 * wrapped.
 */
#include "panel-server/range.hpp"

namespace panel_server {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Digits with one optional leading "+", fitting 64 bits unsigned.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that v * 10 + d stays within UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

bool is_visible_header_value(std::string_view value) noexcept {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t length) {
  // An empty body has no satisfiable range.
  if (length == 0) return std::nullopt;
  constexpr std::string_view prefix = "bytes=";
  if (value.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view spec = value.substr(prefix.size());
  // Only the first of several comma-separated ranges is served, and the rest are dropped.
  if (auto comma = spec.find(','); comma != std::string_view::npos) spec = spec.substr(0, comma);
  spec = trim(spec);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view head = spec.substr(0, dash);
  const std::string_view tail = spec.substr(dash + 1);
  ByteRange r;
  if (head.empty()) {
    const auto suffix = number(tail);
    if (!suffix || *suffix == 0) return std::nullopt;
    // Suffix form: "bytes=-500" on length 1000 gives 500..999, and a suffix longer than the body
    // gives the whole body.
    r.first = *suffix >= length ? 0 : length - *suffix;
    r.last = length - 1;
  } else {
    const auto first = number(head);
    if (!first) return std::nullopt;
    r.first = *first;
    if (tail.empty()) {
      r.last = length - 1;
    } else {
      const auto last = number(tail);
      if (!last) return std::nullopt;
      // "bytes=0-5000" on length 1000 is clipped to 0..999.
      r.last = std::min(*last, length - 1);
    }
  }
  // A start past the body, or a reversed range such as "bytes=9-3", is unsatisfiable.
  if (r.first >= length || r.first > r.last) return std::nullopt;
  return r;
}

}  // namespace panel_server
