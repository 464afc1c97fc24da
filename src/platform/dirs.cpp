/*
 * Finds the home, configuration, download, temporary and shell paths from environment variables,
 * falling back to the password database, the XDG user-dirs file and fixed paths.
 */
#include "platform/dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/text.hpp"

namespace platform {
namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, so callers never see an empty string.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::optional<std::string> home_dir() {
  if (auto h = env("HOME")) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return std::string(result->pw_dir);
  return std::nullopt;
}

std::optional<std::string> config_dir() {
  // A relative XDG_CONFIG_HOME is ignored; env never returns an empty string, so front() has a
  // character to read.
  if (auto x = env("XDG_CONFIG_HOME"); x && x->front() == '/') return x;
  if (auto h = home_dir()) return *h + "/.config";
  return std::nullopt;
}

std::string temp_dir() {
  if (auto t = env("TMPDIR")) return *t;
  return "/tmp";
}

std::string downloads_dir() {
  auto home = home_dir();
  if (home) {
    const auto cfg = config_dir().value_or(*home + "/.config");
    std::ifstream in(cfg + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      const std::string key = "XDG_DOWNLOAD_DIR=";
      if (line.rfind(key, 0) != 0) continue;
      std::string v = line.substr(key.size());
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // Only a leading "$HOME" is expanded: "\"$HOME/Dl\"" with HOME=/home/u becomes /home/u/Dl,
      // while any other variable leaves a relative value that is skipped.
      if (v.rfind("$HOME", 0) == 0) v = *home + v.substr(5);
      if (!v.empty() && v.front() == '/' && is_dir(v)) return v;
    }
    if (is_dir(*home + "/Downloads")) return *home + "/Downloads";
  }
  return temp_dir();
}

std::string default_shell() {
  if (auto s = env("SHELL"); s && common::text::is_valid_utf8(*s)) return *s;
  return "/bin/sh";
}

}  // namespace platform
