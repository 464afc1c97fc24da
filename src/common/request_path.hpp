#pragma once
// The paths and names a request carries, read once where requests come in. A path is a drive path
// ("C:\docs\a.txt", or a panel's "/C:\/docs/a.txt" and "/C:/docs") or an absolute path ("/home/me"); a
// relative path and a "." or ".." component are refused, so nothing after this ever sees a path that
// climbs or that the working folder completes. A name (of a new entry) is one component.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace common::path {

inline constexpr const char* kDotName = "Invalid name: \".\" and \"..\" cannot name an entry";
inline constexpr const char* kNulPath = "invalid path: it holds a NUL character";

// Whether a name is "." or "..": never an entry of its folder, whatever a server lists or a request says.
inline bool is_dot_name(std::string_view name) { return name == "." || name == ".."; }

// Where a path is read. On this machine's disks drive paths and "/"-paths exist, and "\" separates in a
// drive path typed with it ("C:\docs\a.txt"); after a drive's root written "C:/" or "C:\/", as panels
// write it, "/" alone separates and "\" is part of a name. On a server only "/"-paths exist and only "/"
// separates.
enum class Reading { disk, server };

struct RequestPath {
  std::optional<char> drive;       // a drive path's letter, as written
  std::vector<std::string> names;  // never empty, "." or ".."

  // The provider form: "/C:\" then "/{name}" for each name on a drive, else "/" and the names joined with "/".
  std::string text() const;
  // The last name; empty for a drive's root or for "/".
  std::string_view last_name() const;
  // Whether this is `folder` itself or lies below it.
  bool within(const RequestPath& folder) const;
};

TextResult<RequestPath> read_request_path(std::string_view text, Reading reading);

// The refusal of a text this disk would read relative to a working folder.
std::string not_a_disk_path(std::string_view text);

// What can be told before the panel is known: the path reads one way or the other (and when `written`,
// its last name is a name, as a new file's is), and neither reading finds a "." or ".." component in it.
// Else the refusal (the disk reading's first).
TextResult<void> check_request_path(std::string_view text, bool written = false);

// A name for a new entry: not empty, not "." or "..", and holding no "/", "\" or NUL.
TextResult<void> check_name(std::string_view name);

// A whole folder path a panel is sent to at once (a saved connection's first folder), cut into levels as
// panels cut such a path (at "/" and "\"): refused when a level would be "." or "..".
TextResult<void> check_levels(std::string_view path);

// A name as a listing holds it (the entry a panel enters): the same, but a "\" may be part of it, as it may
// in a name on this disk or on a server.
TextResult<void> check_listed_name(std::string_view name);

}  // namespace common::path
