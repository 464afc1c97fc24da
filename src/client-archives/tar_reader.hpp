#pragma once
// A streaming tar reader: ustar, GNU long names and links, pax extended headers, octal and base-256
// numbers, header checksums. Member data is delivered on demand; unread data is skipped by next().
#include <cstdint>
#include <optional>
#include <string>

#include "client-archives/source.hpp"

namespace client_archives::tar {

struct Entry {
  std::string path;                   // as stored (pax path, GNU long name, or ustar prefix/name), raw bytes
  std::string link_path;              // for links
  char type = '0';                    // the header's type flag ('\0' is a regular file too)
  std::optional<std::uint32_t> mode;  // the header's mode field; none when it does not parse
  std::optional<std::int64_t> mtime;  // the header's time field; none when it does not parse
  std::uint64_t size = 0;             // data bytes (a pax size overrides the header)

  bool is_dir() const noexcept { return type == '5'; }
};

class Reader {
 public:
  explicit Reader(InputStream& in) : in_(in) {}

  // The next member, or nothing at the end of the archive (a zero block or the end of the stream on a
  // block boundary). Errors are sticky.
  ArchiveResult<std::optional<Entry>> next();

  // The current member's data, once.
  ArchiveResult<void> read_data_to(const Sink& sink);
  ArchiveResult<std::string> read_data();

 private:
  ArchiveResult<void> skip_rest();
  InputStream& in_;
  std::uint64_t data_left_ = 0;  // unread data bytes of the current member
  std::uint64_t pad_left_ = 0;   // padding after them
  bool ended_ = false;
  std::optional<ArchiveError> failed_;
};

// The tar number forms: octal text (leading spaces, trailing spaces or NULs) or base-256.
std::optional<std::uint64_t> parse_unsigned(const char* field, std::size_t len);
std::optional<std::int64_t> parse_signed(const char* field, std::size_t len);

}  // namespace client_archives::tar
