/*
 * Turns raw route inputs (side names, JSON bodies, query strings and numeric path segments) into
 * typed records, or into the Refusal status and text each bad input gets. Each read_body
 * specialization lists its fields with a required flag and gives read_record a callback keyed by
 * field index; assign and assign_optional move a read value into the member or pass the reader's
 * error on. Query strings go through read_path_query, which form-decodes every key and value.
 * Numeric segments are percent-decoded, then read digit by digit with an overflow check.
 */
#include "panel-server/bodies.hpp"

#include <array>
#include <limits>
#include <optional>

#include "common/text.hpp"

namespace panel_server {

namespace {
// Position matches the PanelSide values (Left 0, Right 1), so side_name indexes this array and
// read_side casts the index read_unit_variant returns straight to the enum; reordering it would
// swap the sides.
constexpr std::array<std::string_view, 2> kSideNames{"left", "right"};

// Yields 0 to 15 for a hex digit of either case and -1 for anything else, which decode_percent
// uses to reject malformed escapes.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Single pass, so decoded output is never decoded again: "%2541" gives "%41", not "A".
std::string decode_percent(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An escape is decoded only when both following characters are hex; "%4G" or a trailing "%4"
    // is copied byte by byte.
    if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      // High digit times 16 plus low digit: "%2F" is 2*16+15 = 47, the byte '/'.
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Fails with the reader's own error for anything but a unit variant named in kSideNames.
json::Read<PanelSide> read_side(json::Reader& r) {
  auto i = r.read_unit_variant(kSideNames);
  if (!i) return common::err(std::move(i).error());
  return static_cast<PanelSide>(*i);
}

// Reads into `dst`, moving the value.
template <class T>
json::Read<void> assign(json::Read<T> v, T& dst) {
  // On failure `dst` is left as it was and the error is moved out.
  if (!v) return common::err(std::move(v).error());
  dst = std::move(v).value();
  return {};
}

// An optional field: null (or left out) leaves it empty, anything else is read by `read`.
template <class T, class ReadValue>
json::Read<void> assign_optional(json::Reader& r, std::optional<T>& dst, ReadValue read) {
  auto null = r.read_null();
  if (!null) return common::err(std::move(null).error());
  if (*null) {
    dst.reset();
    return {};
  }
  // Reached only when the value is not null; a failing read leaves `dst` untouched.
  auto v = read(r);
  if (!v) return common::err(std::move(v).error());
  dst = std::move(v).value();
  return {};
}

// The record starts value-initialized, so an optional field the text leaves out keeps the member's
// default (SortBody::descending stays false, a levels list stays empty); read_struct calls the
// callback with the index into `fields` of each field it meets.
template <class Body, std::size_t N, class F>
json::Read<Body> read_record(std::string_view text, std::string_view name, const std::array<json::FieldSpec, N>& fields,
                             F read_field) {
  return json::read_document<Body>(text, [&](json::Reader& r) -> json::Read<Body> {
    Body b{};
    auto st = r.read_struct(name, fields, [&](std::size_t i) { return read_field(r, b, i); });
    if (!st) return common::err(std::move(st).error());
    return b;
  });
}

// A record of one text field.
template <class Body>
json::Read<Body> read_one_text(std::string_view text, std::string_view name, std::string_view field,
                               std::string Body::*member) {
  // A single required field, so `i` is always 0 and the callback ignores it.
  const std::array<json::FieldSpec, 1> fields{{{field, true}}};
  return read_record<Body>(text, name, fields, [member](json::Reader& r, Body& b, std::size_t) {
    return assign(r.read_string(), b.*member);
  });
}

template <class Body>
json::Read<Body> read_one_list(std::string_view text, std::string_view name, std::string_view field,
                               std::vector<std::string> Body::*member) {
  const std::array<json::FieldSpec, 1> fields{{{field, true}}};
  return read_record<Body>(text, name, fields, [member](json::Reader& r, Body& b, std::size_t) {
    return assign(r.read_string_list(), b.*member);
  });
}

template <class Body>
json::Read<Body> read_one_bool(std::string_view text, std::string_view name, std::string_view field,
                               bool Body::*member) {
  const std::array<json::FieldSpec, 1> fields{{{field, true}}};
  return read_record<Body>(
      text, name, fields, [member](json::Reader& r, Body& b, std::size_t) { return assign(r.read_bool(), b.*member); });
}

}  // namespace

// side_index gives 0 or 1, always within the two-entry array.
std::string_view side_name(PanelSide s) noexcept { return kSideNames[side_index(s)]; }

// Case-sensitive: "Left" is refused.
common::TextResult<PanelSide> side_from_str(std::string_view text) {
  if (text == "left") return PanelSide::Left;
  if (text == "right") return PanelSide::Right;
  return common::err("unknown side: " + common::text::utf8_lossy(text));
}

// ---------------------------------------------------------------- bodies

template <>
json::Read<EnterBody> read_body<EnterBody>(std::string_view t) {
  return read_one_text<EnterBody>(t, "struct EnterBody", "name", &EnterBody::name);
}
template <>
json::Read<BreadcrumbBody> read_body<BreadcrumbBody>(std::string_view t) {
  const std::array<json::FieldSpec, 1> fields{{{"level", true}}};
  return read_record<BreadcrumbBody>(
      t, "struct BreadcrumbBody", fields, [](json::Reader& r, BreadcrumbBody& b, std::size_t) {
        // Any unsigned 64-bit value is accepted; "usize" only names the type in the error text.
        return assign(r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "usize"), b.level);
      });
}
template <>
json::Read<ActivateBody> read_body<ActivateBody>(std::string_view t) {
  return read_one_text<ActivateBody>(t, "struct ActivateBody", "key", &ActivateBody::key);
}
template <>
json::Read<DeleteBody> read_body<DeleteBody>(std::string_view t) {
  const std::array<json::FieldSpec, 2> fields{{{"paths", true}, {"levels", false}}};
  return read_record<DeleteBody>(
      t, "struct DeleteBody", fields, [](json::Reader& r, DeleteBody& b, std::size_t i) -> json::Read<void> {
        // Index 0 is "paths"; the only other index, 1, is the optional "levels".
        if (i == 0) return assign(r.read_string_list(), b.paths);
        return assign_optional(r, b.levels, [](json::Reader& x) { return x.read_string_list(); });
      });
}
template <>
json::Read<MkdirBody> read_body<MkdirBody>(std::string_view t) {
  const std::array<json::FieldSpec, 2> fields{{{"name", true}, {"levels", false}}};
  return read_record<MkdirBody>(
      t, "struct MkdirBody", fields, [](json::Reader& r, MkdirBody& b, std::size_t i) -> json::Read<void> {
        if (i == 0) return assign(r.read_string(), b.name);
        return assign_optional(r, b.levels, [](json::Reader& x) { return x.read_string_list(); });
      });
}
template <>
json::Read<RenameBody> read_body<RenameBody>(std::string_view t) {
  const std::array<json::FieldSpec, 3> fields{{{"old_path", true}, {"new_name", true}, {"levels", false}}};
  return read_record<RenameBody>(
      t, "struct RenameBody", fields, [](json::Reader& r, RenameBody& b, std::size_t i) -> json::Read<void> {
        if (i == 2) return assign_optional(r, b.levels, [](json::Reader& x) { return x.read_string_list(); });
        // Indexes 0 and 1 share the string reader: 0 fills old_path, 1 fills new_name.
        return assign(r.read_string(), i == 0 ? b.old_path : b.new_name);
      });
}
template <>
json::Read<TransferBody> read_body<TransferBody>(std::string_view t) {
  const std::array<json::FieldSpec, 4> fields{
      {{"src_side", true}, {"paths", true}, {"dst_levels", false}, {"src_levels", false}}};
  return read_record<TransferBody>(t, "struct TransferBody", fields,
                                   [](json::Reader& r, TransferBody& b, std::size_t i) -> json::Read<void> {
                                     // Index 0 is the side, 1 the paths; index 2 fills dst_levels
                                     // and 3 src_levels, matching the order in `fields`.
                                     if (i == 0) return assign(read_side(r), b.src_side);
                                     if (i == 1) return assign(r.read_string_list(), b.paths);
                                     return assign_optional(r, i == 2 ? b.dst_levels : b.src_levels,
                                                            [](json::Reader& x) { return x.read_string_list(); });
                                   });
}
template <>
json::Read<WriteFileBody> read_body<WriteFileBody>(std::string_view t) {
  const std::array<json::FieldSpec, 3> fields{{{"path", true}, {"content", true}, {"stamp", false}}};
  return read_record<WriteFileBody>(
      t, "struct WriteFileBody", fields, [](json::Reader& r, WriteFileBody& b, std::size_t i) -> json::Read<void> {
        if (i == 2) return assign_optional(r, b.stamp, [](json::Reader& x) { return x.read_string(); });
        return assign(r.read_string(), i == 0 ? b.path : b.content);
      });
}
template <>
json::Read<OpenViewerBody> read_body<OpenViewerBody>(std::string_view t) {
  const std::array<json::FieldSpec, 2> fields{{{"path", true}, {"mode", false}}};
  return read_record<OpenViewerBody>(
      t, "struct OpenViewerBody", fields, [](json::Reader& r, OpenViewerBody& b, std::size_t i) -> json::Read<void> {
        if (i == 0) return assign(r.read_string(), b.path);
        return assign_optional(r, b.mode, [](json::Reader& x) { return x.read_string(); });
      });
}
template <>
json::Read<OpenNativeBody> read_body<OpenNativeBody>(std::string_view t) {
  return read_one_text<OpenNativeBody>(t, "struct OpenNativeBody", "path", &OpenNativeBody::path);
}
template <>
json::Read<ViewModeBody> read_body<ViewModeBody>(std::string_view t) {
  return read_one_text<ViewModeBody>(t, "struct ViewModeBody", "mode", &ViewModeBody::mode);
}
template <>
json::Read<SortBody> read_body<SortBody>(std::string_view t) {
  const std::array<json::FieldSpec, 2> fields{{{"column", true}, {"descending", false}}};
  return read_record<SortBody>(t, "struct SortBody", fields, [](json::Reader& r, SortBody& b, std::size_t i) {
    // "descending" is optional, so a body with only "column" sorts ascending.
    return i == 0 ? assign(r.read_string(), b.column) : assign(r.read_bool(), b.descending);
  });
}
template <>
json::Read<TerminalExpandBody> read_body<TerminalExpandBody>(std::string_view t) {
  return read_one_bool<TerminalExpandBody>(t, "struct TerminalExpandBody", "expanded", &TerminalExpandBody::expanded);
}
template <>
json::Read<ConnectToBody> read_body<ConnectToBody>(std::string_view t) {
  const std::array<json::FieldSpec, 2> fields{{{"side", true}, {"connection", true}}};
  return read_record<ConnectToBody>(
      t, "struct ConnectToBody", fields, [](json::Reader& r, ConnectToBody& b, std::size_t i) {
        // Index 1 reads the nested connection object with read_connection.
        return i == 0 ? assign(read_side(r), b.side) : assign(read_connection(r), b.connection);
      });
}
template <>
json::Read<ToggleFavoriteBody> read_body<ToggleFavoriteBody>(std::string_view t) {
  return read_one_text<ToggleFavoriteBody>(t, "struct ToggleFavoriteBody", "path", &ToggleFavoriteBody::path);
}
template <>
json::Read<FavoritesOnlyBody> read_body<FavoritesOnlyBody>(std::string_view t) {
  return read_one_bool<FavoritesOnlyBody>(t, "struct FavoritesOnlyBody", "value", &FavoritesOnlyBody::value);
}
template <>
json::Read<NetworkGraphBody> read_body<NetworkGraphBody>(std::string_view t) {
  return read_one_list<NetworkGraphBody>(t, "struct NetworkGraphBody", "peers", &NetworkGraphBody::peers);
}
template <>
json::Read<ApiConnection> read_body<ApiConnection>(std::string_view t) {
  // An ApiConnection body has its own reader, shared with the saved-connection code, instead of a
  // field table here.
  return read_connection_text(t);
}

// ---------------------------------------------------------------- queries

std::string form_decode(std::string_view s) { return common::text::utf8_lossy(decode_percent(s, true)); }
// Unlike form_decode, no UTF-8 repair and "+" stays "+", so path segments keep their bytes.
std::string percent_decode(std::string_view s) { return decode_percent(s, false); }

namespace {
// Only the "path" key matters; every other pair is skipped after decoding its key, so "p%61th=x"
// counts as path while "a=1&&path=x" skips "a" and the empty pair.
common::TextResult<std::string> read_path_query(std::string_view query) {
  std::optional<std::string> path;
  std::size_t i = 0;
  // The `<=` lets the last pair be read; after it `i` becomes size + 1 and the loop ends. An empty
  // query reads one empty pair and ends with a missing-field error.
  while (i <= query.size()) {
    std::size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(i, amp - i);
    i = amp + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    if (key != "path") continue;
    // A second "path" is refused even when both values are equal.
    if (path) return common::err(json::duplicate_field("path"));
    // "path" with no "=" gives an empty path rather than an error.
    path = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  if (!path) return common::err(json::missing_field("path"));
  return std::move(*path);
}
}  // namespace

template <>
common::TextResult<FileQuery> read_query<FileQuery>(std::string_view query) {
  // FileQuery and UploadQuery share the same single-field rule and errors.
  auto p = read_path_query(query);
  if (!p) return common::err(std::move(p).error());
  return FileQuery{std::move(p).value()};
}
template <>
common::TextResult<UploadQuery> read_query<UploadQuery>(std::string_view query) {
  auto p = read_path_query(query);
  if (!p) return common::err(std::move(p).error());
  return UploadQuery{std::move(p).value()};
}

// ---------------------------------------------------------------- refusals

Refusal refuse_json(const json::Error& e) { return {400, "Json deserialize error: " + e.display()}; }
Refusal refuse_query(std::string_view message) { return {400, "Query deserialize error: " + std::string(message)}; }

// Compared without percent-decoding, so "%6Ceft" is refused; a bad side here is 404, not the 400 a
// body gets.
common::Expected<PanelSide, Refusal> parse_side_segment(std::string_view segment) {
  if (segment == "left") return PanelSide::Left;
  if (segment == "right") return PanelSide::Right;
  return common::err(Refusal{404, json::unknown_variant(segment, kSideNames)});
}

namespace {
template <class U>
common::Expected<U, Refusal> parse_unsigned_segment(std::string_view segment, std::string_view type_name) {
  // Digits are checked after decoding, so "%31" reads as 1, while the error text quotes the
  // segment as it arrived.
  const std::string decoded = percent_decode(segment);
  std::string_view d = decoded;
  // One leading "+" is dropped; "+" alone leaves nothing and fails, as does "++1".
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  bool ok = !d.empty();
  U v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const U digit = static_cast<U>(c - '0');
    // Refuses before v * 10 + digit can pass the maximum. For u32 with v = 429496729: digit 5
    // gives (4294967295 - 5) / 10 = 429496729, not exceeded, so 4294967295 is accepted; digit 6
    // gives 429496728, exceeded, refused.
    if (v > (std::numeric_limits<U>::max() - digit) / 10) {
      ok = false;
      break;
    }
    v = static_cast<U>(v * 10 + digit);
  }
  // Non-digits, an empty segment and overflow all end in the same 404 text, naming the type.
  if (!ok) {
    return common::err(Refusal{404, "can not parse " + common::text::quoted_simple(common::text::utf8_lossy(segment)) +
                                        " to a " + std::string(type_name)});
  }
  return v;
}
}  // namespace

// The type name ends up in the refusal text: "... to a u32".
common::Expected<std::uint32_t, Refusal> parse_u32_segment(std::string_view segment) {
  return parse_unsigned_segment<std::uint32_t>(segment, "u32");
}
common::Expected<std::uint64_t, Refusal> parse_u64_segment(std::string_view segment) {
  return parse_unsigned_segment<std::uint64_t>(segment, "u64");
}

}  // namespace panel_server
