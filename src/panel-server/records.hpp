#pragma once
// Reply records of the HTTP API. Each has one builder serving both JSON forms: compact text with keys in
// declared order (HTTP answers) and a value with sorted keys (events). Text that is not valid UTF-8 (file
// names can be any bytes) is written with U+FFFD.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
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
  std::optional<std::uint64_t> size;    // null when absent
  std::optional<std::string> modified;  // null when absent
  friend bool operator==(const ApiFileEntry&, const ApiFileEntry&) = default;
};

// The entries of a panel state: records, or a renderer that makes the records and the reply text on first
// use. A stored listing never changes, so every reply that shows it shares one rendering; copies share it
// too, and any thread may ask for it.
class ApiEntries {
 public:
  class Renderer {
   public:
    virtual ~Renderer() = default;
    virtual std::size_t size() const = 0;
    virtual std::vector<ApiFileEntry> records() const = 0;
    // The entries' objects as the compact reply writes them, joined with ",".
    virtual void write(std::string& out) const = 0;
    // The same with each object's keys sorted, as events write them.
    virtual void write_sorted(std::string& out) const = 0;
  };

  ApiEntries() = default;
  ApiEntries(std::vector<ApiFileEntry> records);  // NOLINT: a list of records is a list of entries
  ApiEntries(std::initializer_list<ApiFileEntry> records) : ApiEntries(std::vector<ApiFileEntry>(records)) {}
  explicit ApiEntries(std::shared_ptr<const Renderer> renderer);

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  void clear() noexcept { shared_.reset(); }
  const std::vector<ApiFileEntry>& records() const;
  const ApiFileEntry& operator[](std::size_t i) const { return records()[i]; }
  std::vector<ApiFileEntry>::const_iterator begin() const { return records().begin(); }
  std::vector<ApiFileEntry>::const_iterator end() const { return records().end(); }
  // The entries' objects joined with ",", as the compact reply writes them.
  const std::string& text() const;
  // The same text, held for as long as a reply still sends it.
  std::shared_ptr<const std::string> shared_text() const;
  // The entries' objects with sorted keys joined with ",", appended to `out` (events; not kept).
  void write_sorted(std::string& out) const;

  friend bool operator==(const ApiEntries& a, const ApiEntries& b) { return a.records() == b.records(); }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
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
  ApiEntries entries;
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
  // The file's stamp when it was read, where the provider tells one; the route sends it as a header, so the
  // body keeps its three keys.
  std::optional<std::string> stamp = std::nullopt;
  friend bool operator==(const ApiFileContent&, const ApiFileContent&) = default;
};

// A save's outcome: the file's stamp as the save left it (empty where the provider tells none), or the save
// refused untouched because the file was no longer the one the page read.
struct ApiSaved {
  std::string stamp;
  bool changed = false;
  friend bool operator==(const ApiSaved&, const ApiSaved&) = default;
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

// A state's compact text in three pieces: before the entries, the entries (shared with every reply that
// shows the same listing) and after them. Joined they are to_json_text's bytes.
struct StateTextPieces {
  std::string head;
  std::shared_ptr<const std::string> entries;
  std::string tail;
};
StateTextPieces state_text_pieces(const ApiPanelState& v);

// The state's compact text with sorted keys at every depth: dump_compact(to_value(v)) byte for byte,
// without a document tree per entry.
std::string sorted_state_text(const ApiPanelState& v);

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

// A JSON string as the compact writer writes it: ill-formed UTF-8 replaced with U+FFFD, then escaped.
void append_json_text(std::string& out, std::string_view raw);

// Compact text of a value as the server writes every JSON value (invalid UTF-8 replaced, never thrown).
std::string dump_compact(const nlohmann::json& v);
std::string dump_compact(const nlohmann::ordered_json& v);

}  // namespace panel_server
