#pragma once
// The archive provider: a zip, tar or tar.gz file read through another provider (its parent) and shown
// read-only. Its bytes and member list live in the shared archive cache, not in the provider; members
// are inflated on demand, as far as a read needs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fm-core/rpc.hpp"

namespace virtualfs::archive_rpc {

using common::Result;
using common::Task;
using fm_core::rpc::Bytes;
using fm_core::rpc::FileSystemHandle;
using fm_core::rpc::ProgressCallback;
using fm_core::rpc::RemoteFileEntry;

// One member of a loaded archive.
struct ArchiveEntry {
  std::string path;  // as stored, every "\" replaced by "/"
  std::optional<std::uint32_t> mode;
  std::uint64_t size = 0;  // a tar link's: its target's
  std::int64_t mtime = 0;
  bool is_dir = false;
  // Where a read finds the bytes: the place (from 0, in archive order) of the member holding them, a tar
  // link's target's for a link. Reads find zip members by name.
  std::uint64_t data_at = 0;
  // Why the member gives no bytes (a link to nothing in the archive, a device); empty when it does.
  std::string unreadable;
  bool link = false;  // a tar hard or symbolic link, a zip symbolic link: never entered as a folder
  friend bool operator==(const ArchiveEntry&, const ArchiveEntry&) = default;
};

// The archive bytes and member list are immutable once loaded and shared, never copied per operation.
using SharedBytes = std::shared_ptr<const std::string>;
using SharedEntries = std::shared_ptr<const std::vector<ArchiveEntry>>;

struct Loaded {
  SharedEntries entries;
  SharedBytes bytes;
};

// ".tar.gz", ".tgz" or ".tar" at the end, ignoring ASCII case.
bool is_tar_format_from_name(std::string_view name);

// The members of the archive held in `bytes` (blocking). A tar scan never fails: it stops at the first
// damage. A zip that does not open fails with the reader's description; members that cannot be opened
// are left out.
Result<std::vector<ArchiveEntry>> scan_archive_from_memory(std::string_view bytes, bool is_tar);

// The contents of the member whose path (with "\" as "/" and leading "/" removed) equals `path` treated
// the same way: of several, the last (what extracting the archive leaves); a tar link reads as the member
// it names (blocking).
Result<Bytes> read_file_from_archive_memory(std::string_view bytes, const std::string& path, bool is_tar);
// Up to `length` bytes of that member from `offset`; decompression stops once they are had (blocking).
Result<Bytes> read_range_from_archive_memory(std::string_view bytes, const std::string& path, bool is_tar,
                                             std::uint64_t offset, std::uint64_t length);

// The folder `path` of the member list: folders (named or implied) and files, ordered by name bytes. Each
// member stands where extracting the archive puts it ("./a" as "a", "x/../a" as "a"); one that would land
// outside the archive's root is not listed, so no entry is ever named "." or "..".
std::vector<RemoteFileEntry> list_members(const std::vector<ArchiveEntry>& members, std::string_view path);

// A DOS date and time as Unix seconds, read as local time; 0 when invalid or ambiguous.
std::int64_t dos_time_to_unix(std::uint16_t dos_date, std::uint16_t dos_time);

class ArchiveFileSystemRpc : public fm_core::rpc::FileSystemRpc, public fm_core::rpc::RangedRead {
 public:
  ArchiveFileSystemRpc(std::string rel_path, FileSystemHandle parent_rpc);

  Task<Result<std::vector<RemoteFileEntry>>> list_dir(std::string path) override;
  Task<Result<void>> create_directory(std::string parent, std::string name, std::optional<std::uint32_t> mode) override;
  Task<Result<void>> delete_entries(std::vector<std::string> paths) override;
  Task<Result<void>> rename_entry(std::string old_path, std::string new_path) override;
  Task<Result<void>> write_file(std::string path, Bytes data, std::optional<std::uint32_t> mode,
                                ProgressCallback progress) override;
  Task<Result<Bytes>> read_file(std::string path, ProgressCallback progress) override;
  void request_file_download(std::string path) override;
  void trigger_file_upload(std::string dest_folder, std::string file_name, std::string local_source) override;
  std::string get_icon(const std::string& path) const override;

  // RangedRead: sizes from the member directory, reads inflating only what they need.
  Task<Result<std::uint64_t>> file_size(std::string path) override;
  Task<Result<Bytes>> read_range(std::string path, std::uint64_t offset, std::uint64_t length) override;
  Task<Result<fm_core::rpc::FileStamp>> file_stamp(std::string path) override;
  // A member as it is inflated on the pool, a few pieces ahead of the reader (from its start only).
  Task<Result<fm_core::rpc::ByteStreamHandle>> open_stream(std::string path, std::uint64_t offset) override;

  const std::string& rel_path() const noexcept { return rel_path_; }

  // The archive's member list and bytes, from the cache or read and scanned.
  Task<Result<Loaded>> ensure_loaded();

  // The download without its fire-and-forget wrapper: writes the member into a new private temporary
  // folder and hands the written file to `open`. Yields the written file's path.
  using Opener = std::function<void(const std::string& native_path)>;
  Task<Result<std::string>> download_member(std::string path, Opener open);

 private:
  // Names this provider's own cache entries, for parents that cannot tell size and time.
  using Token = std::shared_ptr<const void>;
  static Task<Result<Loaded>> load(std::string rel_path, FileSystemHandle parent, Token token);
  static Task<Result<std::string>> download(std::string rel_path, FileSystemHandle parent, Token token,
                                            std::string path, Opener open);

  std::string rel_path_;
  FileSystemHandle parent_rpc_;
  Token token_;
};

// The provider for the archive at `archive_path` inside `parent` (nothing is read until the first listing).
std::shared_ptr<ArchiveFileSystemRpc> make_archive_provider(std::string archive_path, FileSystemHandle parent);

}  // namespace virtualfs::archive_rpc
