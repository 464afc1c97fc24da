#include "platform/drives.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace platform {

std::vector<Drive> parse_drive_table(std::string_view text) {
  std::vector<Drive> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    auto j = text.find(';', i);
    if (j == std::string_view::npos) j = text.size();
    const auto entry = text.substr(i, j - i);
    i = j + 1;
    if (entry.size() < 3 || entry[1] != '=') continue;
    char letter = entry[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') continue;
    std::string root(entry.substr(2));
    if (root.empty() || root.front() != '/') continue;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::erase_if(out, [&](const Drive& d) { return d.letter == letter; });
    out.push_back({letter, std::move(root)});
  }
  std::sort(out.begin(), out.end(), [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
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

common::Result<std::string> to_native(std::string_view text) {
  const bool drive_form = text.size() >= 2 && text[1] == ':' &&
                          ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
                          (text.size() == 2 || text[2] == '\\' || text[2] == '/');
  if (!drive_form) return std::string(text);
  auto root = drive_root(text[0]);
  if (!root) return common::fail_errno(ENOENT);
  // Resolve the rest lexically below the root; ".." stops at the root.
  std::vector<std::string_view> parts;
  const auto rest = text.substr(std::min<std::size_t>(3, text.size()));
  std::size_t i = 0;
  while (i <= rest.size()) {
    auto j = rest.find_first_of("/\\", i);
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
  std::string out = *root;
  for (const auto& p : parts) {
    if (out.back() != '/') out += '/';
    out.append(p);
  }
  return out;
}

}  // namespace platform
