#include "platform/hostname.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/text.hpp"

namespace platform {
namespace {

// Decodes the code point starting at s[i] (s is valid UTF-8) and its length.
char32_t decode_at(const std::string& s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) { len = 1; return c; }
  if (c < 0xE0) { len = 2; return ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); }
  if (c < 0xF0) { len = 3; return ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F); }
  len = 4;
  return ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
}

// The Unicode White_Space property.
bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string trim_unicode(const std::string& s) {
  std::size_t begin = 0, end = s.size(), len = 0;
  while (begin < end && is_space(decode_at(s, begin, len))) begin += len;
  // Find the last non-space code point by walking forward once.
  std::size_t last_end = begin;
  for (std::size_t i = begin; i < end; i += len)
    if (!is_space(decode_at(s, i, len))) last_end = i + len;
  return s.substr(begin, last_end - begin);
}

}  // namespace

std::string compute_hostname(const std::string& hostname_file, const std::optional<std::string>& hostname_env) {
  std::ifstream in(hostname_file, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad() && common::text::is_valid_utf8(text)) {
      auto trimmed = trim_unicode(text);
      if (!trimmed.empty()) return trimmed;
    }
  }
  if (hostname_env && !hostname_env->empty() && common::text::is_valid_utf8(*hostname_env)) return *hostname_env;
  return "Computer";
}

std::string hostname() {
  static const std::string name = [] {
    const char* env = std::getenv("HOSTNAME");
    return compute_hostname("/etc/hostname", env ? std::optional<std::string>(env) : std::nullopt);
  }();
  return name;
}

}  // namespace platform
