/*
 * Works on UTF-8 at the byte level through one strict decoder that checks each sequence against
 * the well-formed byte ranges. Validation, lossy repair, code-point iteration, trimming and
 * quoting for messages all rest on it. Quoting repairs the text first, then walks it code point by
 * code point, escaping a fixed set and writing other non-printing code points by hex value. The
 * remaining helpers (ASCII case, JSON escaping, digits, splitting) work on single bytes.
 */
#include "common/text.hpp"

namespace common::text {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 when ill-formed (then `bad` is the length of
// the maximal invalid prefix to replace by one U+FFFD, at least 1).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  // Only the first continuation byte gets a narrowed range; later ones always take 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // E0 needs A0 or above to bar overlong three-byte forms, and ED at most 9F to bar the
    // surrogates D800 to DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    // F0 needs 90 or above to bar overlong four-byte forms, and F4 at most 8F to stay within
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1 (only overlong two-byte forms), F5 to FF and stray continuation bytes 80 to BF end
    // here with bad = 1.
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
    // bad counts the bytes accepted so far, so a failure at byte k leaves it at k: for E2 82 41,
    // 82 passes (bad = 2) and 41 fails, so E2 82 become one U+FFFD and 41 is decoded next.
    bad = k + 1;
  }
  return len;
}

// C0 and C1 controls, DEL, the soft hyphen, zero-width, bidirectional and other format characters,
// the byte order mark, interlinear annotation marks and private-use areas count as non-printing,
// so quoted writes them as escapes.
bool prints(char32_t c) noexcept {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
      c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000)
    return false;
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t bad;
    const auto n = decode(s, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The range picks the length; the lead byte gets its marker bits and each continuation byte six
// bits: U+00E9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view s) {
  // Valid input is copied without a second walk; the 8 spare bytes allow for growth, since one bad
  // byte becomes three.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t bad;
    const auto n = decode(s, i, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quoted(std::string_view raw) {
  // After the repair, decode_utf8 never meets an ill-formed sequence; any U+FFFD it returns comes
  // from the text itself and prints.
  const std::string s = utf8_lossy(raw);
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = decode_utf8(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (prints(cp)) {
      append_utf8(out, cp);
    } else {
      static const char* hex = "0123456789abcdef";
      std::string digits;
      for (char32_t v = cp; v != 0 || digits.empty(); v >>= 4) digits.insert(digits.begin(), hex[v & 0xF]);
      out += "\\u{" + digits + "}";
    }
  }
  out += '"';
  return out;
}

std::string quoted_simple(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

char32_t decode_utf8(std::string_view s, std::size_t& i) noexcept {
  char32_t cp = 0;
  std::size_t bad;
  const auto n = decode(s, i, cp, bad);
  // An ill-formed sequence advances i by bad, the same span utf8_lossy replaces, so both walks
  // stay in step.
  i += n == 0 ? bad : n;
  return n == 0 ? 0xFFFD : cp;
}

bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_utf8(s, next))) break;
    begin = next;
  }
  // Find the last non-space code point by walking forward once.
  std::size_t last_end = begin;
  // last_end is the byte end of the last non-space code point: for "  a b" then U+3000 the result
  // is "a b"; all-space text leaves last_end at begin and gives an empty view.
  for (std::size_t i = begin; i < s.size();)
    if (!is_white_space(decode_utf8(s, i))) last_end = i;
  return s.substr(begin, last_end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) noexcept {
  if (suffix.size() > s.size()) return false;
  const auto tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    auto a = tail[i], b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

bool only_digits(std::string_view s) noexcept {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

std::vector<std::string_view> split_at(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const auto j = s.find(sep, i);
    // When no separator remains the tail from i is the last part: "a,,b" gives "a", "" and "b",
    // and a trailing separator adds an empty last part.
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

}  // namespace common::text
