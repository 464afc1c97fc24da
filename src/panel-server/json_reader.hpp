#pragma once
// A typed pull-reader for request bodies. It reads straight into our records and words its failures the
// way the API has always answered them ("missing field `name` at line 1 column 2"). Independent of the
// runtime so it can be fuzzed on its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace panel_server::json {

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct Error {
  std::string message;
  std::optional<Position> at;
  // "{message} at line {l} column {c}", or the message alone when no position is known.
  std::string display() const;
};

template <class T>
using Read = common::Expected<T, Error>;

// One field of a record as the reader sees it.
struct FieldSpec {
  std::string_view name;
  bool required = true;  // optional fields take their default when left out (and when an array ends early)
};

class Reader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text) noexcept : text_(text) {}

  // A record in object or array form. `read_field(i)` reads the value of field i at the reader's place.
  // `expecting` is the record's name as the messages use it ("struct EnterBody").
  Read<void> read_struct(std::string_view expecting, std::span<const FieldSpec> fields,
                         const std::function<Read<void>(std::size_t)>& read_field);

  Read<std::string> read_string();
  Read<bool> read_bool();
  // An unsigned integer up to `max`; `expecting` names the kind in messages ("usize", "u16").
  Read<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expecting);
  Read<std::vector<std::string>> read_string_list();
  // True (and the null consumed) when the next value is null.
  Read<bool> read_null();
  // A unit variant: the string, or an object whose single key is the name and whose value is null.
  // Yields the index into `names`.
  Read<std::size_t> read_unit_variant(std::span<const std::string_view> names);
  // Skips one well-formed value of any type.
  Read<void> skip_value();
  // Only whitespace may follow the value.
  Read<void> finish();

  // A failure with no position gets the reader's current one.
  Error fix(Error e) const;

 private:
  int peek_ws();
  Position position_of(std::size_t i) const;
  Error error(std::string msg) const;
  Error peek_error(std::string msg) const;
  Error peek_invalid_type(std::string_view expecting);
  Read<std::string> parse_str();
  Read<void> parse_ident(std::string_view rest);
  struct Number {
    enum class Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  // `syntax_only`: checks the form and skips the value (a skipped value may be out of any range).
  Read<Number> parse_number(bool positive, bool syntax_only = false);
  Read<void> end_seq();
  Read<void> end_map();
  Read<int> seq_next(bool& first);  // the next element's first byte, or -1 at "]" (not consumed)
  // The two forms of read_struct, from the opening "{" or "[".
  Read<void> read_struct_object(std::span<const FieldSpec> fields,
                                const std::function<Read<void>(std::size_t)>& read_field);
  Read<void> read_struct_array(std::string_view expecting, std::span<const FieldSpec> fields,
                               const std::function<Read<void>(std::size_t)>& read_field);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth;
};

// The reader's words for what a value is, in type mismatch texts.
std::string describe_unsigned(std::uint64_t v);
std::string describe_signed(std::int64_t v);
std::string describe_float(double v);
std::string describe_string(std::string_view s);
std::string describe_bool(bool v);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view given, std::span<const std::string_view> names);

// Reads a whole text as T with `read(reader)`, then requires only whitespace after it.
template <class T, class F>
Read<T> read_document(std::string_view text, F&& read) {
  Reader r(text);
  auto v = read(r);
  if (!v) return v;
  auto end = r.finish();
  if (!end) return common::err(std::move(end).error());
  return v;
}

}  // namespace panel_server::json
