#include "host-functions/os_services.hpp"

#include "common/text.hpp"

namespace zandrel_functions::os_services {

std::string from_wide(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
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
  if (!p) return {};
  return from_wide(std::u16string_view(p));
}

std::vector<char16_t> to_wide(std::string_view text) {
  std::vector<char16_t> out;
  out.reserve(text.size() + 1);
  // Ill-formed bytes become U+FFFD as the decoder replaces them.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = common::text::decode_utf8(text, i);
    if (cp >= 0x10000) {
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
