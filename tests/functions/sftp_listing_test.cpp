// The records of an SFTP listing: which listed names are entries of the folder, and the listing's bounds.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "functions/sftp/listing.hpp"

namespace {

namespace sftp = zandrel_functions::fs_sftp;
using namespace std::string_literals;

TEST(SftpListing, ListedNamesThatNameNoEntryOfTheFolderAreLeftOut) {
  const struct {
    std::string raw;
    std::optional<std::string> listed;
  } cases[] = {
      {"a.txt", "a.txt"},       {"a\\b.txt", "a\\b.txt"},  // a "\" is part of the name
      {" spaced ", " spaced "}, {"dir/", "dir"},           // the "/" some servers put after a folder's name
      {"dir//", "dir"},         {"", std::nullopt},       {"/", std::nullopt},       {".", std::nullopt},
      {"..", std::nullopt},     {"../", std::nullopt},    {"a/b.txt", std::nullopt}, {"/abs.txt", std::nullopt},
      {"a\0b"s, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = sftp::listed_name(c.raw);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.listed) << c.raw;
  }
}

TEST(SftpListing, BoundsCountEveryRecordAndSayWhichBoundWasPassed) {
  sftp::ListingBounds entries(3, 1000);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(entries.add(10, 5)) << i;
  const auto fourth = entries.add(0, 0);  // records left out count too
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(), "Listing too large: more than 3 entries");

  sftp::ListingBounds bytes(10, std::uint64_t{1} << 20);
  EXPECT_TRUE(bytes.add(std::size_t{1} << 19, std::size_t{1} << 19));
  const auto over = bytes.add(1, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Listing too large: more than 1 MiB");
}

}  // namespace
