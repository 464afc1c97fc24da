#pragma once
// Path text as the panels and providers write it: pieces cut at "/" and "\", parents and last names of
// "/"-paths, and the drive forms ("C:", "C:\", "C:/").
#include <string>
#include <string_view>
#include <vector>

namespace common::path {

// The pieces between "/" and "\" separators; empty pieces (repeated, leading, trailing separators) dropped.
std::vector<std::string_view> split(std::string_view path);

// The shape of a segment path for the pieces joined with "/" (J): "/" when empty, J + "/" when J is a drive
// ("C:"), J unchanged when it is a drive path ("C:/x"), "/" + J otherwise ("pub/a:b" gives "/pub/a:b").
std::string shape_joined(std::string joined);

// The folder part of a "/"-path: "." when it has no "/", "/" when the only one leads.
std::string parent(std::string_view path);

// The text after the last "/" (all of it when there is none).
std::string_view last_name(std::string_view path);

// The longest file name the file systems and servers take, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
// `name` cut (at a character's start) so that it and `extra` more bytes fit in one file name.
std::string_view name_within(std::string_view name, std::size_t extra);
// How every hidden name made below starts: never ".ht", which web servers refuse as they ship (Apache's
// `<FilesMatch "^\.ht">`), whatever the name it stands beside.
inline constexpr std::string_view kHiddenLead = ".~";
// A hidden name of its own in the folder of `path` for a file written or set aside for a while:
// ".~{name}.{six lower-case letters or digits}", the name cut by name_within. A new random tail each call.
std::string hidden_beside(std::string_view path);
// Whether `hidden` is a name hidden_beside(`path`) can make, or could before its lead was ".~" (".{name}.{six}",
// which journals of an earlier version name): the one test that a name is this program's own to clean up
// beside `path`.
bool is_hidden_beside(std::string_view hidden, std::string_view path);

// An ASCII letter, as a drive is named.
bool is_drive_letter(char c) noexcept;
// Starts with a drive letter and ":" ("C:", "c:\x", "C:foo").
bool has_drive_prefix(std::string_view path) noexcept;
// Exactly a drive letter and ":".
bool is_drive(std::string_view path) noexcept;
// A drive letter and ":", then nothing, "\" or "/" and anything after it.
bool is_drive_form(std::string_view path) noexcept;
// A drive's root itself: "C:", "C:\" or "C:/".
bool is_drive_root(std::string_view path) noexcept;

}  // namespace common::path
