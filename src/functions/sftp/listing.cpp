#include "functions/sftp/listing.hpp"

namespace zandrel_functions::fs_sftp {

std::optional<std::string_view> listed_name(std::string_view raw) {
  while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  if (raw.empty() || raw == "." || raw == "..") return std::nullopt;
  if (raw.find('/') != std::string_view::npos || raw.find('\0') != std::string_view::npos) return std::nullopt;
  return raw;
}

common::TextResult<> ListingBounds::add(std::size_t name_bytes, std::size_t long_name_bytes) {
  ++entries_;
  bytes_ += name_bytes + long_name_bytes;
  if (entries_ > max_entries_)
    return common::err("Listing too large: more than " + std::to_string(max_entries_) + " entries");
  if (bytes_ > max_bytes_)
    return common::err("Listing too large: more than " + std::to_string(max_bytes_ >> 20) + " MiB");
  return {};
}

}  // namespace zandrel_functions::fs_sftp
