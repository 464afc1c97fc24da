#include "platform/drives.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/lossy_names.hpp"
#include "common/path.hpp"
#include "common/request_path.hpp"
#include "common/text.hpp"

namespace platform {

std::vector<Drive> parse_drive_table(std::string_view text, std::vector<std::string>* ignored) {
  std::vector<Drive> out;
  for (const auto entry : common::text::split_at(text, ';')) {
    auto skip = [&] {
      if (ignored && !entry.empty()) ignored->emplace_back(entry);
    };
    if (entry.size() < 3 || entry[1] != '=') {
      skip();
      continue;
    }
    char letter = entry[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') {
      skip();
      continue;
    }
    std::string root(entry.substr(2));
    if (root.empty() || root.front() != '/') {
      skip();
      continue;
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::erase_if(out, [&](const Drive& d) { return d.letter == letter; });
    out.push_back({letter, std::move(root)});
  }
  std::sort(out.begin(), out.end(), [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
  return out;
}

std::vector<std::string> drive_table_warnings(std::string_view text) {
  std::vector<std::string> ignored;
  const auto table = parse_drive_table(text, &ignored);
  std::vector<std::string> out;
  for (const auto& e : ignored)
    out.push_back("VARNOLT_DRIVES: the entry " + common::text::quoted(e) +
                  " is ignored (expected a letter, \"=\" and an absolute path, as in \"C=/srv/c\")");
  if (table.empty() && !text.empty())
    out.push_back("VARNOLT_DRIVES " + common::text::quoted(text) + " gives no drive: the drive list is empty");
  return out;
}

namespace {
std::mutex g_mutex;
// Every table ever read stays alive: callers may still hold references into an older one.
std::vector<std::unique_ptr<std::vector<Drive>>> g_tables;

std::vector<Drive> read_env_table() {
  const char* env = std::getenv("VARNOLT_DRIVES");
  auto table = parse_drive_table(env ? env : "");
  if (!env || !*env) table = {{'C', "/"}};
  for (const auto& line : drive_table_warnings(env ? env : "")) {
    const std::string text = "varnolt: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::fflush(stderr);
  return table;
}
}  // namespace

const std::vector<Drive>& drive_table() {
  std::lock_guard lk(g_mutex);
  if (g_tables.empty()) g_tables.push_back(std::make_unique<std::vector<Drive>>(read_env_table()));
  return *g_tables.back();
}

void reload_drive_table() {
  std::lock_guard lk(g_mutex);
  g_tables.push_back(std::make_unique<std::vector<Drive>>(read_env_table()));
}

std::optional<std::string> drive_root(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  for (const auto& d : drive_table())
    if (d.letter == letter) return d.root;
  return std::nullopt;
}

namespace {

bool lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The drive root joined with the pieces of `rest` ("." and ".." resolved, never above the root);
// `split_backslash` makes "\" a separator too.
std::string join_under(const std::string& root, std::string_view rest, bool split_backslash) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= rest.size()) {
    auto j = rest.find_first_of(split_backslash ? "/\\" : "/", i);
    if (j == std::string_view::npos) j = rest.size();
    const auto piece = rest.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }
  std::string out = root;
  for (const auto& p : parts) {
    if (out.back() != '/') out += '/';
    out.append(p);
  }
  return out;
}

// Whether reading the "\" inside the names of `rest` as separators gives names only: a name cut into
// nothing, "." or ".." by it would reach the folder itself or climb, which a listed name never does.
bool splits_into_names(std::string_view rest) {
  for (const auto component : common::text::split_at(rest, '/')) {
    if (component.find('\\') == std::string_view::npos) continue;
    bool any = false;
    for (const auto& piece : common::path::split(component)) {
      if (piece == "." || piece == "..") return false;
      any = true;
    }
    if (!any) return false;
  }
  return true;
}

// A name shown with U+FFFD is put back to the bytes of its folder's entry (common/lossy_names.hpp); a
// folder that cannot be read leaves it as it is.
common::Result<std::string> restore_lossy_names(const std::string& path) {
  const common::lossy::ListFolder list =
      [](const std::string& folder, const common::lossy::EachName& each) -> common::TextResult<common::lossy::Listed> {
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return common::lossy::Listed::unlisted;
    while (dirent* ent = ::readdir(d)) each(ent->d_name);
    ::closedir(d);
    return common::lossy::Listed::names;
  };
  auto restored = common::lossy::restore_path(path, true, list);
  if (!restored) return common::fail_message(std::move(restored).error());
  return std::move(*restored);
}

}  // namespace

common::Result<std::string> to_native(std::string_view text) {
  if (!common::path::is_drive_form(text)) {
    // A relative text would reach whatever the working folder holds under it, never what a panel showed.
    if (!text.starts_with('/')) return common::fail_message(common::path::not_a_disk_path(text));
    return restore_lossy_names(std::string(text));
  }
  auto root = drive_root(text[0]);
  if (!root) return common::fail_errno(ENOENT);
  // Resolved lexically below the root; ".." stops at the root.
  const auto rest = text.substr(std::min<std::size_t>(3, text.size()));
  // Typed with "\" alone ("C:\Users\me"): every "\" separates.
  if (rest.find('\\') == std::string_view::npos || (text[2] == '\\' && rest.find('/') == std::string_view::npos))
    return restore_lossy_names(join_under(*root, rest, true));
  // After "C:/" or with "/" among them, "\" is also a name character: a listed name holding it must reach
  // that entry and nothing else. Where both readings could be meant, the path is refused; a reading that
  // cuts a name into nothing, "." or ".." is never taken.
  const std::string literal = join_under(*root, rest, false);
  const bool literal_exists = lexists(literal);
  const bool split_names = splits_into_names(rest);
  const std::string split = split_names ? join_under(*root, rest, true) : std::string();
  const std::string* chosen = nullptr;
  if (!split_names) {
    if (literal_exists) chosen = &literal;
  } else {
    const bool split_exists = lexists(split);
    if (literal_exists && !split_exists) {
      chosen = &literal;
    } else if (split_exists && !literal_exists) {
      chosen = &split;
    } else if (!split_exists && !literal_exists) {
      // A new name: the reading whose folder is there.
      const bool split_parent = lexists(common::path::parent(split)),
                 literal_parent = lexists(common::path::parent(literal));
      if (literal_parent && !split_parent)
        chosen = &literal;
      else if (!literal_parent || common::path::parent(split) == common::path::parent(literal))
        chosen = &split;
    }
  }
  if (!chosen)
    return common::fail_message("Ambiguous path: a name holding \"\\\" could mean another entry: " + std::string(text));
  return restore_lossy_names(*chosen);
}

}  // namespace platform
