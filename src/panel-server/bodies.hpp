#pragma once
// Inputs of the HTTP routes: the panel side, JSON request bodies, query records and path ids, with the
// exact refusal each malformed input gets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "panel-server/json_reader.hpp"
#include "panel-server/saved_connection.hpp"

namespace panel_server {

enum class PanelSide : std::uint8_t { Left = 0, Right = 1 };

// "left" / "right".
std::string_view side_name(PanelSide s) noexcept;
// 0 for Left, 1 for Right: the index into every per-side pair.
constexpr std::size_t side_index(PanelSide s) noexcept { return static_cast<std::size_t>(s); }
// Exactly "left" or "right", else "unknown side: {}" with the text (lossy UTF-8).
common::TextResult<PanelSide> side_from_str(std::string_view text);

// ---------------------------------------------------------------- body records

struct EnterBody {
  std::string name;
};
struct BreadcrumbBody {
  std::uint64_t level = 0;
};
struct ActivateBody {
  std::string key;
};
struct DeleteBody {
  std::vector<std::string> paths;
  // The panel's level names as the page showed them; given, the work is refused once the panel shows others.
  std::optional<std::vector<std::string>> levels;
};
struct MkdirBody {
  std::string name;
  // The panel's level names as the page showed them; given, the folder is made only while the panel shows them.
  std::optional<std::vector<std::string>> levels;
};
struct RenameBody {
  std::string old_path;
  std::string new_name;
  // The panel's level names as the page showed them; given, the work is refused once the panel shows others.
  std::optional<std::vector<std::string>> levels;
};
struct TransferBody {
  PanelSide src_side = PanelSide::Left;
  std::vector<std::string> paths;
  // The target panel's level names as the page showed them; given, the work is refused once the panel shows others.
  std::optional<std::vector<std::string>> dst_levels;
  // The same of the source panel, whose provider the paths are read on.
  std::optional<std::vector<std::string>> src_levels;
};
struct WriteFileBody {
  std::string path;
  std::string content;
  // The file's stamp as the page read it; given, the write is refused once the file is another.
  std::optional<std::string> stamp;
};
struct OpenViewerBody {
  std::string path;
  std::optional<std::string> mode;
};
struct OpenNativeBody {
  std::string path;
};
struct ViewModeBody {
  std::string mode;
};
struct SortBody {
  std::string column;
  bool descending = false;
};
struct TerminalExpandBody {
  bool expanded = false;
};
struct ConnectToBody {
  PanelSide side = PanelSide::Left;
  ApiConnection connection;
};
struct ToggleFavoriteBody {
  std::string path;
};
struct FavoritesOnlyBody {
  bool value = false;
};
struct NetworkGraphBody {
  std::vector<std::string> peers;
};

// Reads a whole body as one record; the failure's display() is the reader's message with its position
// ("missing field `name` at line 1 column 2"). Defined for each record above.
template <class Body>
json::Read<Body> read_body(std::string_view text);

// ---------------------------------------------------------------- queries

struct FileQuery {
  std::string path;
};
struct UploadQuery {
  std::string path;
};

// The query string (after "?", empty when none) as a record; failure is the bare message
// ("missing field `path`"). Defined for FileQuery and UploadQuery.
template <class Query>
common::TextResult<Query> read_query(std::string_view query);

// application/x-www-form-urlencoded decoding of one key or value: "+" is a space, percent escapes are
// decoded (a malformed escape stays as it is), invalid UTF-8 is replaced.
std::string form_decode(std::string_view s);
// Percent-decoding of a path segment (bytes as decoded; "+" stays).
std::string percent_decode(std::string_view s);

// ---------------------------------------------------------------- refusals before a route runs

struct Refusal {
  unsigned status = 400;
  std::string text;  // plain text, "text/plain; charset=utf-8"
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

Refusal refuse_json(const json::Error& e);       // 400 "Json deserialize error: {}"
Refusal refuse_query(std::string_view message);  // 400 "Query deserialize error: {}"

template <class Query>
common::Expected<Query, Refusal> parse_query(std::string_view query) {
  auto r = read_query<Query>(query);
  if (!r) return common::err(refuse_query(r.error()));
  return std::move(r).value();
}

// A typed side segment, compared as it stands: 404 "unknown variant `{}`, expected `left` or `right`".
common::Expected<PanelSide, Refusal> parse_side_segment(std::string_view segment);
// A tab or operation id segment: percent-decoded, optional "+", decimal digits, at most 4294967295; else
// 404 "can not parse \"{}\" to a u32" with the segment as it stood before decoding.
common::Expected<std::uint32_t, Refusal> parse_u32_segment(std::string_view segment);
// The same rule for a 64-bit id ("... to a u64").
common::Expected<std::uint64_t, Refusal> parse_u64_segment(std::string_view segment);

}  // namespace panel_server
