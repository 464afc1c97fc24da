#pragma once
// Bytes gathered piece by piece in blocks of at most 4 MiB. One string that grows copies everything it
// holds at every doubling, so a large reply briefly costs one and a half times its size; blocks never
// move, and joining them frees each block as soon as it is copied.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common {

class BlockBuffer {
 public:
  static constexpr std::size_t kBlock = std::size_t{4} << 20;

  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.emplace_back();
      auto& block = blocks_.back();
      const auto n = std::min(bytes.size(), kBlock - block.size());
      block.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      size_ += n;
    }
  }

  std::size_t size() const { return size_; }

  // All the bytes as one string; the buffer is empty afterwards.
  std::string take() {
    std::string out;
    if (blocks_.size() == 1) {
      out = std::move(blocks_.front());
    } else if (!blocks_.empty()) {
      out.reserve(size_);
      for (auto& block : blocks_) {
        out += block;
        std::string().swap(block);
      }
    }
    blocks_.clear();
    size_ = 0;
    return out;
  }

 private:
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

}  // namespace common
