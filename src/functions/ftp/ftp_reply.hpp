#pragma once
// What an FTP server sends on the control connection and on a listing's data connection, read within
// bounds, so a hostile server cannot make either grow without end. No I/O here (the fuzz target links
// this alone).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/block_buffer.hpp"
#include "common/expected.hpp"
#include "functions/remote/listing_bounds.hpp"

namespace zandrel_functions::fs_ftp {

using common::TextResult;

inline constexpr const char* kInvalidSyntax = "Response contains an invalid syntax";

// Far beyond any real server's replies and listings; past one the step fails and the connection is dropped.
inline constexpr std::size_t kMaxReplyLineBytes = 8192;
inline constexpr std::size_t kMaxReplyLines = 500;
inline constexpr std::size_t kMaxListingBytes = remote::kMaxListingBytes;
inline constexpr std::size_t kMaxListingLines = remote::kMaxListingItems;

// A reply: its code and its whole text as received (every line, trailing white space removed).
struct FtpReply {
  int code = 0;
  std::string text;
};

// Cuts the control connection's bytes into replies; a reply of several lines runs from "ddd-" to a line
// starting "ddd ".
class ReplyReader {
 public:
  void feed(std::string_view bytes) { buffered_.append(bytes); }
  // The next whole reply; nothing while more bytes are needed; a failure for a reply that is malformed or
  // past a bound (the reader is then unusable, as the connection is).
  TextResult<std::optional<FtpReply>> next();
  void clear();
  // Bytes held between calls: what is buffered and the text of a reply still arriving.
  std::size_t held_bytes() const { return buffered_.size() + (partial_ ? partial_->text.size() : 0); }

 private:
  std::string buffered_;
  std::optional<FtpReply> partial_;  // a reply of several lines, until its last line
  std::string last_prefix_;
  std::size_t lines_ = 0;
};

// The bytes of one LIST reply, within the listing bounds.
class ListingReader {
 public:
  explicit ListingReader(std::size_t max_bytes = kMaxListingBytes, std::size_t max_lines = kMaxListingLines)
      : bounds_(max_lines, "lines", max_bytes) {}
  TextResult<void> feed(std::string_view bytes);
  std::size_t size() const { return data_.size(); }
  std::string take() { return data_.take(); }

 private:
  remote::ListingBounds bounds_;
  common::BlockBuffer data_;
};

}  // namespace zandrel_functions::fs_ftp
