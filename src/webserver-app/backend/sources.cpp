#include "webserver-app/console_backend.hpp"

#include "common/path.hpp"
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
  auto p = panel(side);
  auto root = p->root_provider();
  const auto segments = panel_core::parse_path_to_segments(path);
  auto levels = nav::build_levels(segments, root);
  p->set_nav_path(nav::NavPath::from_levels(std::move(levels), root));
  p->set_showing_selector(false);
  auto listed = co_await p->list_active();
  if (!listed) co_return common::err(listed.error().display());
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::activate_source(PanelSide side, std::string key) {
  if (key.starts_with("net:")) {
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
  auto made = virtualfs::make_provider(connection, limits_);
  if (!made) co_return common::err(made.error().display());
  auto provider = std::move(*made);
  auto p = panel(side);
  p->set_active_provider(provider, "/");
  p->set_showing_selector(false);
  if (connection.remote_path && !connection.remote_path->empty() && *connection.remote_path != "/") {
    const auto segments = panel_core::parse_path_to_segments(*connection.remote_path);
    auto levels = nav::build_levels(segments, provider);
    p->set_nav_path(nav::NavPath::from_levels(std::move(levels), provider));
  }
  auto listed = co_await p->list_active();
  if (!listed) co_return common::err(listed.error().display());
  co_return ok();
}

std::vector<ApiDrive> ConsoleBackend::get_drives() {
  std::vector<ApiDrive> out;
  out.push_back({"Root", "root", "/", "home.svg", "root", "", false, true});
  if (auto home = platform::home_dir()) {
    const auto text = common::text::utf8_lossy(*home);
    out.push_back({"Home", "home", text, "at-home.svg", "home", "", false, true});
  }
  for (const auto& d : virtualfs::utils::get_drives())
    out.push_back({d.name, d.path, d.path, "ssd.svg", "drive", "", false, d.is_online});
  for (const auto& c : get_connections())
    out.push_back({c.name, "net:" + c.name, "", common::text::ascii_lower(c.protocol) + ".svg", "net",
                   c.user + "@" + c.host, false, true});
  return out;
}

std::vector<ApiConnection> ConsoleBackend::get_connections() {
  auto value = config_.get_json(kConnectionsKey);
  if (!value) return {};
  auto list = panel_server::connections_from_value(*value);
  return list ? std::move(*list) : std::vector<ApiConnection>{};
}

TextResult<void> ConsoleBackend::save_connection(ApiConnection connection) {
  auto list = get_connections();
  bool replaced = false;
  for (auto& c : list) {
    if (c.name == connection.name) {
      c = connection;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.push_back(std::move(connection));
  nlohmann::json stored = nlohmann::json::array();
  for (const auto& c : list) stored.push_back(panel_server::connection_to_value(c));
  config_.set_json(kConnectionsKey, std::move(stored));
  config_.save();
  return ok();
}

TextResult<void> ConsoleBackend::delete_connection(std::string name) {
  auto list = get_connections();
  const auto before = list.size();
  std::erase_if(list, [&](const ApiConnection& c) { return c.name == name; });
  if (list.size() == before) return common::err("no saved connection named " + common::text::quoted(name));
  nlohmann::json stored = nlohmann::json::array();
  for (const auto& c : list) stored.push_back(panel_server::connection_to_value(c));
  config_.set_json(kConnectionsKey, std::move(stored));
  config_.save();
  return ok();
}

void ConsoleBackend::toggle_favorite(std::string) {}

}  // namespace varnolt_webserver
