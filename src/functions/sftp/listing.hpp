#pragma once
// How the records of an SFTP listing become rows: the bounds on what a server may list, and which listed
// names are entries at all. A listed name is data: it never reaches another entry than the one listed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "functions/remote/listing_bounds.hpp"

namespace zandrel_functions::fs_sftp {

// As an FTP listing: at most this many records, or this many bytes of names and long names.
inline constexpr std::size_t kMaxListingEntries = remote::kMaxListingItems;
inline constexpr std::uint64_t kMaxListingBytes = remote::kMaxListingBytes;

// The name an entry is listed under, or nothing when the record names no entry of the folder: an empty
// name, "." and "..", a name holding "/" (it would name an entry elsewhere) or a zero byte. The "/" some
// servers put after a folder's name is dropped first.
std::optional<std::string_view> listed_name(std::string_view raw);

// Counts the records of one listing; fails once there are more than the bounds allow.
class ListingBounds {
 public:
  explicit ListingBounds(std::size_t max_entries = kMaxListingEntries, std::uint64_t max_bytes = kMaxListingBytes)
      : bounds_(max_entries, "entries", max_bytes) {}
  common::TextResult<> add(std::size_t name_bytes, std::size_t long_name_bytes) {
    return bounds_.add(1, std::uint64_t{name_bytes} + long_name_bytes);
  }

 private:
  remote::ListingBounds bounds_;
};

}  // namespace zandrel_functions::fs_sftp
