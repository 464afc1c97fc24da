/*
 * Opens a panel on a source (a local path, the root, the home folder, a drive's root or a saved
 * connection) and lists what the source selector offers. A local path is read as a request path
 * and split into segments; the archive-named folders among them are found first, and then nav
 * levels are built before listing. A connection gets a new provider and, when given, a first
 * folder. Saved connections live in the config under kConnectionsKey: reads skip unreadable
 * entries, while saves and deletes change the stored list through config updates on the blocking
 * pool and leave unreadable entries in place.
 */
#include "webserver-app/console_backend.hpp"

#include <algorithm>
#include <cstdio>

#include "common/blocking.hpp"
#include "common/path.hpp"
#include "common/request_path.hpp"
#include "common/text.hpp"
#include "panel-core/nav.hpp"
#include "panel-core/segments.hpp"
#include "panel-server/saved_connection.hpp"
#include "platform/dirs.hpp"
#include "virtualfs/drives_root/drive_list.hpp"
#include "virtualfs/remote_registry.hpp"
#include "webserver-app/backend/shared.hpp"

namespace varnolt_webserver {

namespace nav = panel_core::nav;
using common::Task;
using namespace detail;

Task<TextResult<void>> ConsoleBackend::open_local_path(PanelSide side, std::string path) {
  // Read as every path a request names: a "." or ".." never climbs, a relative form never opens below the
  // working folder, and a "\" inside a listed name after "C:/" stays in that name.
  auto read = common::path::read_request_path(path, common::path::Reading::disk);
  // A refused path answers with its text and leaves the panel untouched.
  if (!read) co_return common::err(std::move(read).error());
  auto root = panel(side)->root_provider();
  const auto segments = panel_core::segments_of(*read);
  // The archive check runs before the panel is taken, so the levels know which archive-named
  // segments are folders to enter rather than archives to mount.
  auto finding = folders_named_as_archives(root, segments);
  const auto folders = co_await std::move(finding);
  auto p = panel(side);
  auto levels = nav::build_levels(segments, root, folders);
  // The new path is set before listing, so a listing failure is returned as its display text with
  // the panel already on that path.
  p->set_nav_path(nav::NavPath::from_levels(std::move(levels), root));
  p->set_showing_selector(false);
  auto listed = co_await p->list_active();
  if (!listed) co_return common::err(listed.error().display());
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::activate_source(PanelSide side, std::string key) {
  if (key.starts_with("net:")) {
    // A key such as "net:office" gives the name "office", and the first saved connection with that
    // name is connected.
    const auto name = key.substr(4);
    for (auto& c : get_connections())
      if (c.name == name) {
        auto connected = co_await connect_provider(side, std::move(c));
        co_return connected;
      }
    co_return common::err("no saved connection named " + common::text::quoted(name));
  }
  std::optional<std::string> path;
  if (key == "root") {
    path = "/";
  } else if (key == "home") {
    auto home = platform::home_dir();
    // Without a home folder the root is opened instead.
    path = home ? common::text::utf8_lossy(*home) : std::string("/");
  } else if (key.starts_with("/")) {
    path = key;
  } else if (key.size() == 3 && key[2] == '\\' && common::path::is_drive_root(key)) {
    path = key;
  }
  if (!path) co_return common::err("unknown source key: " + key);
  co_return co_await open_local_path(side, std::move(*path));
}

Task<TextResult<void>> ConsoleBackend::connect_to(PanelSide side, ApiConnection connection) {
  co_return co_await connect_provider(side, std::move(connection));
}

Task<TextResult<void>> ConsoleBackend::connect_provider(PanelSide side, ApiConnection connection) {
  // A connection saved by hand may name a first folder that climbs; no panel is sent there.
  if (connection.remote_path) {
    if (auto levels = common::path::check_levels(*connection.remote_path); !levels)
      co_return common::err(std::move(levels).error());
  }
  auto made = virtualfs::make_provider(connection, limits_);
  if (!made) co_return common::err(made.error().display());
  auto provider = std::move(*made);
  auto p = panel(side);
  // The provider starts at "/", so a connection with no first folder, or with "" or "/", lists its
  // root.
  p->set_active_provider(provider, "/");
  p->set_showing_selector(false);
  if (connection.remote_path && !connection.remote_path->empty() && *connection.remote_path != "/") {
    const auto segments = panel_core::parse_path_to_segments(*connection.remote_path);
    // Levels here are built with no archive check, unlike in open_local_path.
    auto levels = nav::build_levels(segments, provider);
    p->set_nav_path(nav::NavPath::from_levels(std::move(levels), provider));
  }
  auto listed = co_await p->list_active();
  if (!listed) co_return common::err(listed.error().display());
  co_return ok();
}

std::vector<ApiDrive> ConsoleBackend::get_drives() {
  std::vector<ApiDrive> out;
  // The second value of each entry is the key that activate_source takes: "root", "home", a
  // drive's path, or "net:" plus the connection name.
  out.push_back({"Root", "root", "/", "home.svg", "root", "", false, true});
  if (auto home = platform::home_dir()) {
    const auto text = common::text::utf8_lossy(*home);
    // Home is offered only when the platform gives a home folder.
    out.push_back({"Home", "home", text, "at-home.svg", "home", "", false, true});
  }
  for (const auto& d : virtualfs::utils::get_drives())
    out.push_back({d.name, d.path, d.path, "ssd.svg", "drive", "", false, d.is_online});
  for (const auto& c : get_connections())
    out.push_back({c.name, "net:" + c.name, "", common::text::ascii_lower(c.protocol) + ".svg", "net",
                   c.user + "@" + c.host, false, true});
  return out;
}

namespace {

// The readable entries of a stored list. An entry that does not read, or a value that is no list, stays
// in the settings as it is: a save keeps it in place (or, for a value that is no list, sets the file aside
// first), so nothing the user saved is lost to one bad entry.
std::vector<ApiConnection> readable_connections(const nlohmann::json& value) {
  std::vector<ApiConnection> out;
  // A value that is no list reads as no connections, and an unreadable entry is left out.
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const auto& entry : value)
    if (auto c = panel_server::connection_from_value(entry)) out.push_back(std::move(*c));
  return out;
}

// The stored list to change: the one there, or a new one (asking for the file to be set aside first when
// a value that is no list would be replaced).
nlohmann::json list_to_change(client_config::Change& change) {
  auto it = change.data.find(kConnectionsKey);
  // A missing or null value starts a new, empty list, with no setting aside.
  if (it == change.data.end() || it->second.is_null()) return nlohmann::json::array();
  if (it->second.is_array()) return it->second;
  // Any other value is replaced, so the change asks for the file to be set aside first.
  change.set_aside_because = std::string("\"") + kConnectionsKey + "\" was not a list";
  return nlohmann::json::array();
}

bool named(const nlohmann::json& entry, const std::string& name) {
  // An entry that does not read never matches, so storing and removing leave unreadable entries
  // untouched.
  auto c = panel_server::connection_from_value(entry);
  return c && c->name == name;
}

TextResult<void> store_connection(client_config::Change& change, const ApiConnection& connection) {
  auto list = list_to_change(change);
  auto same =
      std::find_if(list.begin(), list.end(), [&](const nlohmann::json& e) { return named(e, connection.name); });
  // The first entry with the same name is replaced in its place, and a new name is appended at the
  // end.
  if (same != list.end()) {
    *same = panel_server::connection_to_value(connection);
  } else {
    list.push_back(panel_server::connection_to_value(connection));
  }
  // The list is written back whole, since list_to_change returns a copy.
  change.data[kConnectionsKey] = std::move(list);
  return ok();
}

TextResult<void> remove_connection(client_config::Change& change, const std::string& name) {
  auto it = change.data.find(kConnectionsKey);
  // A missing or non-list value holds nothing to remove.
  if (it == change.data.end() || !it->second.is_array())
    return common::err("no saved connection named " + common::text::quoted(name));
  auto& list = it->second;
  const auto before = list.size();
  // Every entry with the name is removed, so duplicates go together.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const nlohmann::json& e) { return named(e, name); }),
             list.end());
  // When nothing was removed, the name was not stored.
  if (list.size() == before) return common::err("no saved connection named " + common::text::quoted(name));
  return ok();
}

void tell(const std::string& line) {
  // Each line is written in one call and flushed at once.
  const std::string text = "varnolt: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void ConsoleBackend::report_stored_connections() const {
  auto value = config_.get_json(kConnectionsKey);
  // A missing or null value gives no warning.
  if (!value || value->is_null()) return;
  const auto file = common::text::quoted(common::text::utf8_lossy(config_.config_path().string()));
  const std::string key = std::string("\"") + kConnectionsKey + "\"";
  if (!value->is_array()) {
    auto whole = panel_server::connections_from_value(*value);
    // The reason is given only when connections_from_value refuses the value; otherwise the
    // parentheses stay empty.
    tell("the saved connections " + key + " in " + file + " are not a list (" + (whole ? "" : whole.error()) +
         "); no connection is listed, and the file is copied aside before a save replaces them");
    return;
  }
  for (std::size_t i = 0; i < value->size(); ++i) {
    const auto& entry = (*value)[i];
    auto c = panel_server::connection_from_value(entry);
    if (c) continue;
    // Entries are counted from 1, and the entry's name is added, quoted, when it has a string one,
    // so the third entry reads as entry 3 followed by its name.
    std::string which = "entry " + std::to_string(i + 1);
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
      which += " (" + common::text::quoted(entry["name"].get<std::string>()) + ")";
    tell("saved connection " + which + " of " + key + " in " + file + " cannot be read (" + c.error() +
         "); it is not listed and is kept in the file as it is");
  }
}

std::vector<ApiConnection> ConsoleBackend::get_connections() {
  auto value = config_.get_json(kConnectionsKey);
  if (!value) return {};
  return readable_connections(*value);
}

Task<TextResult<void>> ConsoleBackend::save_connection(ApiConnection connection) {
  // The write (and its sync) runs on the pool; the store writes one change at a time.
  auto step = [config = config_, connection = std::move(connection)] {
    return config.update([&](client_config::Change& c) { return store_connection(c, connection); });
  };
  // A failure to run the step comes back as text, like the update's own error.
  auto done = co_await common::run_blocking(std::move(step), common::blocking_failure::text);
  co_return done;
}

Task<TextResult<void>> ConsoleBackend::delete_connection(std::string name) {
  // Works as save_connection does, passing back the removal's own error for a name that is not
  // stored.
  auto step = [config = config_, name = std::move(name)] {
    return config.update([&](client_config::Change& c) { return remove_connection(c, name); });
  };
  auto done = co_await common::run_blocking(std::move(step), common::blocking_failure::text);
  co_return done;
}

// Favorites are not kept: the call does nothing.
void ConsoleBackend::toggle_favorite(std::string) {}

}  // namespace varnolt_webserver
