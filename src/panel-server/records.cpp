#include "panel-server/records.hpp"

#include "common/text.hpp"

namespace panel_server {
namespace {

// One builder per record; J is ordered_json (declared order, HTTP answers) or json (sorted keys, events).
template <class J> J build(const ApiLevel& v);
template <class J> J build(const ApiFileEntry& v);
template <class J> J build(const ApiTab& v);
template <class J> J build(const ApiPanelState& v);
template <class J> J build(const ApiDrive& v);
template <class J> J build(const ApiFileContent& v);
template <class J> J build(const ApiOperation& v);

template <class J>
J str(const std::string& s) {
  return J(common::text::utf8_lossy(s));
}

template <class J>
J build(const ApiLevel& v) {
  J j = J::object();
  j["name"] = str<J>(v.name);
  j["is_archive"] = v.is_archive;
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

template <class J, class T>
J build_list(const std::vector<T>& list) {
  J a = J::array();
  for (const auto& x : list) a.push_back(build<J>(x));
  return a;
}

template <class J>
J build(const ApiPanelState& v) {
  J j = J::object();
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
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_compact(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {
// A JSON string as the compact dump writes it; ill-formed UTF-8 is replaced first.
void append_string(std::string& out, std::string_view raw) {
  if (common::text::is_valid_utf8(raw)) return common::text::append_json_string(out, raw);
  common::text::append_json_string(out, common::text::utf8_lossy(raw));
}

// An entry written straight out: a listing holds thousands, and a document tree per entry costs more
// than everything else in answering a panel's state.
void append_entry(std::string& out, const ApiFileEntry& v) {
  out += "{\"name\":";
  append_string(out, v.name);
  out += ",\"path\":";
  append_string(out, v.path);
  out += v.is_dir ? ",\"is_dir\":true,\"size\":" : ",\"is_dir\":false,\"size\":";
  out += v.size ? std::to_string(*v.size) : std::string("null");
  out += ",\"modified\":";
  if (v.modified) {
    append_string(out, *v.modified);
  } else {
    out += "null";
  }
  out += '}';
}
}  // namespace

void write_json(std::string& out, const ApiPanelState& v) {
  // The record around the entries is small; it goes through the general writer with an empty listing.
  ApiPanelState shell;
  shell.levels = v.levels;
  shell.path = v.path;
  shell.showing_selector = v.showing_selector;
  shell.view_mode = v.view_mode;
  shell.selected = v.selected;
  shell.tabs = v.tabs;
  shell.active_tab = v.active_tab;
  std::string head;
  write_ordered(head, shell);
  static constexpr std::string_view kEmpty = ",\"entries\":[],";
  const auto at = head.find(kEmpty);
  out.reserve(out.size() + head.size() + v.entries.size() * 96);
  out.append(head, 0, at + kEmpty.size() - 2);
  for (std::size_t i = 0; i < v.entries.size(); ++i) {
    if (i) out += ',';
    append_entry(out, v.entries[i]);
  }
  out.append(head, at + kEmpty.size() - 2, std::string::npos);
}
void write_json(std::string& out, const ApiLevel& v) { write_ordered(out, v); }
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

nlohmann::json to_value(const ApiPanelState& v) { return build<nlohmann::json>(v); }
nlohmann::json to_value(const ApiLevel& v) { return build<nlohmann::json>(v); }
nlohmann::json to_value(const ApiFileEntry& v) { return build<nlohmann::json>(v); }
nlohmann::json to_value(const ApiTab& v) { return build<nlohmann::json>(v); }

}  // namespace panel_server
