#include "common/path.hpp"

#include <random>

namespace common::path {

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string shape_joined(std::string joined) {
  if (joined.empty()) return "/";
  // Only a drive leads a path without "/": a ":" anywhere else is part of a name, and a path without its
  // "/" would be completed by the working folder (or a server's login folder).
  if (is_drive(joined)) return joined + "/";
  if (is_drive_form(joined)) return joined;
  return "/" + joined;
}

std::string parent(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string_view last_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view name_within(std::string_view name, std::size_t extra) {
  const std::size_t room = extra < kMaxNameBytes ? kMaxNameBytes - extra : 0;
  if (name.size() <= room) return name;
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

namespace {

// The form of hidden names, written once for the maker and the test: the lead + the name cut to fit + "." +
// kTail of kTailLetters.
constexpr std::string_view kTailLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTail = 6;
// The lead hidden names had before it was kHiddenLead: a journal an earlier version wrote still names them.
constexpr std::string_view kEarlierLead = ".";
std::string hidden_stem(std::string_view path, std::string_view lead = kHiddenLead) {
  const std::string_view name = last_name(path);
  std::string out(path.substr(0, path.size() - name.size()));
  out += lead;
  out += name_within(name, lead.size() + 1 + kTail);
  out += '.';
  return out;
}

}  // namespace

std::string hidden_beside(std::string_view path) {
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kTailLetters.size() - 1);
  std::string out = hidden_stem(path);
  for (std::size_t i = 0; i < kTail; ++i) out += kTailLetters[pick(random)];
  return out;
}

bool is_hidden_beside(std::string_view hidden, std::string_view path) {
  for (const auto lead : {kHiddenLead, kEarlierLead}) {
    const std::string stem = hidden_stem(path, lead);
    if (hidden.size() == stem.size() + kTail && hidden.starts_with(stem) &&
        hidden.substr(stem.size()).find_first_not_of(kTailLetters) == std::string_view::npos)
      return true;
  }
  return false;
}

bool is_drive_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_drive_prefix(std::string_view path) noexcept {
  return path.size() >= 2 && path[1] == ':' && is_drive_letter(path[0]);
}

bool is_drive(std::string_view path) noexcept { return path.size() == 2 && has_drive_prefix(path); }

bool is_drive_form(std::string_view path) noexcept {
  return has_drive_prefix(path) && (path.size() == 2 || path[2] == '\\' || path[2] == '/');
}

bool is_drive_root(std::string_view path) noexcept { return path.size() <= 3 && is_drive_form(path); }

}  // namespace common::path
