// The block buffer: pieces of any size across block edges come back whole and in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/block_buffer.hpp"

namespace {

TEST(BlockBuffer, PiecesAcrossBlockEdgesComeBackWholeAndInOrder) {
  constexpr auto kBlock = common::BlockBuffer::kBlock;
  const std::vector<std::vector<std::size_t>> layouts = {
      {}, {5}, {kBlock}, {kBlock - 1, 2}, {kBlock + 7}, {3, kBlock * 2, 1, kBlock - 4},
  };
  for (const auto& layout : layouts) {
    common::BlockBuffer buffer;
    std::string want;
    char next = 'a';
    for (const auto size : layout) {
      std::string piece(size, next);
      if (size > 1) piece.back() = '#';  // edges of each piece show up in the joined text
      next = static_cast<char>(next == 'z' ? 'a' : next + 1);
      buffer.append(piece);
      want += piece;
    }
    EXPECT_EQ(buffer.size(), want.size());
    EXPECT_TRUE(buffer.take() == want) << layout.size() << " pieces";
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.take(), "");
  }
}

}  // namespace
