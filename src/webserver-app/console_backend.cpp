#include "webserver-app/console_backend.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <ctime>

#include "panel-core/nav.hpp"
#include "panel-server/notifier.hpp"
#include "platform/time.hpp"
#include "virtualfs/local/local_rpc.hpp"
#include "webserver-app/backend/shared.hpp"

namespace varnolt_webserver {

namespace nav = panel_core::nav;
namespace rpc = fm_core::rpc;
using common::Result;
using common::Task;

namespace {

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

  void write(std::string& out) const override { write_entries(out, false); }
  void write_sorted(std::string& out) const override { write_entries(out, true); }

 private:
  // The objects in the reply's key order (name, path, is_dir, size, modified), or sorted as events have
  // them (is_dir, modified, name, path, size): the same bytes in another order, so the same size.
  void write_entries(std::string& out, bool sorted) const {
    // The path is the folder's path and the name: the folder's part is escaped once, and a name's bytes
    // cannot join with it into one character because a "/" stands between them.
    std::string prefix;
    panel_server::append_json_text(prefix, prefix_);
    prefix.pop_back();
    std::string name;
    ListingTimes times;
    // Reserved at the size the entries take unless a name needs escaping: a guess short by a few bytes
    // would double the buffer, and the text is then copied once more to give the excess back.
    static constexpr std::size_t kEntry =
        sizeof(",{\"name\":\"\",\"path\":\"\",\"modified\":\"YYYY-MM-DD HH:MM:SS\"}") - 1;
    static constexpr std::size_t kFile = sizeof(",\"is_dir\":false,\"size\":") - 1;
    static constexpr std::size_t kFolder = sizeof(",\"is_dir\":true,\"size\":null") - 1;
    std::size_t need = 0;
    for (const auto& e : *listing_) {
      need += kEntry + prefix.size() + 2 * e.name.size();
      if (e.is_dir) {
        need += kFolder;
      } else {
        need += kFile + 1;
        for (auto v = e.size; v >= 10; v /= 10) ++need;
      }
    }
    out.reserve(out.size() + need);
    char digits[24];
    bool first = true;
    for (const auto& e : *listing_) {
      if (!first) out += ',';
      first = false;
      name.clear();
      panel_server::append_json_text(name, e.name);
      const auto text = e.modified != 0 ? times(e.modified) : std::string_view();
      const std::string_view size =
          e.is_dir ? std::string_view("null")
                   : std::string_view(digits, std::to_chars(digits, digits + sizeof digits, e.size).ptr);
      if (sorted) {
        out += e.is_dir ? "{\"is_dir\":true,\"modified\":" : "{\"is_dir\":false,\"modified\":";
        append_time(out, text);
        out += ",\"name\":";
        out += name;
        out += ",\"path\":";
        out += prefix;
        out.append(name, 1, std::string::npos);
        out += ",\"size\":";
        out += size;
        out += '}';
      } else {
        out += "{\"name\":";
        out += name;
        out += ",\"path\":";
        out += prefix;
        out.append(name, 1, std::string::npos);
        out += e.is_dir ? ",\"is_dir\":true,\"size\":" : ",\"is_dir\":false,\"size\":";
        out += size;
        out += ",\"modified\":";
        append_time(out, text);
        out += '}';
      }
    }
  }

  static void append_time(std::string& out, std::string_view text) {
    if (text.empty()) {
      out += "null";
    } else {
      panel_server::append_json_text(out, text);
    }
  }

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
  // A listing held only by its slot and the slot's own renderer is shown by no panel and kept by no
  // history any more: its 1.3 MB of text for 10,000 entries would serve nothing. Replies still sending
  // it hold their own share.
  for (auto& s : recent)
    if (s.listing && s.listing != listing && s.listing.use_count() <= 2) s = Slot{};
  auto hit = std::find_if(recent.begin(), recent.end(),
                          [&](const Slot& s) { return s.listing == listing && s.absolute == absolute; });
  if (hit == recent.end()) {
    hit = recent.end() - 1;
    *hit = Slot{listing, absolute, panel_server::ApiEntries(std::make_shared<const ListingEntries>(listing, absolute))};
  }
  std::rotate(recent.begin(), hit, hit + 1);
  return recent[0].entries;
}

}  // namespace

namespace detail {

// Acknowledged operations answer before they run, so their failures reach the browser as events.
void report(PanelSide side, std::string_view operation, std::string_view path, const common::AppError& error,
            const std::vector<std::string>& paths) {
  panel_server::notify_operation_failed(panel_server::side_name(side), operation, path, error.display(), paths);
}

// Lists the panel again; a failed listing is reported against the level that was listed. A listing of a
// level the panel has left meanwhile failed for nothing shown: the user's own navigation, which stops the
// steps of the server it leaves, is no failure to report.
Task<bool> list_or_report(std::shared_ptr<RouterState> p, PanelSide side) {
  const auto level = p->nav_path().active().id();
  auto listed = co_await p->list_active();
  if (!listed && p->nav_path().active().id() == level) report(side, "list", p->absolute_path(), listed.error());
  co_return static_cast<bool>(listed);
}

common::path::Reading reading_of(const RouterState& panel) {
  const auto& base = panel.nav_path().levels().front().provider;
  return base && base->is_local() ? common::path::Reading::disk : common::path::Reading::server;
}

TextResult<common::path::RequestPath> read_path(const RouterState& panel, std::string_view request_path) {
  return common::path::read_request_path(request_path, reading_of(panel));
}

std::string provider_path(const RouterState& panel, const common::path::RequestPath& path) {
  const auto& active = panel.nav_path().active();
  const auto absolute = panel.absolute_path();
  // This disk's provider takes its own form of every path; only another provider's level has paths of its own.
  if (active.provider->is_local() || absolute == active.path) return path.text();
  auto here = read_path(panel, absolute);
  if (!here || !path.within(*here)) return path.text();
  std::string out = active.path;
  for (std::size_t i = here->names.size(); i < path.names.size(); ++i) {
    if (!out.ends_with('/')) out += '/';
    out += path.names[i];
  }
  return out;
}

TextResult<Target> target_of(const RouterState& panel, std::string_view request_path, bool written) {
  auto path = read_path(panel, request_path);
  if (!path) return common::err(std::move(path).error());
  if (written) {
    if (auto named = common::path::check_name(path->last_name()); !named) return common::err(std::move(named).error());
  }
  return Target{panel.active_provider(), provider_path(panel, *path)};
}

}  // namespace detail

std::shared_ptr<RouterState> make_panel(const client_config::AppConfig& config) {
  rpc::FileSystemHandle local = std::make_shared<virtualfs::local_rpc::LocalFileSystemRpc>(config);
  return RouterState::create(local, local, "/");
}

TextResult<std::string> to_provider_path(const RouterState& panel, std::string_view request_path) {
  auto path = detail::read_path(panel, request_path);
  if (!path) return common::err(std::move(path).error());
  return detail::provider_path(panel, *path);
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
      // A level that mounted a provider of its own: a folder named like an archive is none.
      l.is_archive = levels[i].provider != levels[i - 1].provider;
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
                               client_config::AppConfig config, virtualfs::RemoteLimits limits)
    : panels_{std::move(left), std::move(right)}, config_(std::move(config)), limits_(limits) {
  report_stored_connections();
}

ApiPanelState ConsoleBackend::read_state(PanelSide side) { return varnolt_webserver::read_state(*panel(side)); }

}  // namespace varnolt_webserver
