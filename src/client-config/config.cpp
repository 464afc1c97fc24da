#include "client-config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/text.hpp"
#include "platform/dirs.hpp"
#include "platform/part_file.hpp"

namespace client_config {
namespace fs = std::filesystem;

std::string render_settings(const std::map<std::string, nlohmann::json>& data) {
  if (data.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [k, v] : data) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    out += nlohmann::json(k).dump();
    out += ": ";
    std::string value = v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // Nested lines sit one level deeper than the top-level member.
    std::string indented;
    indented.reserve(value.size() + 16);
    for (char c : value) {
      indented += c;
      if (c == '\n') indented += "  ";
    }
    out += indented;
  }
  out += "\n}";
  return out;
}

std::error_code ConfigManager::save_to_disk() {
  const std::string body = render_settings(data);
  if (backup_pending) {
    std::error_code ec;
    fs::copy_file(path, fs::path(path).concat(".bak"), fs::copy_options::overwrite_existing, ec);
    if (!ec) backup_pending = false;
  }
  auto tmp = path;
  tmp.replace_extension("tmp");
  // The file holds passwords: owner-only.
  if (const int e = platform::write_file_atomically(tmp.string(), path.string(), body, 0600); e != 0)
    return {e, std::generic_category()};
  return {};
}

AppConfig AppConfig::create(const std::string& folder_name) {
  const auto base = platform::config_dir();
  return create_in(base ? fs::path(*base) : fs::path("."), folder_name);
}

AppConfig AppConfig::create_in(const fs::path& parent, const std::string& folder_name) {
  AppConfig cfg;
  cfg.s_ = std::make_shared<Shared>();
  auto& cm = cfg.s_->cm;
  const auto folder = parent / folder_name;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    ::mkdir(folder.c_str(), 0700);
  }
  cm.path = folder / "config.json";

  std::ifstream in(cm.path, std::ios::binary);
  if (!in) return cfg;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  bool ok = false;
  if (common::text::is_valid_utf8(text)) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      for (auto& [k, v] : parsed.items()) cm.data[k] = v;
      ok = true;
    }
  }
  cm.backup_pending = !ok;
  return cfg;
}

std::optional<nlohmann::json> AppConfig::get_json(const std::string& key) const {
  std::lock_guard lk(s_->m);
  auto it = s_->cm.data.find(key);
  if (it == s_->cm.data.end()) return std::nullopt;
  return it->second;
}

void AppConfig::set_json(const std::string& key, nlohmann::json value) {
  std::lock_guard lk(s_->m);
  s_->cm.data[key] = std::move(value);
}

void AppConfig::save() const {
  std::lock_guard lk(s_->m);
  (void)s_->cm.save_to_disk();
}

fs::path AppConfig::config_path() const {
  std::lock_guard lk(s_->m);
  return s_->cm.path;
}

}  // namespace client_config
