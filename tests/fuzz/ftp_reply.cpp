// Control replies and listing data from an untrusted FTP server, in pieces of any size and repeated, so
// a short input reaches the bounds: every reply is well formed, and what the readers hold stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "functions/ftp/ftp_reply.hpp"

namespace ftp = zandrel_functions::fs_ftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t piece = 1 + data[0];
  const std::size_t repeats = 1 + std::size_t{data[1]} * 16;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 2, size - 2);
  constexpr std::size_t kMaxReply = ftp::kMaxReplyLines * (ftp::kMaxReplyLineBytes + 2);

  ftp::ReplyReader replies;
  ftp::ListingReader listing;
  bool replies_failed = false;
  bool listing_failed = false;
  std::size_t accepted = 0;
  for (std::size_t r = 0; r < repeats && !(replies_failed && listing_failed); ++r) {
    for (std::size_t at = 0; at < payload.size(); at += piece) {
      const auto bytes = payload.substr(at, piece);
      if (!replies_failed) {
        replies.feed(bytes);
        for (;;) {
          auto next = replies.next();
          if (!next) {
            replies_failed = true;
            break;
          }
          if (!*next) break;
          const auto& reply = **next;
          if (reply.code < 0 || reply.code > 999) std::abort();
          if (reply.text.size() < 3 || reply.text.size() > kMaxReply) std::abort();
          if (reply.text.back() == '\n' || reply.text.back() == '\r' || reply.text.back() == ' ') std::abort();
        }
        if (!replies_failed && replies.held_bytes() > kMaxReply + ftp::kMaxReplyLineBytes + 2 + piece) std::abort();
      }
      if (!listing_failed) {
        if (listing.feed(bytes))
          accepted += bytes.size();
        else
          listing_failed = true;
        if (listing.size() != accepted || accepted > ftp::kMaxListingBytes) std::abort();
      }
    }
  }
  if (listing.take().size() != accepted) std::abort();
  return 0;
}
