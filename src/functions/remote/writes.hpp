#pragma once
// What the remote writers share: the bytes a write sends, pulled by the writer on its own thread as it
// sends them. A replacement is written first under a hidden name beside the file (common::path::hidden_beside).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "functions/local/upload_source.hpp"

namespace zandrel_functions::remote {

// The next piece of the file (valid until the next call), an empty piece at its end, or nothing when the
// source failed: the write is then abandoned, and whatever it wrote removed.
using PieceSource = std::function<std::optional<std::string_view>()>;
// What a write says when its source failed; the caller reports the source's own failure instead.
inline constexpr const char* kSourceFailed = "the bytes to send ended early";

// A local file's pieces for a write, `step` bytes at a time (pass it as `std::ref(pieces)`). A failed read,
// or a file that changed or was replaced while it was sent, ends them as a failed source, so a short or
// mixed copy never stays behind under the file's name; `failure` then says why.
class FilePieces {
 public:
  FilePieces(fs_local::UploadSource file, std::size_t step) : file_(std::move(file)), buffer_(step, '\0') {}
  std::optional<std::string_view> operator()();
  std::string failure;

 private:
  fs_local::UploadSource file_;
  std::string buffer_;
};

}  // namespace zandrel_functions::remote
