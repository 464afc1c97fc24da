/*
 * Reads JSON text through a cursor (`pos_`) over `text_`, turning it into typed values or into
 * errors that carry a line and column, and builds the fixed wording of those errors. Each typed
 * read first skips whitespace with `peek_ws`, looks at the next byte without taking it, and then
 * either consumes a value or calls `peek_invalid_type` to name what it found. Compound reads lower
 * `remaining_depth_` on entering a level and raise it again on leaving, so nesting is bounded;
 * `skip_value` keeps the same limit without recursing. Errors built without a position get one
 * from `fix` at wherever the cursor stands when the enclosing compound's closing check has run.
 * `finish` is the last call, after the top-level value.
 */
#include "panel-server/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/text.hpp"

namespace panel_server::json {

// Without a known position only the message is shown; otherwise the position is appended as "at
// line L column C".
std::string Error::display() const {
  if (!at) return message;
  return message + " at line " + std::to_string(at->line) + " column " + std::to_string(at->column);
}

// ---------------------------------------------------------------- message templates

std::string describe_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string describe_string(std::string_view s) { return "string " + common::text::quoted(s); }

// NaN and infinities have no digits to lay out, so they get fixed words; every finite value goes
// through the scientific-notation branch.
std::string describe_float(double v) {
  std::string s;
  if (std::isnan(v)) {
    s = "NaN";
  } else if (std::isinf(v)) {
    s = v < 0 ? "-inf" : "inf";
  } else {
    // Shortest round-trip digits, written out without an exponent.
    char buf[64];
    // With no precision given, `to_chars` writes the shortest digits that read back to the same
    // double. The mantissa's digits are then shifted by the exponent. Example 1234.5: "1.2345e+03"
    // gives digits "12345" and point 4, so "1234.5". Example 0.00012: "1.2e-04" gives point -3, so
    // "0." + "000" + "12". Example 1e20: point 21 is past the one digit, so "1", twenty zeros and
    // ".0". Example -0.0: "-0e+00" gives "-0.0".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto e = sci.find('e');
    std::string_view mant = sci.substr(0, e);
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    if (!mant.empty() && mant.front() == '-') {
      s = "-";
      mant.remove_prefix(1);
    }
    std::string digits;
    for (char c : mant)
      if (c != '.') digits += c;
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      s += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      s += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
      s += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
  }
  return "floating point `" + s + "`";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// Lists the accepted names by count: none gives "expected nothing", one gives "`a`", two give "`a`
// or `b`", three or more give "one of `a`, `b`, `c`". The given text is passed through
// `utf8_lossy` before it is quoted.
std::string unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + common::text::utf8_lossy(given) + "`, expected ";
  if (names.empty()) return out + "nothing";
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "`" + std::string(...).
  const auto quoted = [&out](std::string_view name) { out.append("`").append(name).append("`"); };
  if (names.size() <= 2) {
    quoted(names[0]);
    if (names.size() == 2) out.append(" or "), quoted(names[1]);
    return out;
  }
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    quoted(names[i]);
  }
  return out;
}

namespace {
// Message texts shared by several reads, so the same condition is worded the same way wherever it
// is found.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kTrailingChars = "trailing characters";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kRecursion = "recursion limit exceeded";

int hex_val(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// ---------------------------------------------------------------- positions and errors

Position Reader::position_of(std::size_t i) const {
  std::size_t line = 1, start = 0;
  for (std::size_t k = 0; k < i && k < text_.size(); ++k) {
    if (text_[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  return {line, i - start};
}

Error Reader::error(std::string msg) const { return {std::move(msg), position_of(pos_)}; }
// Points one byte past the cursor, clamped to the text's end. Since columns count from 0, this
// reports the byte the cursor stands on as a 1-based column.
Error Reader::peek_error(std::string msg) const {
  return {std::move(msg), position_of(std::min(text_.size(), pos_ + 1))};
}
// Keeps a position already set; only errors built with none, such as a missing or duplicate field,
// take the current cursor.
Error Reader::fix(Error e) const {
  if (!e.at) e.at = position_of(pos_);
  return e;
}

// Advances past JSON whitespace only. The byte is returned as unsigned, 0 to 255, so a byte of
// 0x80 or more cannot be mistaken for the -1 that marks the end of the text.
int Reader::peek_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return -1;
}

// ---------------------------------------------------------------- scalars

Read<void> Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return common::err(error(kEofValue));
    if (text_[pos_++] != want) return common::err(error("expected ident"));
  }
  return {};
}

// Copies each run of plain bytes in one append and stops only at a quote, a backslash or a control
// byte. UTF-8 validity is checked once, on the whole decoded result, when the closing quote is
// reached.
Read<std::string> Reader::parse_str() {
  // The opening quote has been consumed.
  std::string out;
  for (;;) {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    if (pos_ >= text_.size()) return common::err(error(kEofString));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      if (!common::text::is_valid_utf8(out)) return common::err(error("invalid unicode code point"));
      return out;
    }
    if (c < 0x20) {
      ++pos_;
      return common::err(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Backslash.
    ++pos_;
    if (pos_ >= text_.size()) return common::err(error(kEofString));
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [this]() -> Read<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return common::err(error(kEofString));
            const int h = hex_val(static_cast<unsigned char>(text_[pos_++]));
            if (h < 0) return common::err(error("invalid escape"));
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto first = hex4();
        if (!first) return common::err(std::move(first).error());
        std::uint32_t cp = *first;
        // A code unit in DC00–DFFF with no high surrogate in front of it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return common::err(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= text_.size() || (pos_ + 1 >= text_.size() && text_[pos_] == '\\'))
              return common::err(error(kEofString));
            return common::err(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto second = hex4();
          if (!second) return common::err(std::move(second).error());
          if (*second < 0xDC00 || *second > 0xDFFF) return common::err(error("lone leading surrogate in hex escape"));
          // Joins the pair into one code point. Example: D83D then DE00 gives 0x10000 + (0x3D <<
          // 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        common::text::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: return common::err(error("invalid escape"));
    }
  }
}

// Checks the JSON number grammar first, then converts the number unless `syntax_only` is set. A
// leading zero followed by another digit, such as "01", is refused. A fraction or exponent needs
// at least one digit after its marker.
Read<Reader::Number> Reader::parse_number(bool positive, bool syntax_only) {
  // At the first digit (the sign, if any, has been consumed).
  if (pos_ >= text_.size()) return common::err(error(kEofValue));
  const std::size_t start = pos_;
  const char c0 = text_[pos_];
  if (c0 < '0' || c0 > '9') return common::err(error("invalid number"));
  ++pos_;
  if (c0 == '0') {
    if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
      return common::err(peek_error("invalid number"));
  } else {
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    is_float = true;
    if (pos_ >= text_.size()) return common::err(error(kEofValue));
    if (text_[pos_] < '0' || text_[pos_] > '9') return common::err(peek_error("invalid number"));
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return common::err(error(kEofValue));
    if (text_[pos_] < '0' || text_[pos_] > '9') return common::err(peek_error("invalid number"));
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  // The grammar has been checked, but nothing is converted, so an out-of-range number is accepted
  // here.
  if (syntax_only) return Number{};
  const std::string_view digits = text_.substr(start, pos_ - start);
  Number n{};
  if (!is_float) {
    std::uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
      // A positive integer that fits in 64 bits becomes U64. A negative one becomes I64 if it lies
      // in [-2^63, -1].
      if (positive) {
        n.kind = Number::Kind::U64;
        n.u = u;
        return n;
      }
      if (u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::I64;
        // 2^63 cannot be negated as int64, so "-9223372036854775808" is mapped straight to the
        // minimum.
        n.i = u == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                  ? std::numeric_limits<std::int64_t>::min()
                  : -static_cast<std::int64_t>(u);
        return n;
      }
    }
  }
  // Fractions, exponents, "-0" and integers out of range read as floating point.
  double d = 0;
  // This path also takes "-0", because `u != 0` fails, and it yields -0.0. It takes integers too
  // large for u64 as well: "18446744073709551616" becomes the double 1.8446744073709552e19.
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    const auto epos = digits.find_first_of("eE");
    // Only the exponent's sign tells underflow from overflow. "1e-400" reads as 0, while "1e400"
    // is refused.
    const bool neg_exp = epos != std::string_view::npos && epos + 1 < digits.size() && digits[epos + 1] == '-';
    if (!neg_exp) return common::err(error("number out of range"));
    d = 0;
  } else if (r.ec != std::errc() || std::isinf(d)) {
    return common::err(error("number out of range"));
  }
  n.kind = Number::Kind::F64;
  n.f = positive ? d : -d;
  return n;
}

// Reads the whole scalar that is there so the message can name it. Example: expecting "a string"
// at `42` gives "invalid type: integer `42`, expected a string". A bracket is only named and not
// consumed. If the scalar is itself malformed, that parse error is returned instead.
Error Reader::peek_invalid_type(std::string_view expecting) {
  const int c = peek_ws();
  std::string found;
  switch (c) {
    case -1: return peek_error(kEofValue);
    case 'n': {
      ++pos_;
      if (auto r = parse_ident("ull"); !r) return std::move(r).error();
      found = "null";
      break;
    }
    case 't': {
      ++pos_;
      if (auto r = parse_ident("rue"); !r) return std::move(r).error();
      found = describe_bool(true);
      break;
    }
    case 'f': {
      ++pos_;
      if (auto r = parse_ident("alse"); !r) return std::move(r).error();
      found = describe_bool(false);
      break;
    }
    case '"': {
      ++pos_;
      auto s = parse_str();
      if (!s) return std::move(s).error();
      found = describe_string(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (c == '-' || (c >= '0' && c <= '9')) {
        const bool positive = c != '-';
        if (!positive) ++pos_;
        auto n = parse_number(positive);
        if (!n) return std::move(n).error();
        found = n->kind == Number::Kind::U64   ? describe_unsigned(n->u)
                : n->kind == Number::Kind::I64 ? describe_signed(n->i)
                                               : describe_float(n->f);
        break;
      }
      return peek_error(kExpectedValue);
    }
  }
  return error(invalid_type(found, expecting));
}

Read<std::string> Reader::read_string() {
  const int c = peek_ws();
  // At the end of the text this is an EOF error rather than an invalid type.
  if (c == -1) return common::err(peek_error(kEofValue));
  if (c != '"') return common::err(peek_invalid_type("a string"));
  ++pos_;
  return parse_str();
}

Read<bool> Reader::read_bool() {
  const int c = peek_ws();
  if (c == -1) return common::err(peek_error(kEofValue));
  if (c == 't') {
    ++pos_;
    if (auto r = parse_ident("rue"); !r) return common::err(std::move(r).error());
    return true;
  }
  if (c == 'f') {
    ++pos_;
    if (auto r = parse_ident("alse"); !r) return common::err(std::move(r).error());
    return false;
  }
  return common::err(peek_invalid_type("a boolean"));
}

// Negative integers are refused as invalid values and floats as invalid types. Example with max
// 255: `300` gives "invalid value: integer `300`, expected …", and `-0` gives "invalid type:
// floating point `-0.0`".
Read<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expecting) {
  const int c = peek_ws();
  if (c == -1) return common::err(peek_error(kEofValue));
  if (c != '-' && (c < '0' || c > '9')) return common::err(peek_invalid_type(expecting));
  const bool positive = c != '-';
  if (!positive) ++pos_;
  auto n = parse_number(positive);
  if (!n) return common::err(std::move(n).error());
  switch (n->kind) {
    case Number::Kind::U64:
      if (n->u > max) return common::err(error(invalid_value(describe_unsigned(n->u), expecting)));
      return n->u;
    case Number::Kind::I64: return common::err(error(invalid_value(describe_signed(n->i), expecting)));
    case Number::Kind::F64: break;
  }
  return common::err(error(invalid_type(describe_float(n->f), expecting)));
}

// Returns false without consuming anything when the next byte is not 'n', so a caller can use it
// to test for an optional null. A word that starts with 'n' but is not "null" is an error.
Read<bool> Reader::read_null() {
  const int c = peek_ws();
  if (c != 'n') return false;
  ++pos_;
  if (auto r = parse_ident("ull"); !r) return common::err(std::move(r).error());
  return true;
}

// ---------------------------------------------------------------- compounds

Read<int> Reader::seq_next(bool& first) {
  int c = peek_ws();
  if (c == ']') return -1;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
    if (c == ']') return common::err(peek_error(kTrailingComma));
  } else if (c == -1) {
    return common::err(peek_error(kEofList));
  } else if (first) {
    first = false;
  } else {
    return common::err(peek_error("expected `,` or `]`"));
  }
  if (c == -1) return common::err(peek_error(kEofValue));
  return c;
}

// Consumes ']'. When elements remain after all expected fields, for example `[1,2,3]` read as a
// two-field struct, a comma followed by ']' is a trailing comma and anything else is trailing
// characters.
Read<void> Reader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    return common::err(peek_ws() == ']' ? peek_error(kTrailingComma) : peek_error(kTrailingChars));
  }
  if (c == -1) return common::err(peek_error(kEofList));
  return common::err(peek_error(kTrailingChars));
}

Read<void> Reader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return {};
  }
  // A comma here means the body stopped at '}' right after a comma.
  if (c == ',') return common::err(peek_error(kTrailingComma));
  if (c == -1) return common::err(peek_error(kEofObject));
  return common::err(peek_error(kTrailingChars));
}

Read<std::vector<std::string>> Reader::read_string_list() {
  const int c = peek_ws();
  if (c == -1) return common::err(peek_error(kEofValue));
  if (c != '[') return common::err(peek_invalid_type("a sequence"));
  // A level that brings the counter to zero is refused before its bracket is consumed.
  if (--remaining_depth_ == 0) return common::err(peek_error(kRecursion));
  ++pos_;
  std::vector<std::string> out;
  Read<void> body = [&]() -> Read<void> {
    bool first = true;
    for (;;) {
      auto next = seq_next(first);
      if (!next) return common::err(std::move(next).error());
      if (*next == -1) return {};
      auto s = read_string();
      if (!s) return common::err(std::move(s).error());
      out.push_back(std::move(s).value());
    }
  }();
  // The level is restored whether or not the body succeeded. `end_seq` still runs after a failed
  // body, and that moves the cursor where `fix` will stamp a position. A body error takes
  // precedence over an end error.
  ++remaining_depth_;
  auto end = end_seq();
  if (!body) return common::err(fix(std::move(body).error()));
  if (!end) return common::err(fix(std::move(end).error()));
  return out;
}

Read<void> Reader::skip_value() {
  // Iterative, with the same depth limit as typed reads; `stack` holds ']' or '}' per open level.
  std::string stack;
  for (;;) {
    int c = peek_ws();
    if (c == -1) return common::err(peek_error(kEofValue));
    bool opened = false;
    switch (c) {
      case 'n':
        ++pos_;
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        ++pos_;
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        ++pos_;
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '"': {
        ++pos_;
        auto s = parse_str();
        if (!s) return common::err(std::move(s).error());
        break;
      }
      case '[':
      case '{': {
        if (--remaining_depth_ == 0) return common::err(peek_error(kRecursion));
        ++pos_;
        stack.push_back(c == '[' ? ']' : '}');
        opened = true;
        break;
      }
      default: {
        if (c == '-' || (c >= '0' && c <= '9')) {
          const bool positive = c != '-';
          if (!positive) ++pos_;
          // Only the syntax is checked, so a skipped number that is out of range, like 1e400, is
          // not refused.
          auto n = parse_number(positive, true);
          if (!n) return common::err(std::move(n).error());
          break;
        }
        return common::err(peek_error(kExpectedValue));
      }
    }
    // After a value or an opening bracket: find the next value to read, closing finished levels.
    bool first = opened;
    for (;;) {
      if (stack.empty()) return {};
      const char close = stack.back();
      const bool is_list = close == ']';
      c = peek_ws();
      if (c == close) {
        ++pos_;
        stack.pop_back();
        ++remaining_depth_;
        first = false;
        continue;
      }
      if (!first) {
        if (c == -1) return common::err(peek_error(is_list ? kEofList : kEofObject));
        if (c != ',') return common::err(peek_error(is_list ? "expected `,` or `]`" : "expected `,` or `}`"));
        ++pos_;
        c = peek_ws();
        if (c == close) return common::err(peek_error(kTrailingComma));
      }
      if (c == -1) return common::err(peek_error(is_list ? kEofValue : kEofObject));
      if (!is_list) {
        // Object keys are parsed, so they must be valid strings, but their text is discarded.
        if (c != '"') return common::err(peek_error("key must be a string"));
        ++pos_;
        auto k = parse_str();
        if (!k) return common::err(std::move(k).error());
        c = peek_ws();
        if (c != ':') return common::err(peek_error(c == -1 ? kEofObject : "expected `:`"));
        ++pos_;
      }
      break;  // read the next value
    }
  }
}

// A struct may be written as an object with named fields or as an array with fields in order. Any
// other value gets an invalid-type error that names it.
Read<void> Reader::read_struct(std::string_view expecting, std::span<const FieldSpec> fields,
                               const std::function<Read<void>(std::size_t)>& read_field) {
  const int c = peek_ws();
  if (c == -1) return common::err(peek_error(kEofValue));
  if (c == '{') return read_struct_object(fields, read_field);
  if (c == '[') return read_struct_array(expecting, fields, read_field);
  return common::err(peek_invalid_type(expecting));
}

// Fields by name in any order; unknown keys are skipped, a repeated one is refused.
Read<void> Reader::read_struct_object(std::span<const FieldSpec> fields,
                                      const std::function<Read<void>(std::size_t)>& read_field) {
  // `seen` is indexed like `fields` and backs both the duplicate check and the missing-field
  // check.
  if (--remaining_depth_ == 0) return common::err(peek_error(kRecursion));
  ++pos_;
  std::vector<bool> seen(fields.size(), false);
  Read<void> body = [&]() -> Read<void> {
    bool first = true;
    for (;;) {
      int k = peek_ws();
      if (k == '}') break;
      if (k == ',' && !first) {
        ++pos_;
        k = peek_ws();
      } else if (k == -1) {
        return common::err(peek_error(kEofObject));
      } else if (first) {
        first = false;
      } else {
        return common::err(peek_error("expected `,` or `}`"));
      }
      if (k == '}') return common::err(peek_error(kTrailingComma));
      if (k == -1) return common::err(peek_error(kEofValue));
      if (k != '"') return common::err(peek_error("key must be a string"));
      ++pos_;
      auto key = parse_str();
      if (!key) return common::err(std::move(key).error());
      // Keys are matched by a linear scan. An index equal to `fields.size()` means an unknown key.
      std::size_t idx = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == *key) {
          idx = i;
          break;
        }
      }
      // Only known fields are checked for repeats; an unknown key may appear any number of times
      // and is skipped each time. The error has no position until `fix` adds one.
      if (idx < fields.size() && seen[idx]) return common::err(Error{duplicate_field(fields[idx].name), {}});
      const int colon = peek_ws();
      if (colon != ':') return common::err(peek_error(colon == -1 ? kEofObject : "expected `:`"));
      ++pos_;
      if (idx == fields.size()) {
        if (auto r = skip_value(); !r) return r;
        continue;
      }
      seen[idx] = true;
      if (auto r = read_field(idx); !r) return common::err(fix(std::move(r).error()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Required fields are checked only after the whole object has been read, so the first
      // missing one in field order is reported.
      if (fields[i].required && !seen[i]) return common::err(Error{missing_field(fields[i].name), {}});
    }
    return {};
  }();
  ++remaining_depth_;
  auto end = end_map();
  if (!body) return common::err(fix(std::move(body).error()));
  if (!end) return common::err(fix(std::move(end).error()));
  return {};
}

// Fields by position; the optional ones at the end may be left out.
Read<void> Reader::read_struct_array(std::string_view expecting, std::span<const FieldSpec> fields,
                                     const std::function<Read<void>(std::size_t)>& read_field) {
  if (--remaining_depth_ == 0) return common::err(peek_error(kRecursion));
  ++pos_;
  // The minimum length is one past the last required field. With fields [required, optional,
  // required, optional] it is 3, and a two-element array gives "invalid length 2, expected
  // <expecting> with 4 elements".
  std::size_t min_len = 0;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required) min_len = i + 1;
  Read<void> body = [&]() -> Read<void> {
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto next = seq_next(first);
      if (!next) return common::err(std::move(next).error());
      // A shorter array is accepted once every required position is filled. Fields after the end
      // are simply not read.
      if (*next == -1) {
        if (i < min_len) {
          const std::string what = std::string(expecting) + " with " + std::to_string(fields.size()) +
                                   (fields.size() == 1 ? " element" : " elements");
          return common::err(Error{invalid_length(i, what), {}});
        }
        return {};
      }
      if (auto r = read_field(i); !r) return common::err(fix(std::move(r).error()));
    }
    return {};
  }();
  ++remaining_depth_;
  // When every field has been read, `end_seq` refuses any extra element.
  auto end = end_seq();
  if (!body) return common::err(fix(std::move(body).error()));
  if (!end) return common::err(fix(std::move(end).error()));
  return {};
}

// Takes a bare name `"x"` or a one-entry object `{"x": null}` and returns the name's index in
// `names`. Names are compared as decoded strings.
Read<std::size_t> Reader::read_unit_variant(std::span<const std::string_view> names) {
  auto identify = [&](const std::string& s) -> Read<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return common::err(error(unknown_variant(s, names)));
  };
  const int c = peek_ws();
  if (c == -1) return common::err(peek_error(kEofValue));
  if (c == '"') {
    ++pos_;
    auto s = parse_str();
    if (!s) return common::err(std::move(s).error());
    return identify(*s);
  }
  if (c != '{') return common::err(peek_error(kExpectedValue));
  if (--remaining_depth_ == 0) return common::err(peek_error(kRecursion));
  ++pos_;
  Read<std::size_t> which = [&]() -> Read<std::size_t> {
    const int k = peek_ws();
    if (k != '"') return common::err(peek_invalid_type("variant identifier"));
    ++pos_;
    auto s = parse_str();
    if (!s) return common::err(std::move(s).error());
    auto idx = identify(*s);
    if (!idx) return idx;
    const int colon = peek_ws();
    if (colon != ':') return common::err(peek_error(colon == -1 ? kEofObject : "expected `:`"));
    ++pos_;
    // A side is a string or {"left": null}; any other value reads as no value at all.
    const int v = peek_ws();
    // The value must be exactly `null`; any other value, even a valid one, is refused as "expected
    // value".
    if (v != 'n') return common::err(peek_error(v == -1 ? kEofValue : kExpectedValue));
    auto null = read_null();
    if (!null) return common::err(std::move(null).error());
    if (!*null) return common::err(peek_error(kExpectedValue));
    return idx;
  }();
  ++remaining_depth_;
  if (!which) return which;
  const int close = peek_ws();
  if (close == '}') {
    ++pos_;
    return which;
  }
  // A second entry, or anything else before '}', is refused, so the object holds exactly one
  // variant.
  return common::err(error(close == -1 ? kEofObject : kExpectedValue));
}

// Called after the top-level value: only whitespace may follow it.
Read<void> Reader::finish() {
  if (peek_ws() != -1) return common::err(peek_error(kTrailingChars));
  return {};
}

}  // namespace panel_server::json
