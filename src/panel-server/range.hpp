#pragma once
// Single byte ranges of a Range header, as the streaming route serves them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace panel_server {

struct ByteRange {
  std::uint64_t first = 0;  // inclusive
  std::uint64_t last = 0;   // inclusive
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The first range of a "bytes=" value against a body of `length` bytes; none when it does not read
// as a satisfiable range.
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t length);

// True when every byte is a tab or visible ASCII (0x20..0x7E): only such a value counts as present.
bool is_visible_header_value(std::string_view value) noexcept;

}  // namespace panel_server
