#include "common/request_path.hpp"

#include "common/path.hpp"
#include "common/text.hpp"

namespace common::path {

namespace {

// The second character of `s` is ":". The local disk's conversion drops the "/" before such a text, so
// "/C:\x" is a drive path there and "/a:b" the drive-relative "a:b".
bool colon_second(std::string_view s) {
  if (s.empty()) return false;
  std::size_t at = 0;
  (void)text::decode_utf8(s, at);
  return at < s.size() && s[at] == ':';
}

Unexpected<std::string> not_a_path(std::string_view text, Reading reading) {
  if (reading == Reading::server) return err("Invalid path: " + text::quoted(text) + " does not start with \"/\"");
  return err(not_a_disk_path(text));
}

// The names of `rest` cut at any of `separators`, empty pieces dropped; a "." or ".." piece refuses the path.
TextResult<void> add_names(std::string_view rest, std::string_view separators, std::vector<std::string>& names) {
  std::size_t i = 0;
  while (i <= rest.size()) {
    auto j = rest.find_first_of(separators, i);
    if (j == std::string_view::npos) j = rest.size();
    const auto piece = rest.substr(i, j - i);
    i = j + 1;
    if (piece.empty()) continue;
    if (is_dot_name(piece)) return err(std::string(kDotName));
    names.emplace_back(piece);
  }
  return {};
}

}  // namespace

std::string not_a_disk_path(std::string_view text) {
  return "Invalid path: " + text::quoted(text) + " is neither a drive path nor an absolute path";
}

std::string RequestPath::text() const {
  std::string out;
  if (drive) {
    out = '/';
    out += *drive;
    out += ":\\";
  }
  for (const auto& n : names) {
    out += '/';
    out += n;
  }
  return out.empty() ? std::string("/") : out;
}

std::string_view RequestPath::last_name() const {
  return names.empty() ? std::string_view() : std::string_view(names.back());
}

bool RequestPath::within(const RequestPath& folder) const {
  if (drive.has_value() != folder.drive.has_value()) return false;
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  if (drive && upper(*drive) != upper(*folder.drive)) return false;
  if (names.size() < folder.names.size()) return false;
  for (std::size_t i = 0; i < folder.names.size(); ++i)
    if (names[i] != folder.names[i]) return false;
  return true;
}

TextResult<RequestPath> read_request_path(std::string_view text, Reading reading) {
  if (text.find('\0') != std::string_view::npos) return err(std::string(kNulPath));
  RequestPath out;
  if (reading == Reading::server) {
    if (text.empty() || text.front() != '/') return not_a_path(text, reading);
    if (auto added = add_names(text, "/", out.names); !added) return err(std::move(added).error());
    return out;
  }
  std::string_view t = text;
  const bool led = !t.empty() && t.front() == '/';
  if (led && !colon_second(t.substr(1))) {
    if (auto added = add_names(t, "/", out.names); !added) return err(std::move(added).error());
    // "//a:b" would be written back as "/a:b", which the disk reads relative to a drive.
    if (!out.names.empty() && colon_second(out.names.front())) return not_a_path(text, reading);
    return out;
  }
  if (led) t.remove_prefix(1);
  // "C:" alone, or a letter, ":" and a separator; "C:x" and "C:.." name places relative to the drive's
  // current folder, which a panel never means, and a text without either is relative.
  if (!is_drive_form(t)) return not_a_path(text, reading);
  out.drive = t.front();
  std::string_view rest = t.substr(2);
  std::string_view separators = "/";
  if (rest.starts_with("\\/")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with('\\')) {
    separators = "\\/";
  }
  if (auto added = add_names(rest, separators, out.names); !added) return err(std::move(added).error());
  return out;
}

TextResult<void> check_request_path(std::string_view text, bool written) {
  std::optional<std::string> refused;
  bool taken = false;
  for (const auto reading : {Reading::disk, Reading::server}) {
    auto path = read_request_path(text, reading);
    TextResult<void> read;
    if (!path) {
      // A component that climbs (or a NUL) in either reading is refused whatever the panel shows.
      if (path.error() == kDotName || path.error() == kNulPath) return err(std::move(path).error());
      read = err(std::move(path).error());
    } else if (written) {
      read = check_name(path->last_name());
    }
    if (read)
      taken = true;
    else if (!refused)
      refused = std::move(read).error();
  }
  if (taken) return {};
  return err(std::move(*refused));
}

namespace {

// What no entry's name is: holding NUL, empty, "." or "..".
TextResult<void> check_one_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return err(std::string(kNulPath));
  if (name.empty()) return err(std::string("Invalid name: an entry needs a name"));
  if (is_dot_name(name)) return err(std::string(kDotName));
  return {};
}

}  // namespace

TextResult<void> check_name(std::string_view name) {
  if (auto one = check_one_name(name); !one) return one;
  if (name.find_first_of("/\\") != std::string_view::npos)
    return err("Invalid name: " + text::quoted(name) + " holds \"/\" or \"\\\", which would reach another folder");
  return {};
}

TextResult<void> check_levels(std::string_view path) {
  for (const auto piece : split(path))
    if (is_dot_name(piece)) return err(std::string(kDotName));
  return {};
}

TextResult<void> check_listed_name(std::string_view name) {
  if (auto one = check_one_name(name); !one) return one;
  if (name.find('/') != std::string_view::npos)
    return err("Invalid name: " + text::quoted(name) + " holds \"/\", which would reach another folder");
  return {};
}

}  // namespace common::path
