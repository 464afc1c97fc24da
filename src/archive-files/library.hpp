#pragma once
// Archive files on the local disk: extraction into a folder, creation from a file or folder tree, and
// listing and reading inside an archive without extracting it. Every function blocks and reports a
// failure as its display text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"

namespace client_archives {

using common::TextResult;

// By name, ignoring ASCII case: ".tar.gz" or ".tgz" (gzip-compressed tar); those or ".tar" (any tar).
bool is_gzip(std::string_view path);
bool is_tar_format(std::string_view path);

// Unpacks every member into `destination` (created when missing). Member paths never leave it: names
// are normalised lexically with "\" as a separator, no link is ever followed (every component is opened
// with O_NOFOLLOW), and nothing but plain permission bits is applied.
TextResult<> extract_tar(const std::string& archive, const std::string& destination);
TextResult<> extract_zip(const std::string& archive, const std::string& destination);

// Writes `archive` from the file or folder tree `source`; names start with the source's own name.
TextResult<> compress_tar(const std::string& source, const std::string& archive);
TextResult<> compress_zip(const std::string& source, const std::string& archive);

// "x/a.zip/sub/f" -> ("x/a.zip", "sub/f"): the first archive extension followed by the end or a
// separator, trying ".tar.gz", ".tgz", ".tar" and ".zip" in that order.
std::optional<std::pair<std::string, std::string>> parse_archive_path(std::string_view path);

struct DirectoryListing {
  std::vector<std::string> folders;                          // sorted by bytes
  std::vector<std::pair<std::string, std::uint64_t>> files;  // sorted by name bytes
  friend bool operator==(const DirectoryListing&, const DirectoryListing&) = default;
};

// One folder inside an archive file.
common::TextResult<DirectoryListing> list_archive_directory(const std::string& archive, std::string_view folder);
// The tar half of list_archive_directory (gzip-decoded when the name says .tar.gz or .tgz).
common::TextResult<DirectoryListing> list_tar_directory(const std::string& archive, std::string_view folder);
// One member, whole.
common::TextResult<std::string> read_archive_file(const std::string& archive, std::string_view member);

}  // namespace client_archives
