#pragma once
// The settings store: one flat JSON object in "config.json", read at the start and again (under a lock on
// its folder) by every change, which writes it whole.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "common/fd_io.hpp"

namespace client_config {

using Settings = std::map<std::string, nlohmann::json>;

// What a change asks of the save that follows it.
struct Change {
  Settings& data;
  // Why the file is copied aside before it is replaced (a value the change could not keep); empty: no copy.
  std::string set_aside_because;
};

struct ConfigManager {
  std::filesystem::path path;
  Settings data;
  // The file on disk did not parse: a copy is set aside before it is replaced.
  bool backup_pending = false;
  // The file is there but could not be read: it is never replaced; saves fail with this text.
  std::string unreadable;

  // Pretty-printed, two-space indented, through a fresh hidden temporary renamed over "config.json" (or
  // over the file a linked "config.json" points to). The failure's text, naming the file.
  common::TextResult<> save_to_disk(const Settings& body, bool set_aside, const std::string& why);
  // An exclusive lock on the settings folder, shared by every process that saves into it; held while `held`
  // stays open. Waits for the holder.
  common::TextResult<> lock_folder(common::io::UniqueFd& held) const;
  // The settings the file holds now; nothing when it is not there or does not read (then it is set aside
  // before the next write).
  std::optional<Settings> read_current();
};

class AppConfig {
 public:
  // Loads <config folder>/<folder_name>/config.json; never fails (a missing or bad file gives empty settings,
  // a bad or unreadable one is reported on standard error).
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
  // Applies `change` to the settings as the file holds them now (the ones in memory when it is gone or does
  // not read) and writes them; the settings in memory take the copy only
  // once it is on disk. A change that fails writes nothing. Changes are written one at a time, in the
  // order they take the store. Blocking: call it from the pool.
  common::TextResult<> update(const std::function<common::TextResult<>(Change&)>& change) const;
  std::filesystem::path config_path() const;

 private:
  struct Shared {
    mutable std::mutex m;        // the settings in memory
    mutable std::mutex writing;  // one change and its write at a time
    ConfigManager cm;
  };
  std::shared_ptr<Shared> s_;
};

// The serialised form of the settings map (exactly what save writes).
std::string render_settings(const Settings& data);

// Where a write of `path` lands: the file a chain of links ends at (a dangling link's target included),
// else `path` itself.
std::filesystem::path written_path(const std::filesystem::path& path);

}  // namespace client_config
