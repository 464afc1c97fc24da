#pragma once
// The settings store: one flat JSON object in "config.json", read once and written whole on save.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

namespace client_config {

struct ConfigManager {
  std::filesystem::path path;
  std::map<std::string, nlohmann::json> data;
  bool backup_pending = false;  // the file on disk did not parse: keep a copy before replacing it

  // Pretty-printed, two-space indented, through "config.tmp" renamed over "config.json".
  std::error_code save_to_disk();
};

class AppConfig {
 public:
  // Loads <config folder>/<folder_name>/config.json; never fails (a missing or bad file gives empty settings).
  static AppConfig create(const std::string& folder_name);
  // The same, in a given parent folder (tests).
  static AppConfig create_in(const std::filesystem::path& parent, const std::string& folder_name);

  std::optional<nlohmann::json> get_json(const std::string& key) const;
  void set_json(const std::string& key, nlohmann::json value);

  template <class T>
  std::optional<T> get(const std::string& key) const {
    auto v = get_json(key);
    if (!v) return std::nullopt;
    try {
      return v->template get<T>();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  template <class T>
  void set(const std::string& key, const T& value) {
    try {
      set_json(key, nlohmann::json(value));
    } catch (const std::exception&) {
    }
  }

  // Writes the whole map; errors are dropped.
  void save() const;
  std::filesystem::path config_path() const;

 private:
  struct Shared {
    mutable std::mutex m;
    ConfigManager cm;
  };
  std::shared_ptr<Shared> s_;
};

// The serialised form of the settings map (exactly what save writes).
std::string render_settings(const std::map<std::string, nlohmann::json>& data);

}  // namespace client_config
