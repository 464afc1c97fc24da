/*
 * Turns the API's reply records into JSON, either as compact text in declared key order for HTTP
 * answers or as sorted-key values for events. Each record has one template builder that is
 * instantiated for both JSON types. File entries, which can number in the thousands, skip the
 * document tree and are written straight as text, in declared or in sorted key order. ApiEntries
 * holds either records or a Renderer behind one shared block and builds records and text at most
 * once, so copies and threads share a single result. Panel-state text is made by writing the state
 * with an empty listing and splicing the entries into that gap.
 */
#include "panel-server/records.hpp"

#include <charconv>
#include <mutex>

#include "common/text.hpp"

namespace panel_server {

// Block shared by every copy of an ApiEntries. count is fixed at construction, so size() never
// forces a rendering.
struct ApiEntries::Shared {
  std::shared_ptr<const Renderer> renderer;  // null when built from records
  std::size_t count = 0;
  // Separate flags let records and text each be built once, independently of the other.
  std::once_flag records_once;
  std::once_flag text_once;
  std::vector<ApiFileEntry> records;
  std::string text;
};

namespace {

// One builder per record; J is ordered_json (declared order, HTTP answers) or json (sorted keys, events).
template <class J>
J build(const ApiLevel& v);
template <class J>
J build(const ApiFileEntry& v);
template <class J>
J build(const ApiTab& v);
template <class J>
J build(const ApiPanelState& v);
template <class J>
J build(const ApiDrive& v);
template <class J>
J build(const ApiFileContent& v);
template <class J>
J build(const ApiOperation& v);

template <class J>
J str(const std::string& s) {
  // Invalid UTF-8 is replaced before the string enters the value.
  return J(common::text::utf8_lossy(s));
}

template <class J>
J build(const ApiLevel& v) {
  J j = J::object();
  j["name"] = str<J>(v.name);
  j["is_archive"] = v.is_archive;
  // Absent optional fields of this record are left out entirely.
  if (v.label) j["label"] = str<J>(*v.label);
  if (v.icon) j["icon"] = str<J>(*v.icon);
  return j;
}

template <class J>
J build(const ApiFileEntry& v) {
  J j = J::object();
  j["name"] = str<J>(v.name);
  j["path"] = str<J>(v.path);
  j["is_dir"] = v.is_dir;
  // Absent size and modified become explicit nulls, so every entry object has the same five keys;
  // append_entry mirrors this.
  j["size"] = v.size ? J(*v.size) : J(nullptr);
  j["modified"] = v.modified ? str<J>(*v.modified) : J(nullptr);
  return j;
}

template <class J>
J build(const ApiTab& v) {
  J j = J::object();
  j["id"] = v.id;
  j["title"] = str<J>(v.title);
  if (v.icon) j["icon"] = str<J>(*v.icon);
  return j;
}

template <class J, class List>
J build_list(const List& list) {
  J a = J::array();
  for (const auto& x : list) a.push_back(build<J>(x));
  return a;
}

template <class J>
J build(const ApiPanelState& v) {
  J j = J::object();
  // In both key orders, "entries" sits between two other keys, which the ",\"entries\":[]," search
  // in the state writers relies on.
  j["levels"] = build_list<J>(v.levels);
  j["path"] = str<J>(v.path);
  j["entries"] = build_list<J>(v.entries);
  j["showing_selector"] = v.showing_selector;
  j["view_mode"] = str<J>(v.view_mode);
  if (v.selected) j["selected"] = str<J>(*v.selected);
  j["tabs"] = build_list<J>(v.tabs);
  j["active_tab"] = v.active_tab;
  return j;
}

template <class J>
J build(const ApiDrive& v) {
  J j = J::object();
  j["name"] = str<J>(v.name);
  j["key"] = str<J>(v.key);
  j["path"] = str<J>(v.path);
  j["icon"] = str<J>(v.icon);
  j["kind"] = str<J>(v.kind);
  j["subtitle"] = str<J>(v.subtitle);
  j["is_favorite"] = v.is_favorite;
  j["is_online"] = v.is_online;
  return j;
}

template <class J>
J build(const ApiFileContent& v) {
  J j = J::object();
  j["path"] = str<J>(v.path);
  j["content"] = str<J>(v.content);
  j["is_binary"] = v.is_binary;
  return j;
}

template <class J>
J build(const ApiOperation& v) {
  J j = J::object();
  j["id"] = v.id;
  j["kind"] = str<J>(v.kind);
  j["current_file"] = str<J>(v.current_file);
  j["done_bytes"] = v.done_bytes;
  j["total_bytes"] = v.total_bytes;
  j["done_files"] = v.done_files;
  j["total_files"] = v.total_files;
  j["speed_bps"] = v.speed_bps;
  return j;
}

template <class T>
void write_ordered(std::string& out, const T& v) {
  out += dump_compact(build<nlohmann::ordered_json>(v));
}

}  // namespace

std::string dump_compact(const nlohmann::json& v) {
  // Indent -1 gives compact output, and replace writes U+FFFD for invalid UTF-8 instead of
  // throwing.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_compact(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_json_text(std::string& out, std::string_view raw) {
  // Most names need neither replacing nor escaping: copy those in one go.
  bool plain = true;
  // A name made only of ASCII from 0x20 up, with no quote or backslash, needs neither escaping nor
  // repair: "a.txt" goes out as is between quotes.
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += raw;
    out += '"';
    return;
  }
  // Valid UTF-8 is escaped directly, without the lossy copy.
  if (common::text::is_valid_utf8(raw)) return common::text::append_json_string(out, raw);
  common::text::append_json_string(out, common::text::utf8_lossy(raw));
}

namespace {
// An entry written straight out: a listing holds thousands, and a document tree per entry costs more
// than everything else in answering a panel's state.
void append_entry(std::string& out, const ApiFileEntry& v) {
  out += "{\"name\":";
  append_json_text(out, v.name);
  out += ",\"path\":";
  append_json_text(out, v.path);
  // Keys follow build's declared order: name, path, is_dir, size, modified.
  out += v.is_dir ? ",\"is_dir\":true,\"size\":" : ",\"is_dir\":false,\"size\":";
  if (v.size) {
    char digits[24];
    // 24 chars hold the 20 digits of the largest 64-bit value, so to_chars cannot run out of room.
    const auto end = std::to_chars(digits, digits + sizeof digits, *v.size).ptr;
    out.append(digits, end);
  } else {
    out += "null";
  }
  out += ",\"modified\":";
  if (v.modified) {
    append_json_text(out, *v.modified);
  } else {
    out += "null";
  }
  out += '}';
}
void append_entry_sorted(std::string& out, const ApiFileEntry& v) {
  // Alphabetical key order, which matches what nlohmann::json dumps for the same entry: is_dir,
  // modified, name, path, size.
  out += v.is_dir ? "{\"is_dir\":true,\"modified\":" : "{\"is_dir\":false,\"modified\":";
  if (v.modified) {
    append_json_text(out, *v.modified);
  } else {
    out += "null";
  }
  out += ",\"name\":";
  append_json_text(out, v.name);
  out += ",\"path\":";
  append_json_text(out, v.path);
  out += ",\"size\":";
  if (v.size) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *v.size).ptr;
    out.append(digits, end);
  } else {
    out += "null";
  }
  out += '}';
}
}  // namespace

ApiEntries::ApiEntries(std::vector<ApiFileEntry> records) : shared_(std::make_shared<Shared>()) {
  // count must be read before records is moved from.
  shared_->count = records.size();
  shared_->records = std::move(records);
}

ApiEntries::ApiEntries(std::shared_ptr<const Renderer> renderer) : shared_(std::make_shared<Shared>()) {
  // The renderer is dereferenced before it is moved into place, so it must not be null.
  shared_->count = renderer->size();
  shared_->renderer = std::move(renderer);
}

// A default or cleared ApiEntries has no shared block and reports 0.
std::size_t ApiEntries::size() const noexcept { return shared_ ? shared_->count : 0; }

const std::vector<ApiFileEntry>& ApiEntries::records() const {
  static const std::vector<ApiFileEntry> none;
  if (!shared_) return none;
  auto& s = *shared_;
  // Records given as a vector are already in place, while a renderer's are produced on the first
  // call and kept.
  if (s.renderer) std::call_once(s.records_once, [&s] { s.records = s.renderer->records(); });
  return s.records;
}

const std::string& ApiEntries::text() const {
  static const std::string none;
  if (!shared_) return none;
  auto& s = *shared_;
  std::call_once(s.text_once, [&s] {
    if (s.renderer) {
      s.renderer->write(s.text);
    } else {
      // An estimate of 96 bytes per entry limits regrowth while appending.
      s.text.reserve(s.records.size() * 96);
      for (std::size_t i = 0; i < s.records.size(); ++i) {
        if (i) s.text += ',';
        append_entry(s.text, s.records[i]);
      }
    }
    // The text is kept as long as its listing is shown: a guess that grew by doubling would hold up to
    // twice its size. A close guess stays as it is, since the copy into fresh pages costs as much as
    // writing the text did.
    if (s.text.capacity() - s.text.size() > s.text.size() / 8) s.text.shrink_to_fit();
  });
  return s.text;
}

std::shared_ptr<const std::string> ApiEntries::shared_text() const {
  static const std::string none;
  // An owner-less pointer to a static empty string.
  if (!shared_) return {std::shared_ptr<void>(), &none};
  const std::string& t = text();
  // Aliasing constructor: the result keeps the whole shared block, and so the text, alive while
  // pointing at the text.
  return {shared_, &t};
}

void ApiEntries::write_sorted(std::string& out) const {
  if (!shared_) return;
  // Sorted text is never cached and is produced anew on each call.
  if (shared_->renderer) return shared_->renderer->write_sorted(out);
  for (std::size_t i = 0; i < shared_->records.size(); ++i) {
    if (i) out += ',';
    append_entry_sorted(out, shared_->records[i]);
  }
}

std::string sorted_state_text(const ApiPanelState& v) {
  // The record around the entries goes through the value form with an empty listing; the entries are
  // written into their place.
  ApiPanelState shell;
  shell.levels = v.levels;
  shell.path = v.path;
  shell.showing_selector = v.showing_selector;
  shell.view_mode = v.view_mode;
  shell.selected = v.selected;
  shell.tabs = v.tabs;
  shell.active_tab = v.active_tab;
  // to_value sorts keys, so the empty "entries" lands between "active_tab" and "levels".
  const std::string text = dump_compact(to_value(shell));
  static constexpr std::string_view kEmpty = ",\"entries\":[],";
  // With the 14-character marker found at offset 40, at = 40 + 14 - 2 = 52, the position of ']':
  // the part before ends with '[' and the rest starts with "],".
  const auto at = text.find(kEmpty) + kEmpty.size() - 2;
  std::string out;
  out.reserve(text.size());
  out.append(text, 0, at);
  v.entries.write_sorted(out);
  out.append(text, at, std::string::npos);
  return out;
}

StateTextPieces state_text_pieces(const ApiPanelState& v) {
  // The record around the entries is small; it goes through the general writer with an empty listing.
  ApiPanelState shell;
  shell.levels = v.levels;
  shell.path = v.path;
  shell.showing_selector = v.showing_selector;
  shell.view_mode = v.view_mode;
  shell.selected = v.selected;
  shell.tabs = v.tabs;
  shell.active_tab = v.active_tab;
  std::string text;
  write_ordered(text, shell);
  static constexpr std::string_view kEmpty = ",\"entries\":[],";
  const auto at = text.find(kEmpty) + kEmpty.size() - 2;
  StateTextPieces out;
  // The tail is copied before the text is cut back to the head.
  out.tail.assign(text, at, std::string::npos);
  text.resize(at);
  out.head = std::move(text);
  // The entries text is shared with the listing, not copied.
  out.entries = v.entries.shared_text();
  return out;
}

void write_json(std::string& out, const ApiPanelState& v) {
  const auto pieces = state_text_pieces(v);
  out.reserve(out.size() + pieces.head.size() + pieces.entries->size() + pieces.tail.size());
  out += pieces.head;
  out += *pieces.entries;
  out += pieces.tail;
}
void write_json(std::string& out, const ApiLevel& v) { write_ordered(out, v); }
// A single entry uses the direct writer, which gives the same bytes as the ordered builder.
void write_json(std::string& out, const ApiFileEntry& v) { append_entry(out, v); }
void write_json(std::string& out, const ApiTab& v) { write_ordered(out, v); }
void write_json(std::string& out, const ApiDrive& v) { write_ordered(out, v); }
void write_json(std::string& out, const ApiFileContent& v) { write_ordered(out, v); }
void write_json(std::string& out, const ApiOperation& v) { write_ordered(out, v); }
void write_json(std::string& out, const std::vector<ApiDrive>& v) {
  out += dump_compact(build_list<nlohmann::ordered_json>(v));
}
void write_json(std::string& out, const std::vector<ApiOperation>& v) {
  out += dump_compact(build_list<nlohmann::ordered_json>(v));
}

// nlohmann::json keeps object keys sorted, so these values are sorted at every depth.
nlohmann::json to_value(const ApiPanelState& v) { return build<nlohmann::json>(v); }
nlohmann::json to_value(const ApiLevel& v) { return build<nlohmann::json>(v); }
nlohmann::json to_value(const ApiFileEntry& v) { return build<nlohmann::json>(v); }
nlohmann::json to_value(const ApiTab& v) { return build<nlohmann::json>(v); }

}  // namespace panel_server
