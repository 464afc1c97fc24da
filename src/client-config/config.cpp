#include "client-config/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/text.hpp"
#include "platform/dirs.hpp"
#include "platform/part_file.hpp"

namespace client_config {
namespace fs = std::filesystem;

namespace {

// One line on standard error, written at once.
void tell(const std::string& line) {
  const std::string text = "varnolt: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string shown(const fs::path& p) { return common::text::quoted(common::text::utf8_lossy(p.string())); }

// The whole file, or an errno value; ENOENT when there is none.
common::Expected<std::string, int> read_whole(const fs::path& p) {
  common::io::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return common::err(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::err(errno);
  if (S_ISDIR(st.st_mode)) return common::err(EISDIR);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::err(errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A copy of `body` under the first free name of "<file>.bak", "<file>.bak.1", ...: never over a file or
// link that is there.
common::Expected<fs::path, int> write_backup(const fs::path& file, const std::string& body) {
  for (int n = 0; n < 100; ++n) {
    auto name = fs::path(file).concat(n == 0 ? std::string(".bak") : ".bak." + std::to_string(n));
    common::io::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return common::err(errno);
    }
    int e = common::io::write_all(fd.get(), body);
    if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
    if (e != 0) {
      ::unlink(name.c_str());
      return common::err(e);
    }
    return name;
  }
  return common::err(EEXIST);
}

// The settings of a file's text: a JSON object in UTF-8, else nothing.
std::optional<Settings> parse_settings(const std::string& text) {
  if (!common::text::is_valid_utf8(text)) return std::nullopt;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  Settings out;
  for (auto& [k, v] : parsed.items()) out[k] = v;
  return out;
}

// Creates the settings folder (private) when it is not there.
void make_folder(const fs::path& folder) {
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) == 0) return;
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  ::mkdir(folder.c_str(), 0700);
}

}  // namespace

fs::path written_path(const fs::path& path) {
  fs::path at = path;
  // As many links as the kernel itself follows.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return at;
    target.resize(static_cast<std::size_t>(n));
    const fs::path next(target);
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

std::string render_settings(const Settings& data) {
  if (data.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [k, v] : data) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    out += nlohmann::json(k).dump();
    out += ": ";
    std::string value = v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // Nested lines sit one level deeper than the top-level member.
    std::string indented;
    indented.reserve(value.size() + 16);
    for (char c : value) {
      indented += c;
      if (c == '\n') indented += "  ";
    }
    out += indented;
  }
  out += "\n}";
  return out;
}

common::TextResult<> ConfigManager::save_to_disk(const Settings& body, bool set_aside, const std::string& why) {
  if (!unreadable.empty()) return common::err(unreadable);
  const std::string text = render_settings(body);
  auto fail = [&](int e) {
    return common::err("could not save the settings to " + shown(path) + ": " + common::error::os_error_text(e));
  };
  make_folder(path.parent_path());
  if (backup_pending || set_aside) {
    // Copy what is there now; a file that is gone has nothing left to keep.
    auto old = read_whole(path);
    if (!old && old.error() != ENOENT) return fail(old.error());
    if (old) {
      auto copy = write_backup(path, *old);
      if (!copy)
        return common::err("could not set the settings file " + shown(path) +
                           " aside before replacing it: " + common::error::os_error_text(copy.error()));
      tell("the settings file " + shown(path) + " was copied to " + shown(*copy) + " (" +
           (set_aside ? why : std::string("it did not read as a JSON object")) + ")");
    }
    backup_pending = false;
  }
  // A linked file (dotfiles kept elsewhere) is written where the link points and stays a link.
  const fs::path target = written_path(path);
  // The file holds passwords: owner-only.
  if (const int e = platform::write_file_atomically(target.string(), text, 0600); e != 0) return fail(e);
  return {};
}

AppConfig AppConfig::create(const std::string& folder_name) {
  const auto base = platform::config_dir();
  return create_in(base ? fs::path(*base) : fs::path("."), folder_name);
}

AppConfig AppConfig::create_in(const fs::path& parent, const std::string& folder_name) {
  AppConfig cfg;
  cfg.s_ = std::make_shared<Shared>();
  auto& cm = cfg.s_->cm;
  const auto folder = parent / folder_name;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    ::mkdir(folder.c_str(), 0700);
  }
  cm.path = folder / "config.json";

  auto text = read_whole(cm.path);
  if (!text) {
    if (text.error() != ENOENT) {
      cm.unreadable = "the settings file " + shown(cm.path) + " cannot be read (" +
                      common::error::os_error_text(text.error()) + "); it is left as it is and nothing is saved";
      tell(cm.unreadable);
    }
    return cfg;
  }
  auto parsed = parse_settings(*text);
  if (parsed) {
    cm.data = std::move(*parsed);
  } else {
    cm.backup_pending = true;
    tell("the settings file " + shown(cm.path) +
         " does not read as a JSON object; the settings start empty and the file is copied aside before it is "
         "replaced");
  }
  return cfg;
}

std::optional<nlohmann::json> AppConfig::get_json(const std::string& key) const {
  std::lock_guard lk(s_->m);
  auto it = s_->cm.data.find(key);
  if (it == s_->cm.data.end()) return std::nullopt;
  return it->second;
}

void AppConfig::set_json(const std::string& key, nlohmann::json value) {
  std::lock_guard lk(s_->m);
  s_->cm.data[key] = std::move(value);
}

void AppConfig::save() const {
  std::lock_guard w(s_->writing);
  std::lock_guard lk(s_->m);
  (void)s_->cm.save_to_disk(s_->cm.data, false, {});
}

common::TextResult<> ConfigManager::lock_folder(common::io::UniqueFd& held) const {
  const fs::path folder = path.parent_path();
  make_folder(folder);
  held = common::io::UniqueFd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int e = held.valid() ? 0 : errno;
  while (e == 0 && ::flock(held.get(), LOCK_EX) != 0) {
    if (errno != EINTR) e = errno;
  }
  if (e == 0) return {};
  return common::err("could not save the settings to " + shown(path) + ": " + common::error::os_error_text(e));
}

std::optional<Settings> ConfigManager::read_current() {
  auto text = read_whole(path);
  if (!text) return std::nullopt;
  auto parsed = parse_settings(*text);
  // Another writer left a file that does not read: it is set aside before this save replaces it.
  if (!parsed) backup_pending = true;
  return parsed;
}

common::TextResult<> AppConfig::update(const std::function<common::TextResult<>(Change&)>& change) const {
  std::lock_guard w(s_->writing);
  {
    std::lock_guard lk(s_->m);
    if (!s_->cm.unreadable.empty()) return common::err(s_->cm.unreadable);
  }
  // Another process may share the folder: the change applies to the file as it is now, under a lock on
  // the folder held until the new file is in place.
  common::io::UniqueFd held;
  if (auto locked = s_->cm.lock_folder(held); !locked) return locked;
  auto current = s_->cm.read_current();
  Settings copy;
  if (current) {
    copy = std::move(*current);
  } else {
    std::lock_guard lk(s_->m);
    copy = s_->cm.data;
  }
  Change c{copy, {}};
  if (auto r = change(c); !r) return r;
  // Only writers change the manager's file state, and they hold `writing`.
  if (auto r = s_->cm.save_to_disk(copy, !c.set_aside_because.empty(), c.set_aside_because); !r) return r;
  std::lock_guard lk(s_->m);
  s_->cm.data = std::move(copy);
  return {};
}

fs::path AppConfig::config_path() const {
  std::lock_guard lk(s_->m);
  return s_->cm.path;
}

}  // namespace client_config
