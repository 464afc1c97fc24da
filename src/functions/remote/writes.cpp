#include "functions/remote/writes.hpp"

#include <random>

namespace zandrel_functions::remote {

std::string temporary_beside(const std::string& path) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof kLetters - 2);
  std::string tail(6, 'x');
  for (auto& c : tail) c = kLetters[pick(random)];

  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "." + name + "." + tail within a file name's 255 bytes, never cutting a character in two.
  constexpr std::size_t kRoom = 255 - 2 - 6;
  if (name.size() > kRoom) {
    std::size_t cut = kRoom;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return folder + "." + name + "." + tail;
}

std::optional<std::string_view> FilePieces::operator()() {
  auto n = file_.read(buffer_.data(), buffer_.size());
  if (!n)
    failure = std::move(n).error();
  else if (*n == 0)
    failure = file_.changed();
  if (!failure.empty()) return std::nullopt;
  return std::string_view(buffer_.data(), *n);
}

}  // namespace zandrel_functions::remote
