/*
 * Cuts control-connection bytes into FTP replies, and adds a LIST reply's data within the listing
 * bounds, without doing I/O itself. next() keeps unread bytes in buffered_ and holds a reply of
 * several lines in partial_ until its last line; clear() drops both so the reader starts fresh.
 */
#include "functions/ftp/ftp_reply.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace zandrel_functions::fs_ftp {

namespace {

void trim_end(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

std::string line_too_long() {
  return "Response too long: a line of more than " + std::to_string(kMaxReplyLineBytes) + " bytes";
}

}  // namespace

void ReplyReader::clear() {
  buffered_.clear();
  partial_.reset();
  lines_ = 0;
}

TextResult<std::optional<FtpReply>> ReplyReader::next() {
  for (;;) {
    const auto nl = buffered_.find('\n');
    // The line and its CRLF; a line still arriving is bounded as well.
    if (nl == std::string::npos) {
      if (buffered_.size() > kMaxReplyLineBytes + 2) return common::err(line_too_long());
      return std::optional<FtpReply>();
    }
    // The + 2 leaves room for CRLF: 8192 bytes of text plus CRLF (8194) pass, one byte more fails.
    if (nl + 1 > kMaxReplyLineBytes + 2) return common::err(line_too_long());
    const std::string_view line(buffered_.data(), nl + 1);
    // A first line needs three digits, then a blank, a dash or the line end: "220 ready" gives
    // code 220.
    if (!partial_) {
      if (line.size() < 4 || !common::text::only_digits(line.substr(0, 3)) ||
          (line[3] != ' ' && line[3] != '-' && line[3] != '\r' && line[3] != '\n'))
        return common::err(std::string(kInvalidSyntax));
      FtpReply reply;
      reply.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
      reply.text.assign(line);
      const bool more = line[3] == '-';
      // For "211-Features" the prefix becomes "211 ", so only a later line starting "211 " ends
      // the reply.
      if (more) last_prefix_ = std::string(line.substr(0, 3)) + " ";
      buffered_.erase(0, nl + 1);
      if (!more) {
        trim_end(reply.text);
        return std::optional<FtpReply>(std::move(reply));
      }
      partial_ = std::move(reply);
      lines_ = 1;
      continue;
    }
    // The first line counted as 1, so the bound covers the reply's whole line count.
    if (++lines_ > kMaxReplyLines)
      return common::err("Response too long: more than " + std::to_string(kMaxReplyLines) + " lines");
    partial_->text += line;
    const bool last = line.starts_with(last_prefix_);
    buffered_.erase(0, nl + 1);
    if (last) {
      auto reply = std::move(*partial_);
      partial_.reset();
      trim_end(reply.text);
      return std::optional<FtpReply>(std::move(reply));
    }
  }
}

TextResult<void> ListingReader::feed(std::string_view bytes) {
  // The chunk's newlines and bytes are checked before appending, so a failure leaves data_ as it
  // was.
  if (auto counted = bounds_.add(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')), bytes.size());
      !counted)
    return counted;
  data_.append(bytes);
  return {};
}

}  // namespace zandrel_functions::fs_ftp
