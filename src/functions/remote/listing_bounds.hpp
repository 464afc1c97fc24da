#pragma once
// How much of a listing a server may send, for every protocol: past a bound the listing fails with one
// text ("Listing too large: more than …") and the connection that sent it is given up. Header only: the
// fuzz targets of the listing readers link no more than their own file.
#include <cstdint>
#include <string>

#include "common/expected.hpp"

namespace zandrel_functions::remote {

// Far beyond any real folder; a server past them is sending without end.
inline constexpr std::uint64_t kMaxListingBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxListingItems = 1'000'000;

// "Listing too large: more than {bound} {unit}".
inline std::string listing_too_large(std::uint64_t bound, const char* unit) {
  return "Listing too large: more than " + std::to_string(bound) + " " + unit;
}
// The same for a bound in bytes: in MiB when it is a whole number of them.
inline std::string listing_too_large(std::uint64_t max_bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  return max_bytes % kMiB == 0 ? listing_too_large(max_bytes / kMiB, "MiB") : listing_too_large(max_bytes, "bytes");
}

// Counts what one listing holds against its two bounds; `unit` names its items ("lines",
// "entries").
class ListingBounds {
 public:
  ListingBounds(std::uint64_t max_items, const char* unit, std::uint64_t max_bytes = kMaxListingBytes)
      : max_items_(max_items), max_bytes_(max_bytes), unit_(unit) {}

  // Fails once either count is past its bound, the bytes told first.
  common::TextResult<> add(std::uint64_t items, std::uint64_t bytes) {
    items_ += items;
    bytes_ += bytes;
    if (bytes_ > max_bytes_) return common::err(listing_too_large(max_bytes_));
    if (items_ > max_items_) return common::err(listing_too_large(max_items_, unit_));
    return {};
  }

 private:
  std::uint64_t max_items_;
  std::uint64_t max_bytes_;
  const char* unit_;
  std::uint64_t items_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace zandrel_functions::remote
