/*
 * Converts text between UTF-16 code units and UTF-8. from_wide joins each valid surrogate pair
 * into one code point and turns any lone surrogate into U+FFFD. to_wide first passes the input
 * through utf8_lossy, then splits code points above U+FFFF into surrogate pairs and ends the
 * vector with a 0 unit.
 */
#include "functions/host/os_services.hpp"

#include "common/text.hpp"

namespace zandrel_functions::os_services {

std::string from_wide(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; `i` then skips the low
      // half.
      common::text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      common::text::append_utf8(out, 0xFFFD);
    } else {
      common::text::append_utf8(out, u);
    }
  }
  return out;
}

std::string from_wide_ptr(const char16_t* p) {
  // A null pointer gives an empty string instead of reading through it.
  if (!p) return {};
  return from_wide(std::u16string_view(p));
}

std::vector<char16_t> to_wide(std::string_view text) {
  const std::string s = common::text::utf8_lossy(text);
  std::vector<char16_t> out;
  out.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if (c < 0xE0) { cp = c & 0x1F; len = 2; }
    else if (c < 0xF0) { cp = c & 0x0F; len = 3; }
    else { cp = c & 0x07; len = 4; }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // Example: 0x1F600 - 0x10000 = 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and the
      // low unit is 0xDC00 + 0x200 = 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  out.push_back(0);
  return out;
}

}  // namespace zandrel_functions::os_services
