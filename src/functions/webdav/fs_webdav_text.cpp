// The texts of the WebDAV client: request URLs, status and error texts, and the scan of a listing reply.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "common/text.hpp"
#include "functions/remote/names.hpp"
#include "functions/webdav/fs_webdav_text.hpp"
#include "platform/time.hpp"

namespace zandrel_functions::fs_webdav {

namespace {

// The bytes a path segment keeps as they are: ASCII letters, digits and "-._~". Every other byte,
// each byte of a multi-byte UTF-8 name included, is percent-encoded by append_segment.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A path segment with every byte outside RFC 3986's unreserved set percent-encoded: servers read ";" as
// the start of path parameters, and others treat "=", "," or "+" as more than a name's bytes.
void append_segment(std::string& out, std::string_view seg) {
  // Upper-case hex digits, indexed by a nibble. A space (0x20) becomes "%20", ";" becomes "%3B",
  // and the two bytes of "é" (C3 A9) become "%C3%A9".
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : seg) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then the low one, so each encoded byte is always three characters.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// Gives -1 for anything that is not a hex digit, which makes percent_decode_bytes keep the "%" as
// written.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only ASCII whitespace is removed, from both ends; the view is narrowed and nothing is copied.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

void strip_trailing_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

// The character references and the five predefined entities of XML; anything else stays as written.
std::string decode_entities(std::string_view s) {
  // With no "&" at all the text is copied as it is, with no per-byte loop.
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const auto semi = s.find(';', i);
    // With no ";", or one more than 12 characters on, this "&" starts no reference: it is copied
    // literally and the scan goes on from the next byte.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    // The text between "&" and ";", such as "amp" or "#x41".
    const auto name = s.substr(i + 1, semi - i - 1);
    char32_t cp = 0;
    bool ok = true;
    if (name == "amp")
      cp = '&';
    else if (name == "lt")
      cp = '<';
    else if (name == "gt")
      cp = '>';
    else if (name == "quot")
      cp = '"';
    else if (name == "apos")
      cp = '\'';
    else if (name.size() > 1 && name[0] == '#') {
      // "&#x41;" and "&#65;" both give "A": a leading "x" or "X" selects base 16.
      const bool hexa = name[1] == 'x' || name[1] == 'X';
      const auto digits = name.substr(hexa ? 2 : 1);
      std::uint32_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hexa ? 16 : 10);
      // The whole digit run must parse and give a code point that UTF-8 can carry. "&#0;",
      // "&#xD800;", "&#x110000;", "&#12a;" and an overflowing run all fail, and the reference
      // stays as written.
      ok = !digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && v > 0 && v <= 0x10FFFF &&
           !(v >= 0xD800 && v <= 0xDFFF);
      cp = v;
    } else {
      ok = false;
    }
    if (!ok) {
      out += '&';
      continue;
    }
    // Then i jumps to the ";", and the loop's ++i moves past it.
    common::text::append_utf8(out, cp);
    i = semi;
  }
  return out;
}

// ASCII-only name characters, enough to recognise a namespace prefix before a ":" in a tag.
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Drops the namespace prefix of every element tag, whatever it is ("D:", "d:", "lp1:", ...): servers
// pick their own prefixes for the DAV namespace. In place: the text only ever gets shorter.
void fold_prefixes(std::string& s) {
  // out is the write position and i the read position. out never passes i, and char_traits::move
  // is defined for the overlapping ranges this gives.
  std::size_t out = 0;
  std::size_t i = 0;
  const auto keep = [&](std::size_t from, std::size_t n) {
    if (out != from) std::char_traits<char>::move(s.data() + out, s.data() + from, n);
    out += n;
  };
  while (i < s.size()) {
    const auto lt = s.find('<', i);
    if (lt == std::string::npos) {
      keep(i, s.size() - i);
      break;
    }
    // Everything up to and including the "<" is kept.
    keep(i, lt - i + 1);
    std::size_t j = lt + 1;
    // The "/" of a closing tag stays, so "</D:href>" folds to "</href>".
    if (j < s.size() && s[j] == '/') {
      keep(j, 1);
      ++j;
    }
    // A name directly after "<" (or "</") is a prefix only when a ":" ends it; then j skips past
    // that ":" so the prefix is not copied. "<lp1:getlastmodified>" becomes "<getlastmodified>",
    // while "<href>", "<?xml" and "<!--" stay unchanged, and attributes such as "xmlns:D" are
    // never touched.
    std::size_t k = j;
    if (k < s.size() && name_start(s[k])) {
      while (k < s.size() && name_char(s[k])) ++k;
      if (k < s.size() && s[k] == ':') j = k + 1;
    }
    // The next round copies from j, so the tag's local name and the text after it are kept.
    i = j;
  }
  // Cut to what was written: the first out bytes are the folded text.
  s.resize(out);
}

// The path of an href: of an absolute http(s) URL ("/" when it has none), else the href itself; never
// its query or fragment, which name no entry.
std::string_view path_of(std::string_view href) {
  href = href.substr(0, href.find_first_of("?#"));
  const auto scheme = href.find("://");
  if (scheme == std::string_view::npos) return href;
  const auto lower = common::text::ascii_lower(href.substr(0, scheme));
  if (lower != "http" && lower != "https") return href;
  const auto slash = href.find('/', scheme + 3);
  if (slash == std::string_view::npos) return "/";
  return href.substr(slash);
}

// Decimal only, with an optional "+": "+42" gives 42, while an empty text, "-1", "12kb" or a value
// past 64 bits gives 0.
std::uint64_t parse_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

// False once `out` would pass `limit` bytes.
bool append_utf16(std::string& out, std::string_view b, bool little, std::size_t limit) {
  // Reads one 16-bit unit at byte i in the chosen byte order; the loop keeps i + 1 within b.
  auto unit = [&](std::size_t i) {
    const auto lo = static_cast<unsigned char>(b[i + (little ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(b[i + (little ? 1 : 0)]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    // Checked before each unit, so out may pass limit by one code point's bytes; the test at the
    // end catches that last one.
    if (out.size() > limit) return false;
    char32_t u = unit(i);
    // A high surrogate followed by a low one makes one code point, and both units are used. D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 < b.size()) {
        const char32_t v = unit(i + 2);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          common::text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          i += 2;
          continue;
        }
      }
      // A high surrogate with no low one after it becomes U+FFFD and uses only its own unit, so
      // the next unit is read afresh.
      u = 0xFFFD;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    common::text::append_utf8(out, u);
  }
  // An odd byte left at the end becomes one U+FFFD.
  if (i < b.size()) common::text::append_utf8(out, 0xFFFD);
  return out.size() <= limit;
}

// Each byte through `code_point`, within `limit`.
template <class F>
bool append_bytes(std::string& out, std::string_view b, std::size_t limit, F code_point) {
  // The output has at least one byte per input byte and often more, so this reserve is only a
  // first size.
  out.reserve(std::min(b.size(), limit));
  for (unsigned char c : b) {
    if (out.size() > limit) return false;
    // Code points from 0x80 take two UTF-8 bytes, so a Latin-1 body can grow past its byte count.
    common::text::append_utf8(out, code_point(c));
  }
  return out.size() <= limit;
}

// Valid UTF-8 is returned unchanged when it fits. Otherwise each sequence is decoded and
// re-encoded, with decode_utf8 moving i past what it read. Gives nullopt when the result would
// exceed limit.
std::optional<std::string> utf8_within(std::string body, std::size_t limit) {
  if (common::text::is_valid_utf8(body)) {
    if (body.size() > limit) return std::nullopt;
    return body;
  }
  std::string out;
  out.reserve(std::min(body.size(), limit));
  for (std::size_t i = 0; i < body.size();) {
    if (out.size() > limit) return std::nullopt;
    common::text::append_utf8(out, common::text::decode_utf8(body, i));
  }
  if (out.size() > limit) return std::nullopt;
  return out;
}

// The whole type is lowered first, so the charset comes back lower-case and unquoted: 'text/xml;
// charset="UTF-8"' gives "utf-8". The result is empty when there is no "charset=".
std::string charset_of(std::string_view content_type) {
  const auto lower = common::text::ascii_lower(content_type);
  const auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  auto v = std::string_view(lower).substr(at + 8);
  v = v.substr(0, v.find(';'));
  v = trim(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Lower-case names, matched against the lowered month token; the index is the month counted from
// 0.
const char* month_names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

// RFC 2822 date and time ("Tue, 15 Nov 1994 12:45:26 GMT" and its numeric-zone forms) to Unix seconds.
std::optional<std::int64_t> parse_rfc2822(std::string_view s) {
  // An optional weekday and its comma are dropped, so "Tue, 15 Nov ..." and "15 Nov ..." both
  // parse.
  s = trim(s);
  if (const auto comma = s.find(','); comma != std::string_view::npos) s = trim(s.substr(comma + 1));
  // Returns the next token without whitespace and leaves s at the whitespace after it, or empty at
  // the end.
  auto next = [&]() {
    s = trim(s);
    const auto sp = s.find_first_of(" \t");
    auto tok = s.substr(0, sp);
    s = sp == std::string_view::npos ? std::string_view{} : s.substr(sp);
    return tok;
  };
  // The whole token must be an int; from_chars accepts a leading "-" but no "+" or spaces.
  auto num = [](std::string_view t, int& out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size();
  };
  int day = 0, year = 0, month = -1, hh = 0, mm = 0, ss = 0;
  if (!num(next(), day)) return std::nullopt;
  const auto mon = common::text::ascii_lower(next());
  for (int m = 0; m < 12; ++m)
    if (mon == month_names[m]) month = m;
  const auto ytok = next();
  if (month < 0 || !num(ytok, year)) return std::nullopt;
  // Two-digit years: "94" gives 1994 and "07" gives 2007.
  if (ytok.size() == 2) year += year < 50 ? 2000 : 1900;
  const auto time = next();
  // Accepts "HH:MM" or "HH:MM:SS"; the seconds stay 0 in the short form.
  if (time.size() != 5 && time.size() != 8) return std::nullopt;
  if (time[2] != ':' || !num(time.substr(0, 2), hh) || !num(time.substr(3, 2), mm)) return std::nullopt;
  if (time.size() == 8 && (time[5] != ':' || !num(time.substr(6, 2), ss))) return std::nullopt;
  const auto zone = next();
  // The zone must be the last token: anything after it rejects the date.
  if (!trim(s).empty()) return std::nullopt;
  int offset = 0;
  const auto z = common::text::ascii_upper(zone);
  if (z.size() == 5 && (z[0] == '+' || z[0] == '-')) {
    int hhmm = 0;
    if (!num(z.substr(1), hhmm)) return std::nullopt;
    // "+HHMM" or "-HHMM": "+0130" gives 5400 seconds and "-0500" gives -18000.
    offset = (hhmm / 100 * 60 + hhmm % 100) * 60 * (z[0] == '-' ? -1 : 1);
  } else if (z == "GMT" || z == "UT" || z == "UTC" || z == "Z") {
    offset = 0;
  } else if (z == "EST" || z == "EDT" || z == "CST" || z == "CDT" || z == "MST" || z == "MDT" || z == "PST" ||
             z == "PDT") {
    // US zones: EST is -5 hours and its daylight form EDT is one hour more, -4; likewise C is -6,
    // M is -7 and P is -8.
    const int base = z[0] == 'E' ? -5 : z[0] == 'C' ? -6 : z[0] == 'M' ? -7 : -8;
    offset = (base + (z[1] == 'D' ? 1 : 0)) * 3600;
  } else {
    return std::nullopt;
  }
  // Years before 1900 are refused, as is any zone text not matched above.
  if (year < 1900) return std::nullopt;
  // Days from the civil date: no time-zone lookups, which cost more than the rest of the scan.
  const auto utc = platform::utc_to_unix({year, month + 1, day, hh, mm, ss});
  if (!utc) return std::nullopt;  // 31 Feb and the like
  // Subtracting the offset turns local time into UTC, so 12:00 at -0500 is 17:00 UTC. "Tue, 15 Nov
  // 1994 12:45:26 GMT" gives 784903526.
  return *utc - offset;
}

// One HTTP status code and its reason phrase, for status_text.
struct Reason {
  long code;
  const char* text;
};
// Searched in order by status_text; a code not listed reads "<unknown status code>".
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

TextResult<std::string> webdav_url(std::string_view base, std::string_view path) {
  const auto shown = url_for_display(base);
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos)
    return common::err(std::string("builder error: relative URL without a base"));
  const auto scheme = common::text::ascii_lower(base.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https")
    return common::err("builder error for url (" + shown + "): URL scheme is not allowed");
  auto authority = base.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // rfind is used, so the host is whatever follows the last "@" of the authority.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority.front() == ':')
    return common::err("builder error for url (" + shown + "): empty host");
  for (unsigned char c : std::string(base) + std::string(path))
    if (c == '\r' || c == '\n' || c == '\0')
      return common::err("builder error for url (" + shown + "): the path holds a line break or NUL");
  for (unsigned char c : base)
    if (c <= ' ' || c == 0x7F) return common::err("builder error for url (" + shown + "): invalid URL character");

  std::string url(base);
  strip_trailing_slashes(url);
  std::size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  // A path of nothing but slashes names the base itself, returned without its trailing slash.
  if (i == path.size()) return url;
  // Only "/" separates: a "\\" is part of a name and goes encoded, never read as a separator; and a "."
  // or ".." segment, which URL parsing and the server would resolve to another resource, is refused.
  while (i <= path.size()) {
    const auto sep = path.find('/', i);
    const auto seg = path.substr(i, sep == std::string_view::npos ? std::string_view::npos : sep - i);
    // The same check that scan_piece applies to listed names.
    if (remote::is_dot_name(seg)) return common::err(std::string(remote::kDotName));
    url += '/';
    append_segment(url, seg);
    if (sep == std::string_view::npos) break;
    i = sep + 1;
  }
  return url;
}

TextResult<std::string> webdav_folder_url(std::string_view base, std::string_view path) {
  auto url = webdav_url(base, path);
  if (url && !url->ends_with('/')) *url += '/';
  return url;
}

std::string url_for_display(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto auth_start = scheme_end + 3;
  const auto auth_end = std::min(url.find_first_of("/?#", auth_start), url.size());
  const auto at = url.substr(auth_start, auth_end - auth_start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, auth_start)) + std::string(url.substr(auth_start + at + 1));
}

// Gives "404 Not Found", for example; a code not in kReasons gives "299 <unknown status code>".
std::string status_text(long code) {
  for (const auto& r : kReasons)
    if (r.code == code) return std::to_string(code) + " " + r.text;
  return std::to_string(code) + " <unknown status code>";
}

// The decoded bytes are then made valid UTF-8 by utf8_lossy.
std::string percent_decode(std::string_view text) { return common::text::utf8_lossy(percent_decode_bytes(text)); }

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" needs two characters after it: "100%", "%4" at the end and "%zz" are copied as
    // written. Decoded bytes may take any value, NUL and "/" included.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Finds the first "<tag" (attributes are allowed before its ">"), then the first "</tag>" after
// it. The content between is trimmed, but its entities are left for the caller. Gives nullopt when
// either end is not found, as for a self-closing "<getetag/>".
std::optional<std::string> extract_tag_content(std::string_view text, std::string_view tag) {
  std::string open = "<";
  open += tag;
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto gt = text.find('>', start);
  if (gt == std::string_view::npos) return std::nullopt;
  std::string close = "</";
  close += tag;
  close += '>';
  const auto end = text.find(close, gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim(text.substr(gt + 1, end - gt - 1)));
}

// With no limit, decode_body_within never returns nullopt because no size passes npos, so the
// dereference holds.
std::string decode_body(std::string_view body, std::string_view content_type) {
  return *decode_body_within(std::string(body), content_type, std::string::npos);
}

// A byte-order mark wins over the Content-Type charset, and a UTF-8 mark is removed. Without a
// mark, utf-16le, utf-16be, plain utf-16 (read big-endian), Latin-1 and ASCII names are converted,
// and every other charset is read as UTF-8. Gives nullopt once the result would exceed limit
// bytes.
std::optional<std::string> decode_body_within(std::string body, std::string_view content_type, std::size_t limit) {
  // Returns 256 past the end, so a body shorter than a mark never matches one.
  auto bytes = [&](std::size_t i) { return i < body.size() ? static_cast<unsigned char>(body[i]) : 256u; };
  std::string out;
  const auto utf16 = [&](std::size_t skip, bool little) -> std::optional<std::string> {
    if (!append_utf16(out, std::string_view(body).substr(skip), little, limit)) return std::nullopt;
    return std::move(out);
  };
  if (bytes(0) == 0xEF && bytes(1) == 0xBB && bytes(2) == 0xBF) {
    body.erase(0, 3);
    return utf8_within(std::move(body), limit);
  }
  if (bytes(0) == 0xFF && bytes(1) == 0xFE) return utf16(2, true);
  if (bytes(0) == 0xFE && bytes(1) == 0xFF) return utf16(2, false);
  const auto cs = charset_of(content_type);
  if (cs == "utf-16le") return utf16(0, true);
  if (cs == "utf-16be" || cs == "utf-16") return utf16(0, false);
  std::optional<std::string> done;
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "iso_8859-1" || cs == "l1") {
    // Latin-1 maps each byte to the code point of the same value.
    if (append_bytes(out, body, limit, [](unsigned char c) { return char32_t{c}; })) done = std::move(out);
    return done;
  }
  if (cs == "us-ascii" || cs == "ascii") {
    // Bytes from 0x80 are not ASCII and become U+FFFD.
    if (append_bytes(out, body, limit, [](unsigned char c) { return c < 0x80 ? char32_t{c} : char32_t{0xFFFD}; }))
      done = std::move(out);
    return done;
  }
  return utf8_within(std::move(body), limit);
}

// A date that parses is shown in local time; any other text is returned as the server wrote it.
std::string modification_text(std::string_view text) {
  const auto t = parse_rfc2822(text);
  if (!t) return std::string(text);
  return platform::format_local(*t);
}

std::optional<std::int64_t> modification_seconds(std::string_view text) { return parse_rfc2822(text); }

Listing scan_listing(std::string_view raw, std::string_view request_url) {
  return scan_owned_listing(std::string(raw), request_url);
}

// Feeds the whole text as one piece, so no reply bytes are held back between calls.
Listing scan_owned_listing(std::string text, std::string_view request_url, Names names) {
  ListingScanner scanner(request_url, names);
  scanner.feed_text(std::move(text));
  return scanner.finish();
}

// Must agree with decode_body_within: it is false exactly for the marks and charsets that the
// decoder converts from another encoding. A caller can therefore pass bytes through as they stream
// only when decoding would read them as UTF-8 anyway.
bool streams_as_utf8(std::string_view content_type, std::string_view first_bytes) {
  if (first_bytes.starts_with("\xFF\xFE") || first_bytes.starts_with("\xFE\xFF")) return false;
  if (first_bytes.starts_with("\xEF\xBB\xBF")) return true;
  const auto cs = charset_of(content_type);
  return !(cs == "utf-16le" || cs == "utf-16be" || cs == "utf-16" || cs == "iso-8859-1" || cs == "latin1" ||
           cs == "iso_8859-1" || cs == "l1" || cs == "us-ascii" || cs == "ascii");
}

// The request path goes through the same decoding as every href and loses its trailing slashes, so
// "/dav/docs/" and "/dav/docs" compare equal in scan_piece.
ListingScanner::ListingScanner(std::string_view request_url, Names names) : names_(names) {
  request_path_ = decode(path_of(request_url));
  strip_trailing_slashes(request_path_);
}

// Names::Bytes keeps the decoded bytes as they are; any other setting makes them valid UTF-8.
std::string ListingScanner::decode(std::string_view text) const {
  return names_ == Names::Bytes ? percent_decode_bytes(text) : percent_decode(text);
}

void ListingScanner::feed(std::string_view bytes) {
  // Only the new bytes are searched for a ">", so a reply without one costs no more than its length.
  if (bytes.find('>') != std::string_view::npos) closed_ = true;
  // Bytes after the last ">" wait in raw_ until a later piece brings one, or until finish.
  raw_.append(bytes);
  if (!started_) {
    // Waits for three bytes so that a UTF-8 mark split over two pieces is still seen and removed;
    // finish handles a reply shorter than that.
    if (raw_.size() < 3) return;
    if (raw_.starts_with("\xEF\xBB\xBF")) raw_.erase(0, 3);
    started_ = true;
  }
  if (!closed_) return;
  // Reset here, so the next search for ">" covers only new bytes.
  closed_ = false;
  // Up to the last ">": no tag and no UTF-8 sequence is cut there, so the pieces fold and decode as the
  // whole text would.
  const auto cut = raw_.rfind('>');
  if (cut == std::string::npos) return;
  // The text through the last ">" goes on to add_text; the tail stays in raw_.
  std::string chunk = raw_.substr(0, cut + 1);
  raw_.erase(0, cut + 1);
  add_text(std::move(chunk));
}

void ListingScanner::feed_text(std::string text) {
  started_ = true;
  add_text(std::move(text));
}

void ListingScanner::add_text(std::string chunk) {
  // Invalid UTF-8 is re-encoded sequence by sequence before folding, so the kept text is always
  // valid UTF-8.
  if (!common::text::is_valid_utf8(chunk)) {
    std::string out;
    out.reserve(chunk.size());
    for (std::size_t i = 0; i < chunk.size();) common::text::append_utf8(out, common::text::decode_utf8(chunk, i));
    chunk = std::move(out);
  }
  // Each chunk ends on ">", so no tag's prefix is split between chunks and each chunk can fold on
  // its own.
  fold_prefixes(chunk);
  if (text_.empty())
    text_ = std::move(chunk);
  else
    text_ += chunk;
  // Each "</response>" closes one entry; the text before it is scanned as one piece.
  constexpr std::string_view sep = "</response>";
  const std::string_view all(text_);
  std::size_t from = 0;
  // Text searched already holds no separator but may end in the start of one.
  const auto start = searched_ >= sep.size() ? searched_ - sep.size() + 1 : 0;
  for (auto end = all.find(sep, start); end != std::string_view::npos; end = all.find(sep, from)) {
    // The first piece also holds what came before the first response, such as the opening
    // multistatus tag; it has no href, so it is skipped.
    scan_piece(all.substr(from, end - from));
    from = end + sep.size();
  }
  // Scanned text is dropped, so only an unfinished response stays held.
  text_.erase(0, from);
  searched_ = text_.size();
}

// Flushes what feed held back: the bytes after the last ">", or a reply too short for the mark
// check.
Listing ListingScanner::finish() {
  if (!started_ && raw_.starts_with("\xEF\xBB\xBF")) raw_.erase(0, 3);
  started_ = true;
  if (!raw_.empty()) add_text(std::exchange(raw_, std::string()));
  // The text after the last separator is a candidate too.
  scan_piece(text_);
  text_.clear();
  searched_ = 0;
  return std::move(out_);
}

void ListingScanner::scan_piece(std::string_view piece) {
  if (piece.find("<href") == std::string_view::npos) return;
  const auto href = extract_tag_content(piece, "href");
  if (!href || href->empty()) return;
  // A full URL in href names the same resource as its path; a relative one is under the folder.
  auto decoded = decode(path_of(decode_entities(*href)));
  if (!decoded.starts_with('/')) decoded = request_path_ + "/" + decoded;
  strip_trailing_slashes(decoded);
  const auto slash = decoded.rfind('/');
  auto name = slash == std::string::npos ? decoded : decoded.substr(slash + 1);
  // Only the folder's own children are listed: never the folder itself, its parent, a "." or ".." that
  // would name one of them, an entry deeper down or outside the share (a name holding an encoded "/" is
  // one of these).
  const bool child = slash != std::string::npos && std::string_view(decoded).substr(0, slash) == request_path_;
  if (!child || name.empty() || remote::is_dot_name(name)) return;
  // Any of the three spellings of a collection element marks a folder, checked after prefixes were
  // folded.
  const bool is_dir = piece.find("<collection>") != std::string_view::npos ||
                      piece.find("<collection/>") != std::string_view::npos ||
                      piece.find("<collection ") != std::string_view::npos;
  const auto when = extract_tag_content(piece, "getlastmodified");
  std::string modified;
  std::optional<std::int64_t> seconds;
  if (when && !when->empty()) {
    auto written = decode_entities(*when);
    seconds = parse_rfc2822(written);
    // A parsed date is formatted in local time with clock_ and keeps its seconds; an unparsed one
    // is kept as written and has no seconds.
    modified = seconds ? platform::format_local(*seconds, clock_) : std::move(written);
  }
  // held_ grows by kEntryCost plus the lengths of the name and date text for every entry kept.
  held_ += kEntryCost + name.size() + modified.size();
  if (is_dir) {
    out_.folders.push_back({std::move(name), std::move(modified), seconds});
  } else {
    const auto len = extract_tag_content(piece, "getcontentlength");
    // A file with no getcontentlength, or with one that does not parse, gets size 0.
    out_.files.push_back({std::move(name), len ? parse_length(*len) : 0, std::move(modified), seconds});
  }
}

// Only the first response element is read: the text up to the first "</response>", or all of it
// when there is none. Gives nullopt when no response element starts there.
std::optional<EntryProps> scan_entry(std::string text) {
  fold_prefixes(text);
  const auto end = text.find("</response>");
  const std::string_view piece = std::string_view(text).substr(0, end);
  if (piece.find("<response") == std::string_view::npos) return std::nullopt;
  EntryProps out;
  out.folder = piece.find("<collection>") != std::string_view::npos ||
               piece.find("<collection/>") != std::string_view::npos ||
               piece.find("<collection ") != std::string_view::npos;
  // The size is set only from a non-empty getcontentlength; one that does not parse gives 0.
  if (const auto len = extract_tag_content(piece, "getcontentlength"); len && !len->empty())
    out.size = parse_length(*len);
  if (const auto when = extract_tag_content(piece, "getlastmodified"))
    out.modified = parse_rfc2822(decode_entities(*when)).value_or(0);
  // The ETag keeps its quotes and any "W/", with entities decoded: "&quot;abc&quot;" gives
  // "\"abc\"".
  if (const auto tag = extract_tag_content(piece, "getetag")) out.tag = decode_entities(*tag);
  return out;
}

}  // namespace zandrel_functions::fs_webdav
