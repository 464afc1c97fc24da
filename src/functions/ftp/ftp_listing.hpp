#pragma once
// The FTP directory listing parser: Unix "ls -l" lines and DOS lines. The fields before the name are
// found by token position; the name is the exact rest of the line, blanks, tabs and bytes that are not
// UTF-8 kept. A name holding "/" is not listed (a "/" a server puts after a folder's name is dropped).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel_functions::fs_ftp {

struct FtpFolder {
  std::string name;
  std::string date;  // raw text from the line
  friend bool operator==(const FtpFolder&, const FtpFolder&) = default;
};

struct FtpFile {
  std::string name;
  std::uint64_t size = 0;
  std::string date;
  friend bool operator==(const FtpFile&, const FtpFile&) = default;
};

// A symbolic link ("l" line): its own name (the text before " -> "), the size the line gives (the
// link's own) and the date. What it points to is found out by the session (FtpSession::list_dir).
struct FtpLink {
  std::string name;
  std::uint64_t size = 0;
  std::string date;
  friend bool operator==(const FtpLink&, const FtpLink&) = default;
};

// The lists in the order of the server's lines.
struct FtpListing {
  std::vector<FtpFolder> folders;
  std::vector<FtpFile> files;
  std::vector<FtpLink> links;
};

// Splits at runs of Unicode white space; no empty tokens. Ill-formed UTF-8 is read lossily.
std::vector<std::string> split_tokens(std::string_view line);

// An unsigned decimal with an optional leading "+"; anything else (or an overflow) gives 0.
std::uint64_t parse_listing_size(std::string_view token);

// One line; appends what it names (nothing for short lines and for "." and "..", in every form).
void parse_listing_line(std::string_view line, FtpListing& out);

// Every line of a LIST reply (split at LF, a CR before it dropped).
FtpListing parse_listing(std::string_view text);

// The name lists the recursive delete walks: files (links among them: a link is removed, never
// followed) and folders, "." and ".." skipped.
struct ListingNames {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};
ListingNames listing_names(std::string_view text);

}  // namespace zandrel_functions::fs_ftp
