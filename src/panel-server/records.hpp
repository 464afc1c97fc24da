#pragma once
// Reply records of the HTTP API. Each has one builder serving both JSON forms: compact text with keys in
// declared order (HTTP answers) and a value with sorted keys (events). Text that is not valid UTF-8 (file
// names can be any bytes) is written with U+FFFD.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace panel_server {

struct ApiLevel {
  std::string name;
  bool is_archive = false;
  std::optional<std::string> label;  // left out when absent
  std::optional<std::string> icon;   // left out when absent
  friend bool operator==(const ApiLevel&, const ApiLevel&) = default;
};

struct ApiFileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::optional<std::uint64_t> size;      // null when absent
  std::optional<std::string> modified;    // null when absent
  friend bool operator==(const ApiFileEntry&, const ApiFileEntry&) = default;
};

struct ApiTab {
  std::uint32_t id = 0;
  std::string title;
  std::optional<std::string> icon;  // left out when absent
  friend bool operator==(const ApiTab&, const ApiTab&) = default;
};

struct ApiPanelState {
  std::vector<ApiLevel> levels;
  std::string path;
  std::vector<ApiFileEntry> entries;
  bool showing_selector = false;
  std::string view_mode;
  std::optional<std::string> selected;  // left out when absent
  std::vector<ApiTab> tabs;
  std::uint32_t active_tab = 0;
  friend bool operator==(const ApiPanelState&, const ApiPanelState&) = default;
};

struct ApiDrive {
  std::string name;
  std::string key;
  std::string path;
  std::string icon;
  std::string kind;
  std::string subtitle;
  bool is_favorite = false;
  bool is_online = true;
  friend bool operator==(const ApiDrive&, const ApiDrive&) = default;
};

struct ApiFileContent {
  std::string path;
  std::string content;
  bool is_binary = false;
  friend bool operator==(const ApiFileContent&, const ApiFileContent&) = default;
};

struct ApiOperation {
  std::uint64_t id = 0;
  std::string kind;
  std::string current_file;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t speed_bps = 0;
  friend bool operator==(const ApiOperation&, const ApiOperation&) = default;
};

// Compact text in declared key order, appended to `out`.
void write_json(std::string& out, const ApiPanelState& v);
void write_json(std::string& out, const ApiLevel& v);
void write_json(std::string& out, const ApiFileEntry& v);
void write_json(std::string& out, const ApiTab& v);
void write_json(std::string& out, const ApiDrive& v);
void write_json(std::string& out, const ApiFileContent& v);
void write_json(std::string& out, const ApiOperation& v);
void write_json(std::string& out, const std::vector<ApiDrive>& v);
void write_json(std::string& out, const std::vector<ApiOperation>& v);

template <class T>
std::string to_json_text(const T& v) {
  std::string out;
  write_json(out, v);
  return out;
}

// JSON values with sorted keys at every depth (for events).
nlohmann::json to_value(const ApiPanelState& v);
nlohmann::json to_value(const ApiLevel& v);
nlohmann::json to_value(const ApiFileEntry& v);
nlohmann::json to_value(const ApiTab& v);

// Compact text of a value as the server writes every JSON value (invalid UTF-8 replaced, never thrown).
std::string dump_compact(const nlohmann::json& v);
std::string dump_compact(const nlohmann::ordered_json& v);

}  // namespace panel_server
