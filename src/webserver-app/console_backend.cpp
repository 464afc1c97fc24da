#include "webserver-app/console_backend.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>

#include "common/blocking.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "panel-core/nav.hpp"
#include "panel-core/segments.hpp"
#include "panel-server/notifier.hpp"
#include "panel-server/range.hpp"
#include "platform/dirs.hpp"
#include "platform/drives.hpp"
#include "platform/time.hpp"
#include "virtualfs/local/local_rpc.hpp"
#include "virtualfs/drives_root/drive_list.hpp"
#include "virtualfs/remote_registry.hpp"

namespace varnolt_webserver {

namespace nav = panel_core::nav;
namespace rpc = fm_core::rpc;
using common::Result;
using common::Task;

namespace {

Outcome<void> ok() { return {}; }

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Where a local provider path lives on disk, for telling whether two paths name one file.
std::optional<std::string> native_of(const rpc::FileSystemHandle& provider, const std::string& path) {
  if (!provider || !provider->is_local()) return std::nullopt;
  auto native = platform::to_native(virtualfs::local_rpc::sanitize_windows_path(path));
  if (!native) return std::nullopt;
  return *native;
}

bool same_file(const rpc::FileSystemHandle& a, const std::string& pa, const rpc::FileSystemHandle& b,
               const std::string& pb) {
  if (a == b && pa == pb) return true;
  auto na = native_of(a, pa);
  auto nb = native_of(b, pb);
  if (!na || !nb) return false;
  struct stat sa{}, sb{};
  if (::stat(na->c_str(), &sa) != 0 || ::stat(nb->c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Local "%Y-%m-%d %H:%M:%S" texts for the times of one listing. The entries of a folder share few quarter
// hours, so the zone is consulted once per quarter hour; a quarter hour whose UTC offset changes inside it,
// or whose local start is not on a quarter hour, goes through the general formatter.
class ListingTimes {
 public:
  // The text of `t`, valid until the next call; empty when the time has no local form.
  std::string_view operator()(std::int64_t t) {
    const std::int64_t block = t >= 0 ? t / 900 : -((-t + 899) / 900);
    if (block != block_) {
      block_ = block;
      const auto start = static_cast<std::time_t>(block * 900);
      const auto end = start + 899;
      std::tm last{};
      fast_ = ::localtime_r(&start, &tm_) && ::localtime_r(&end, &last) && tm_.tm_gmtoff == last.tm_gmtoff &&
              tm_.tm_sec == 0 && tm_.tm_min % 15 == 0 && tm_.tm_year + 1900 >= 1000 && tm_.tm_year + 1900 <= 9999;
      if (fast_) {
        put(buf_, tm_.tm_year + 1900, 4);
        buf_[4] = '-';
        put(buf_ + 5, tm_.tm_mon + 1, 2);
        buf_[7] = '-';
        put(buf_ + 8, tm_.tm_mday, 2);
        buf_[10] = ' ';
        put(buf_ + 11, tm_.tm_hour, 2);
        buf_[13] = ':';
        buf_[16] = ':';
      }
    }
    if (!fast_) {
      slow_ = platform::format_local(t);
      return slow_;
    }
    // Only the minutes and seconds differ inside a quarter hour.
    const int rest = static_cast<int>(t - block_ * 900);
    put(buf_ + 14, tm_.tm_min + rest / 60, 2);
    put(buf_ + 17, rest % 60, 2);
    return {buf_, 19};
  }

 private:
  static void put(char* at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
  }

  std::int64_t block_ = INT64_MIN;
  std::tm tm_{};
  bool fast_ = false;
  char buf_[19] = {};
  std::string slow_;
};

// The entries of one stored listing under one absolute path, rendered once for every reply that shows them.
class ListingEntries final : public panel_server::ApiEntries::Renderer {
 public:
  ListingEntries(nav::Listing listing, std::string absolute)
      : listing_(std::move(listing)), prefix_(absolute == "/" ? "/" : absolute + "/") {}

  std::size_t size() const override { return listing_->size(); }

  std::vector<panel_server::ApiFileEntry> records() const override {
    std::vector<panel_server::ApiFileEntry> out;
    out.reserve(listing_->size());
    ListingTimes times;
    for (const auto& e : *listing_) {
      panel_server::ApiFileEntry f;
      f.name = e.name;
      f.path = prefix_ + e.name;
      f.is_dir = e.is_dir;
      if (!e.is_dir) f.size = e.size;
      if (e.modified != 0) {
        auto text = times(e.modified);
        if (!text.empty()) f.modified = std::string(text);
      }
      out.push_back(std::move(f));
    }
    return out;
  }

  void write(std::string& out) const override {
    // The path is the folder's path and the name: the folder's part is escaped once, and a name's bytes
    // cannot join with it into one character because a "/" stands between them.
    std::string prefix;
    panel_server::append_json_text(prefix, prefix_);
    prefix.pop_back();
    std::string name;
    ListingTimes times;
    out.reserve(out.size() + listing_->size() * (prefix.size() + 96));
    bool first = true;
    for (const auto& e : *listing_) {
      if (!first) out += ',';
      first = false;
      name.clear();
      panel_server::append_json_text(name, e.name);
      out += "{\"name\":";
      out += name;
      out += ",\"path\":";
      out += prefix;
      out.append(name, 1, std::string::npos);
      if (e.is_dir) {
        out += ",\"is_dir\":true,\"size\":null";
      } else {
        out += ",\"is_dir\":false,\"size\":";
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, e.size).ptr;
        out.append(digits, end);
      }
      out += ",\"modified\":";
      const auto text = e.modified != 0 ? times(e.modified) : std::string_view();
      if (text.empty()) {
        out += "null}";
      } else {
        panel_server::append_json_text(out, text);
        out += '}';
      }
    }
  }

 private:
  nav::Listing listing_;
  std::string prefix_;  // the absolute path ending in "/"
};

// The renderings of the listings shown last. Main thread only; a new listing or another path misses, so
// every listing, navigation and refresh shows its own entries.
panel_server::ApiEntries entries_of(const nav::Listing& listing, const std::string& absolute) {
  struct Slot {
    nav::Listing listing;
    std::string absolute;
    panel_server::ApiEntries entries;
  };
  static std::array<Slot, 4> recent;
  auto hit = std::find_if(recent.begin(), recent.end(),
                          [&](const Slot& s) { return s.listing == listing && s.absolute == absolute; });
  if (hit == recent.end()) {
    hit = recent.end() - 1;
    *hit = Slot{listing, absolute, panel_server::ApiEntries(std::make_shared<const ListingEntries>(listing, absolute))};
  }
  std::rotate(recent.begin(), hit, hit + 1);
  return recent[0].entries;
}

// Acknowledged operations answer before they run, so their failures reach the browser as events.
void report(PanelSide side, std::string_view operation, std::string_view path, const common::AppError& error,
            const std::vector<std::string>& paths = {}) {
  panel_server::notify_operation_failed(panel_server::side_name(side), operation, path, error.display(), paths);
}

// Lists the panel again; a failed listing is reported against the level that was listed.
Task<bool> list_or_report(std::shared_ptr<RouterState> p, PanelSide side) {
  auto listed = co_await p->list_active();
  if (!listed) report(side, "list", p->absolute_path(), listed.error());
  co_return static_cast<bool>(listed);
}

// Whether a transfer source is a folder: asked of the disk where it is local, else of the listing it was
// picked from.
bool is_folder(const rpc::FileSystemHandle& provider, const std::string& provider_path, const RouterState& panel,
               const std::string& panel_path) {
  if (auto native = native_of(provider, provider_path)) {
    struct stat st{};
    return ::stat(native->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  const auto absolute = panel.absolute_path();
  const nav::Listing listing = panel.nav_path().active().entries;
  if (!listing) return false;
  for (const auto& e : *listing)
    if (e.is_dir && (absolute == "/" ? "/" + e.name : absolute + "/" + e.name) == panel_path) return true;
  return false;
}

// The panel's active provider and the provider form of a panel path, taken at one moment.
struct Target {
  rpc::FileSystemHandle provider;
  std::string path;
};
Target target_of(const RouterState& panel, const std::string& panel_path) {
  return {panel.active_provider(), to_provider_path(panel, panel_path)};
}

}  // namespace

std::shared_ptr<RouterState> make_panel(const client_config::AppConfig& config) {
  rpc::FileSystemHandle local = std::make_shared<virtualfs::local_rpc::LocalFileSystemRpc>(config);
  return RouterState::create(local, local, "/");
}

std::string to_provider_path(const RouterState& panel, const std::string& panel_path) {
  const auto absolute = panel.absolute_path();
  const auto& active = panel.nav_path().active();
  if (absolute == "/" || absolute == active.path) return panel_path;
  const auto prefix = absolute + "/";
  if (panel_path.size() <= prefix.size() || panel_path.compare(0, prefix.size(), prefix) != 0) return panel_path;
  const auto rest = panel_path.substr(prefix.size());
  return active.path.ends_with('/') ? active.path + rest : active.path + "/" + rest;
}

ApiPanelState read_state(const RouterState& panel) {
  ApiPanelState s;
  const auto& levels = panel.nav_path().levels();
  s.levels.reserve(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    panel_server::ApiLevel l;
    l.name = levels[i].name;
    if (i == 0) {
      if (auto label = levels[i].provider->display_name()) {
        l.label = *label;
        auto icon = levels[i].provider->get_icon("/");
        const auto slash = icon.rfind('/');
        l.icon = slash == std::string::npos ? icon : icon.substr(slash + 1);
      }
    } else {
      l.is_archive = nav::is_archive(l.name);
    }
    s.levels.push_back(std::move(l));
  }
  const auto& active = panel.nav_path().active();
  s.path = active.path;
  const nav::Listing listing = active.entries;
  if (listing && !listing->empty()) s.entries = entries_of(listing, panel.absolute_path());
  s.showing_selector = panel.showing_selector();
  s.view_mode = "list";
  s.selected = panel.active_selected();
  panel_server::ApiTab tab;
  tab.id = 0;
  const auto& last = s.levels.back().name;
  tab.title = (s.showing_selector || last.empty()) ? "/" : last;
  s.tabs.push_back(std::move(tab));
  s.active_tab = 0;
  return s;
}

ConsoleBackend::ConsoleBackend(std::shared_ptr<RouterState> left, std::shared_ptr<RouterState> right,
                               client_config::AppConfig config)
    : panels_{std::move(left), std::move(right)}, config_(std::move(config)) {}

// ------------------------------------------------------------------ navigation

Task<Outcome<void>> ConsoleBackend::enter(PanelSide side, std::string name) {
  auto p = panel(side);
  p->save_last_selected(p->absolute_path(), name);
  const auto& active = p->nav_path().active();
  const std::string child = active.path == "/" ? "/" + name : active.path + "/" + name;
  auto provider = active.provider;
  if (nav::is_archive(name)) {
    p->nav_path().push(nav::PathLevel(name, "/", nav::mount_archive(child, provider)));
  } else {
    p->nav_path().push(nav::PathLevel(name, child, provider));
  }
  const bool listed = co_await list_or_report(p, side);
  if (listed) p->record_history_snapshot();
  co_return ok();
}

Task<Outcome<void>> ConsoleBackend::go_up(PanelSide side) {
  auto p = panel(side);
  if (p->nav_path().pop()) {
    const bool listed = co_await list_or_report(p, side);
    if (listed) p->record_history_snapshot();
  }
  co_return ok();
}

Task<Outcome<void>> ConsoleBackend::go_to_level(PanelSide side, std::uint64_t level) {
  auto p = panel(side);
  p->nav_path().truncate_to(level);
  const bool listed = co_await list_or_report(p, side);
  if (listed) p->record_history_snapshot();
  co_return ok();
}

Task<Outcome<void>> ConsoleBackend::go_back(PanelSide side) {
  auto p = panel(side);
  auto snapshot = p->history().back();
  if (!snapshot) co_return ok();
  p->set_history_target(snapshot->absolute_path());
  p->set_nav_path(std::move(*snapshot));
  (void)co_await list_or_report(p, side);
  co_return ok();
}

Task<Outcome<void>> ConsoleBackend::go_forward(PanelSide side) {
  auto p = panel(side);
  auto snapshot = p->history().forward();
  if (!snapshot) co_return ok();
  p->set_history_target(snapshot->absolute_path());
  p->set_nav_path(std::move(*snapshot));
  (void)co_await list_or_report(p, side);
  co_return ok();
}

Task<Outcome<void>> ConsoleBackend::go_home(PanelSide side) {
  auto p = panel(side);
  p->reset_to_base();
  p->set_showing_selector(true);
  (void)co_await list_or_report(p, side);
  co_return ok();
}

Task<Outcome<void>> ConsoleBackend::add_tab(PanelSide) { co_return ok(); }
Task<Outcome<void>> ConsoleBackend::close_tab(PanelSide, std::uint32_t) { co_return ok(); }
Task<Outcome<void>> ConsoleBackend::switch_tab(PanelSide, std::uint32_t) { co_return ok(); }

Task<Outcome<void>> ConsoleBackend::open_local_path(PanelSide side, std::string path) {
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

Task<Outcome<void>> ConsoleBackend::activate_source(PanelSide side, std::string key) {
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

Task<Outcome<void>> ConsoleBackend::connect_to(PanelSide side, ApiConnection connection) {
  co_return co_await connect_provider(side, std::move(connection));
}

namespace {

virtualfs::RemoteSettings remote_settings(ApiConnection c) {
  virtualfs::RemoteSettings s;
  s.name = std::move(c.name);
  s.protocol = common::text::ascii_upper(c.protocol);
  s.host = std::move(c.host);
  s.port = c.port;
  s.user = std::move(c.user);
  s.pass = std::move(c.pass);
  s.auth_type = std::move(c.auth_type);
  s.key_path = std::move(c.key_path);
  s.passphrase = std::move(c.passphrase);
  s.remote_path = std::move(c.remote_path);
  s.use_tunnel = c.use_tunnel;
  s.tunnel_host = std::move(c.tunnel_host);
  s.tunnel_port = c.tunnel_port;
  s.tunnel_user = std::move(c.tunnel_user);
  s.tunnel_auth_type = std::move(c.tunnel_auth_type);
  s.tunnel_pass = std::move(c.tunnel_pass);
  s.tunnel_key_path = std::move(c.tunnel_key_path);
  s.tunnel_passphrase = std::move(c.tunnel_passphrase);
  return s;
}

}  // namespace

Task<Outcome<void>> ConsoleBackend::connect_provider(PanelSide side, ApiConnection connection) {
  const auto settings = remote_settings(std::move(connection));
  auto made = virtualfs::make_provider(settings);
  if (!made) co_return common::err(made.error().display());
  auto provider = std::move(*made);
  auto p = panel(side);
  p->set_active_provider(provider, "/");
  p->set_showing_selector(false);
  if (settings.remote_path && !settings.remote_path->empty() && *settings.remote_path != "/") {
    const auto segments = panel_core::parse_path_to_segments(*settings.remote_path);
    auto levels = nav::build_levels(segments, provider);
    p->set_nav_path(nav::NavPath::from_levels(std::move(levels), provider));
  }
  auto listed = co_await p->list_active();
  if (!listed) co_return common::err(listed.error().display());
  co_return ok();
}

// ------------------------------------------------------------------ sources and connections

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

Outcome<void> ConsoleBackend::save_connection(ApiConnection connection) {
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

Outcome<void> ConsoleBackend::delete_connection(std::string name) {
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

// ------------------------------------------------------------------ entries

Task<Outcome<void>> ConsoleBackend::delete_entries(PanelSide side, std::vector<std::string> paths) {
  auto p = panel(side);
  auto provider = p->active_provider();
  std::vector<std::string> mapped;
  mapped.reserve(paths.size());
  for (const auto& path : paths) mapped.push_back(to_provider_path(*p, path));
  auto deleted = co_await provider->delete_entries(std::move(mapped));
  if (deleted) {
    (void)co_await list_or_report(p, side);
  } else if (!paths.empty()) {
    // One call covers every path and its error does not say which one failed.
    const std::vector<std::string> all = paths.size() > 1 ? paths : std::vector<std::string>{};
    report(side, "delete", paths.front(), deleted.error(), all);
  }
  co_return ok();
}

Task<Outcome<void>> ConsoleBackend::mkdir(PanelSide side, std::string name) {
  auto p = panel(side);
  auto provider = p->active_provider();
  auto folder = p->nav_path().active().path;
  const auto absolute = p->absolute_path();
  const auto shown = (absolute == "/" ? "" : absolute) + "/" + name;
  auto created = co_await provider->create_directory(std::move(folder), std::move(name), std::nullopt);
  if (created) (void)co_await list_or_report(p, side);
  else report(side, "mkdir", shown, created.error());
  co_return ok();
}

Task<Outcome<void>> ConsoleBackend::rename(PanelSide side, std::string old_path, std::string new_name) {
  auto p = panel(side);
  auto t = target_of(*p, old_path);
  const auto slash = t.path.rfind('/');
  const auto parent = strip_trailing_slashes(slash == std::string::npos ? std::string() : t.path.substr(0, slash));
  auto new_path = parent + "/" + new_name;
  auto renamed = co_await t.provider->rename_entry(std::move(t.path), std::move(new_path));
  if (renamed) (void)co_await list_or_report(p, side);
  else report(side, "rename", old_path, renamed.error());
  co_return ok();
}

Task<void> ConsoleBackend::transfer(PanelSide src_side, PanelSide dst_side, std::vector<std::string> paths,
                                    bool move) {
  auto src = panel(src_side);
  auto dst = panel(dst_side);
  auto src_provider = src->active_provider();
  auto dst_provider = dst->active_provider();
  const auto dst_folder = strip_trailing_slashes(dst->nav_path().active().path);
  const std::string_view operation = move ? "move" : "copy";
  // Every path is mapped and classified now: the panels may move while the items are copied.
  std::vector<std::string> sources;
  std::vector<bool> folders;
  sources.reserve(paths.size());
  folders.reserve(paths.size());
  for (const auto& item : paths) {
    sources.push_back(to_provider_path(*src, item));
    folders.push_back(is_folder(src_provider, sources.back(), *src, item));
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto name = std::string(common::path::last_name(paths[i]));
    const auto& from = sources[i];
    if (folders[i]) {
      report(dst_side, operation, paths[i], common::AppError::message("Folders are not copied"));
      continue;
    }
    auto target = dst_folder + "/" + name;
    // A move onto itself would write the file and then delete it.
    if (same_file(src_provider, from, dst_provider, target)) {
      report(dst_side, operation, paths[i], common::AppError::message("The source and the target are the same file"));
      continue;
    }
    auto src_native = native_of(src_provider, from);
    auto dst_native = native_of(dst_provider, target);
    if (dst_native && virtualfs::local_rpc::changes_drive_list(target)) {
      report(dst_side, operation, paths[i], common::AppError::message("Cannot copy into drives root"));
      continue;
    }
    if (src_native && dst_native) {
      // Disk to disk: the file is never held in memory, and a move is whole in move_file.
      auto job = [a = *src_native, b = *dst_native, move] {
        return move ? virtualfs::local_rpc::move_file(a, b) : virtualfs::local_rpc::copy_file_replacing(a, b);
      };
      auto r = co_await common::run_blocking(std::move(job), common::blocking_failure::message);
      if (!r) {
        report(dst_side, operation, paths[i], std::move(r).error());
      } else if (*r != 0) {
        report(dst_side, operation, paths[i], virtualfs::local_rpc::disk_error(*r));
      }
      continue;
    }
    auto data = co_await src_provider->read_file(from, nullptr);
    if (!data) {
      report(dst_side, operation, paths[i], data.error());
      continue;
    }
    auto wrote = co_await dst_provider->write_file(std::move(target), std::move(*data), std::nullopt, nullptr);
    if (!wrote) {
      report(dst_side, operation, paths[i], wrote.error());
      continue;
    }
    if (move) {
      std::vector<std::string> one{from};
      auto removed = co_await src_provider->delete_entries(std::move(one));
      // The copy stays in the target; the user is told the source could not go.
      if (!removed) report(src_side, "move", paths[i], removed.error());
    }
  }
  (void)co_await list_or_report(dst, dst_side);
  if (move) (void)co_await list_or_report(src, src_side);
}

Task<Outcome<void>> ConsoleBackend::copy(PanelSide src_side, PanelSide dst_side, std::vector<std::string> paths) {
  co_await transfer(src_side, dst_side, std::move(paths), false);
  co_return ok();
}

Task<Outcome<void>> ConsoleBackend::move_entries(PanelSide src_side, PanelSide dst_side,
                                                 std::vector<std::string> paths) {
  co_await transfer(src_side, dst_side, std::move(paths), true);
  co_return ok();
}

// ------------------------------------------------------------------ file content

ApiPanelState ConsoleBackend::read_state(PanelSide side) { return varnolt_webserver::read_state(*panel(side)); }

Task<Outcome<ApiFileContent>> ConsoleBackend::read_file(PanelSide side, std::string path) {
  auto t = target_of(*panel(side), path);
  // A file over the text limit is answered as binary without being read, and no more than one byte past
  // the limit is ever read (a device or a growing file may report a size of 0).
  std::optional<Result<std::string>> bounded;
  if (auto* ranged = dynamic_cast<rpc::RangedRead*>(t.provider.get())) {
    auto size = co_await ranged->file_size(t.path);
    if (size && *size > kTextLimit) co_return ApiFileContent{std::move(path), "", true};
    if (size) bounded = co_await ranged->read_range(t.path, 0, kTextLimit + 1);
  }
  if (!bounded) bounded = co_await t.provider->read_file(std::move(t.path), nullptr);
  auto data = std::move(*bounded);
  if (!data) co_return common::err(data.error().display());
  if (data->size() > kTextLimit || !common::text::is_valid_utf8(*data))
    co_return ApiFileContent{std::move(path), "", true};
  co_return ApiFileContent{std::move(path), std::move(*data), false};
}

namespace {

// A provider's stream as a reply body. The first piece of a remote file is taken before the reply is
// chosen, so a transfer that fails at once still answers with the route's error.
class ProviderBody final : public panel_server::http::BodySource {
 public:
  ProviderBody(rpc::ByteStreamHandle stream, std::optional<std::string> first)
      : stream_(std::move(stream)), first_(std::move(first)) {}

  Task<common::Expected<std::string, std::string>> next() override {
    if (first_) {
      auto piece = std::move(*first_);
      first_.reset();
      co_return piece;
    }
    auto step = stream_->next();
    auto piece = co_await std::move(step);
    if (!piece) co_return common::err(piece.error().display());
    co_return std::move(*piece);
  }
  int file_descriptor() const override { return first_ ? -1 : stream_->native_fd(); }
  std::uint64_t file_offset() const override { return stream_->native_offset(); }

 private:
  rpc::ByteStreamHandle stream_;
  std::optional<std::string> first_;
};

}  // namespace

Task<Outcome<panel_server::StreamData>> ConsoleBackend::stream_file(PanelSide side, std::string path,
                                                                     std::optional<std::string> range) {
  auto t = target_of(*panel(side), path);
  const std::string too_large = "file too large to stream (100 MB max)";
  std::optional<Result<std::string>> bounded;
  // Where the provider knows sizes, the limit is checked before reading and a Range reads only its slice.
  if (auto* ranged = dynamic_cast<rpc::RangedRead*>(t.provider.get())) {
    auto size = co_await ranged->file_size(t.path);
    if (size) {
      if (*size > kStreamLimit) co_return common::err(too_large);
      std::uint64_t first = 0, length = *size;
      if (range) {
        const auto wanted = panel_server::parse_byte_range(*range, *size);
        if (!wanted) co_return panel_server::StreamData{"", 0, *size};
        first = wanted->first;
        length = wanted->last - wanted->first + 1;
      }
      // The bytes go out as they are read, never held whole. A size of 0 may be a device that says
      // nothing: it is read below, up to the limit.
      rpc::Result<rpc::ByteStreamHandle> opened = rpc::ByteStreamHandle();
      if (*size > 0) {
        auto opening = ranged->open_stream(t.path, first);
        opened = co_await std::move(opening);
      }
      if (!opened) co_return common::err(opened.error().display());
      if (*opened) {
        std::optional<std::string> head;
        if ((*opened)->native_fd() < 0 && length > 0) {
          auto step = (*opened)->next();
          auto piece = co_await std::move(step);
          if (!piece) co_return common::err(piece.error().display());
          if (piece->empty()) co_return common::err("file changed while streaming");
          head = std::move(*piece);
        }
        auto body = std::make_shared<ProviderBody>(std::move(*opened), std::move(head));
        co_return panel_server::StreamData{"", first, *size, std::move(body), length};
      }
      if (range) {
        auto part = co_await ranged->read_range(t.path, first, length);
        if (!part) co_return common::err(part.error().display());
        co_return panel_server::StreamData{std::move(*part), first, *size};
      }
      bounded = co_await ranged->read_range(t.path, 0, kStreamLimit + 1);
    }
  }
  if (!bounded) bounded = co_await t.provider->read_file(std::move(t.path), nullptr);
  auto data = std::move(*bounded);
  if (!data) co_return common::err(data.error().display());
  if (data->size() > kStreamLimit) co_return common::err(too_large);
  const auto total = static_cast<std::uint64_t>(data->size());
  co_return panel_server::StreamData{std::move(*data), 0, total};
}

Task<Outcome<void>> ConsoleBackend::write_file(PanelSide side, std::string path, std::string content) {
  co_return co_await upload_file(side, std::move(path), std::move(content));
}

Task<Outcome<void>> ConsoleBackend::upload_file(PanelSide side, std::string path, std::string data) {
  auto p = panel(side);
  auto t = target_of(*p, path);
  auto written = co_await t.provider->write_file(std::move(t.path), std::move(data), std::nullopt, nullptr);
  if (!written) co_return common::err(written.error().display());
  (void)co_await p->list_active();
  co_return ok();
}

Task<Outcome<void>> ConsoleBackend::upload_body(PanelSide side, std::string path,
                                                std::shared_ptr<panel_server::http::UploadBody> body) {
  auto p = panel(side);
  auto t = target_of(*p, path);
  auto* local = dynamic_cast<virtualfs::local_rpc::LocalFileSystemRpc*>(t.provider.get());
  if (!local) {
    auto gathered = PanelBackend::upload_body(side, std::move(path), std::move(body));
    co_return co_await std::move(gathered);
  }
  // On disk the body goes straight into the temporary file that replaces the target at its end.
  auto pumped = std::make_shared<std::atomic<bool>>(false);
  auto feed = [body, pumped](const virtualfs::local_rpc::LocalFileSystemRpc::PieceWriter& write) {
    pumped->store(true);
    return body->pump([&write](std::string_view piece) { return write(piece) == 0; });
  };
  auto writing = local->write_fed(std::move(t.path), std::move(feed));
  auto written = co_await std::move(writing);
  if (!pumped->load()) {
    // Failed before the first byte: the body is still read, so its own refusals answer first as ever.
    auto drain = [body] { return body->pump([](std::string_view) { return true; }); };
    (void)co_await common::run_blocking(std::move(drain), common::blocking_failure::text);
  }
  if (!written) co_return common::err(written.error().display());
  (void)co_await p->list_active();
  co_return ok();
}

}  // namespace varnolt_webserver
