#include "functions/sftp/listing.hpp"

#include "functions/remote/names.hpp"

namespace zandrel_functions::fs_sftp {

std::optional<std::string_view> listed_name(std::string_view raw) {
  while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  if (raw.empty() || remote::is_dot_name(raw)) return std::nullopt;
  if (raw.find('/') != std::string_view::npos || raw.find('\0') != std::string_view::npos) return std::nullopt;
  return raw;
}

}  // namespace zandrel_functions::fs_sftp
