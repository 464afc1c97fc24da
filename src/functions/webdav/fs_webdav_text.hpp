#pragma once
// The texts of the WebDAV client: request URLs, status texts, body decoding and the scan of a PROPFIND
// reply. No I/O here (the fuzz target links this alone).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "platform/time.hpp"

namespace zandrel_functions::fs_webdav {

using common::TextResult;

struct FolderItem {
  std::string name;
  std::string modified;                 // "%Y-%m-%d %H:%M:%S" local time, the server's text, or empty
  std::optional<std::int64_t> seconds;  // the instant `modified` was made from, when the server gave a date
  friend bool operator==(const FolderItem&, const FolderItem&) = default;
};

struct FileItem {
  std::string name;
  std::uint64_t size = 0;
  std::string modified;
  std::optional<std::int64_t> seconds;
  friend bool operator==(const FileItem&, const FileItem&) = default;
};

struct Listing {
  std::vector<FolderItem> folders;  // reply order
  std::vector<FileItem> files;      // reply order
};

// The request URL of a remote path: the base without trailing "/", then each path segment (between
// "/") with every byte outside RFC 3986's unreserved set percent-encoded, so "#", "?", ";", "%" and "\"
// in a name stay part of that name. Fails
// with the client's "builder error" text for a base that is no http(s) URL with a host, or a path
// holding CR, LF or NUL, and with remote::kDotName for a path holding a "." or ".." segment.
TextResult<std::string> webdav_url(std::string_view base, std::string_view path);

// The same for a folder: with a trailing "/", as RFC 4918 clients ask for a collection.
TextResult<std::string> webdav_folder_url(std::string_view base, std::string_view path);

// The URL with any user name and password removed, for every text a user or a log may see.
std::string url_for_display(std::string_view url);

// "404 Not Found"; a code without a standard phrase gives "{code} <unknown status code>".
std::string status_text(long code);

std::string percent_decode(std::string_view text);
// The decoded bytes as they are, not made UTF-8.
std::string percent_decode_bytes(std::string_view text);
std::optional<std::string> extract_tag_content(std::string_view text, std::string_view tag);

// The body as UTF-8: a byte-order mark, else the charset parameter of `content_type`, else UTF-8;
// malformed sequences become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);
// The same, taking the body over (a body that is UTF-8 already is not copied); nothing when the text
// would be longer than `limit` bytes.
std::optional<std::string> decode_body_within(std::string body, std::string_view content_type, std::size_t limit);

// An RFC 2822 date and time as local "%Y-%m-%d %H:%M:%S"; any other text unchanged.
std::string modification_text(std::string_view text);
// The instant of an RFC 2822 date and time; nothing for any other text.
std::optional<std::int64_t> modification_seconds(std::string_view text);

// The entries of a PROPFIND reply (already decoded) for the folder at `request_url`: its children only.
Listing scan_listing(std::string_view text, std::string_view request_url);
// The same, taking the text over and working on it in place. Names are UTF-8 (what does not decode as
// UTF-8 becomes U+FFFD), or with Names::Bytes the server's bytes as they are.
enum class Names { Text, Bytes };
Listing scan_owned_listing(std::string text, std::string_view request_url, Names names = Names::Text);

// The entry a PROPFIND of it alone (Depth 0) answers for, from its first response: nothing when the reply
// holds none.
struct EntryProps {
  bool folder = false;
  std::optional<std::uint64_t> size;  // getcontentlength
  std::int64_t modified = 0;          // getlastmodified, seconds since 1970; 0 when none reads
  std::string tag;                    // getetag as sent; empty when none
};
std::optional<EntryProps> scan_entry(std::string text);

// Whether a reply of this type, beginning with these bytes, is read as UTF-8 (the common case), and so
// can be scanned as it arrives; the other charsets are decoded whole first.
bool streams_as_utf8(std::string_view content_type, std::string_view first_bytes);

// The scan of scan_owned_listing fed piece by piece as the reply arrives (raw UTF-8 bytes, a leading
// byte-order mark dropped, ill-formed sequences read as U+FFFD): each response is scanned once it is
// whole, so the reply is never held and its entries are ready as soon as its end is in.
class ListingScanner {
 public:
  // What an entry costs in memory besides its texts, for held().
  static constexpr std::size_t kEntryCost = 96;

  explicit ListingScanner(std::string_view request_url, Names names = Names::Text);
  void feed(std::string_view bytes);
  // Text already decoded (no byte-order mark to drop).
  void feed_text(std::string text);
  Listing finish();
  // The bytes the entries found so far hold.
  std::size_t held() const { return held_; }

 private:
  std::string decode(std::string_view text) const;
  void add_text(std::string chunk);
  void scan_piece(std::string_view piece);

  Names names_;
  std::string request_path_;
  std::string raw_;           // bytes after the last ">" fed
  std::string text_;          // folded text after the last "</response>"
  std::size_t searched_ = 0;  // the part of text_ searched for "</response>" already
  bool started_ = false;
  bool closed_ = false;  // raw_ holds a ">"
  std::size_t held_ = 0;
  platform::QuarterHourClock clock_;  // a folder's times share few quarter hours
  Listing out_;
};

}  // namespace zandrel_functions::fs_webdav
