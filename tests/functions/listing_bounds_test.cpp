#include "functions/remote/listing_bounds.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zandrel_functions::remote {
namespace {

// What FTP's reader, SFTP's records and WebDAV's reply do not show on their own: both bounds passed at
// once, and each unit.
TEST(RemoteListingBounds, TheBoundPassedIsToldInItsOwnUnit) {
  struct Step {
    std::uint64_t items, bytes;
    std::string failure;  // "" while within the bounds
  };
  struct Case {
    const char* what;
    std::uint64_t max_items, max_bytes;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"both passed at once: the bytes", 2, 10, {{3, 11, "Listing too large: more than 10 bytes"}}},
      {"a whole number of MiB", 9, 2 << 20, {{1, 2 << 20, ""}, {0, 1, "Listing too large: more than 2 MiB"}}},
      {"items at and past the bound", 2, 100, {{2, 0, ""}, {1, 0, "Listing too large: more than 2 entries"}}},
  };
  for (const auto& c : cases) {
    ListingBounds bounds(c.max_items, "entries", c.max_bytes);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      const auto r = bounds.add(s.items, s.bytes);
      EXPECT_EQ(r ? std::string() : r.error(), s.failure) << c.what << ", step " << i;
    }
  }
  EXPECT_EQ(listing_too_large(kMaxListingBytes), "Listing too large: more than 256 MiB");
}

}  // namespace
}  // namespace zandrel_functions::remote
