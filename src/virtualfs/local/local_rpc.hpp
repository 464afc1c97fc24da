#pragma once
// The provider of the machine's own disks: drive roots at "/", the local file system below them.
#include <sys/stat.h>
#include <any>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fm-core/rpc.hpp"
#include "virtualfs/moves.hpp"

namespace virtualfs::local_rpc {

namespace rpc = fm_core::rpc;

// The panel-path conversion ("/C:\x" loses its leading "/"), the same rule as the local-file helpers'.
std::string sanitize_windows_path(std::string_view path);

// "%Y-%m-%d %H:%M:%S" local time to Unix seconds; 0 when it does not parse or names no single instant.
std::int64_t parse_date_str(std::string_view text);

// What extract_archive and compress_to_archive run on the pool, each blocking with a failure as its display
// text: extract (archive, destination folder) and compress (source, archive). The archive library lives
// outside this one; the server gives none, since no route reaches these, and one not given fails with
// "Not implemented" once the names have passed their checks.
struct ArchiveOperations {
  using Operation = std::function<common::TextResult<>(const std::string&, const std::string&)>;
  Operation extract_zip, extract_tar, compress_zip, compress_tar;
};

class LocalFileSystemRpc : public rpc::FileSystemRpc, public rpc::RangedRead, public rpc::StreamedWrite {
 public:
  // `config` is a copy of the settings handle; the provider keeps it and reads nothing from it.
  explicit LocalFileSystemRpc(std::any config = {}, ArchiveOperations archives = {})
      : config_(std::move(config)), archives_(std::move(archives)) {}

  rpc::Task<rpc::Result<std::vector<rpc::RemoteFileEntry>>> list_dir(std::string path) override;
  rpc::Task<rpc::Result<void>> create_directory(std::string parent, std::string name,
                                                std::optional<std::uint32_t> mode) override;
  rpc::Task<rpc::Result<void>> delete_entries(std::vector<std::string> paths) override;
  rpc::Task<rpc::Result<void>> rename_entry(std::string old_path, std::string new_path) override;
  rpc::Task<rpc::Result<void>> duplicate_entry(std::string source, std::string destination) override;
  rpc::Task<rpc::Result<std::uint32_t>> get_permissions(std::string path) override;
  rpc::Task<rpc::Result<void>> set_permissions(std::string path, std::uint32_t mode) override;
  rpc::Task<rpc::Result<rpc::Bytes>> read_file(std::string path, rpc::ProgressCallback progress) override;
  rpc::Task<rpc::Result<void>> write_file(std::string path, rpc::Bytes data, std::optional<std::uint32_t> mode,
                                          rpc::ProgressCallback progress) override;
  rpc::Task<rpc::Result<void>> extract_archive(std::string archive_path) override;
  rpc::Task<rpc::Result<void>> compress_to_archive(std::string source, std::string destination) override;
  void request_file_download(std::string path) override;
  void trigger_file_upload(std::string dest_folder, std::string file_name, std::string local_source) override;
  bool is_local() const override { return true; }
  std::optional<std::string> display_name() const override;
  std::string get_icon(const std::string& path) const override;

  // RangedRead
  rpc::Task<rpc::Result<std::uint64_t>> file_size(std::string path) override;
  rpc::Task<rpc::Result<rpc::Bytes>> read_range(std::string path, std::uint64_t offset, std::uint64_t length) override;
  rpc::Task<rpc::Result<rpc::ByteStreamHandle>> open_stream(std::string path, std::uint64_t offset) override;
  // One open, its size from fstat, in one pool step.
  rpc::Task<rpc::Result<rpc::SizedStream>> open_sized_stream(std::string path, std::uint64_t limit) override;

  // Writes a file whose bytes are still arriving, as write_file does (a temporary file in the folder,
  // renamed over the old one): `feed` runs on the blocking pool, hands each piece to `write` (0 or an
  // errno back) and returns false when its source did not end whole; the old content then stays.
  using PieceWriter = std::function<int(std::string_view)>;
  using ContentFeed = std::function<bool(const PieceWriter& write)>;
  rpc::Task<rpc::Result<void>> write_fed(std::string path, ContentFeed feed);
  rpc::Task<rpc::Result<rpc::FileStamp>> file_stamp(std::string path) override;
  // Writes a file as write_file does, only while `unchanged` (when set) answers true for the file as it is just
  // before the new content takes its place, in the same pool step. The file's stamp once written, or none when
  // it was not the same any more (nothing written).
  rpc::Task<rpc::Result<std::optional<rpc::FileStamp>>> save_file(std::string path, rpc::Bytes data,
                                                                  std::function<bool(const rpc::FileStamp&)> unchanged);
  // StreamedWrite: write_fed with the stream's pieces, read on the pool thread that writes them.
  rpc::Task<rpc::Result<void>> write_stream(std::string path, rpc::ByteStreamHandle source,
                                            rpc::ProgressCallback progress) override;

 private:
  std::any config_;
  ArchiveOperations archives_;
};

// The two archive operations; the provider's extract_archive and compress_to_archive call these.
rpc::Task<rpc::Result<void>> extract_local_archive(std::string archive_path, ArchiveOperations ops);
rpc::Task<rpc::Result<void>> compress_local_to_archive(std::string source, std::string destination,
                                                       ArchiveOperations ops);

// Fills an open descriptor; errno or 0.
using ContentFiller = std::function<int(int fd)>;

// A save of a file the user read: `unchanged` (when set) is asked about the file as it is just before the new
// content takes its place, and the save stops with kChangedOnDisk when it answers false or the file is gone;
// `saved` gets the file's stamp once the new content is in place.
struct SaveCheck {
  std::function<bool(const rpc::FileStamp&)> unchanged;
  rpc::FileStamp saved;
};
inline constexpr int kChangedOnDisk = 100004;
rpc::FileStamp stamp_of_status(const struct stat& st);

// Replaces the content of a native path. A regular file is written as a temporary file in its folder renamed
// over it (permission bits kept), so a failed write never leaves it half written and leaves no temporary
// file behind; no temporary file means failure. A name not there yet is written the same way with
// `new_mode` less the umask and put in place only while the name is still free (EEXIST when another file
// took it meanwhile, which stays). A link is written through; a pipe, socket or device is refused
// (kNotRegularTarget) without being opened; a folder fails. Blocking; errno or 0.
int replace_file_content(const std::string& native_path, const ContentFiller& fill, mode_t new_mode = 0666,
                         SaveCheck* check = nullptr);
int write_file_replacing(const std::string& native_path, std::string_view data);

// Which file and in what state, to tell whether a file changed (or another took its name) while it was
// copied: size, modification time, device, inode and change time.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp stamp_of(const struct stat& st);

// Only regular files have content to read: a FIFO, socket or device would hold a thread in open() or
// read() for good, so they are refused with kNotRegularFile (no errno has this value).
inline constexpr int kNotRegularFile = 100000;
inline constexpr const char* kNotRegularText = "Not a regular file (a pipe, socket or device is not read)";
// A target name held by a pipe, socket or device: nothing is written to it.
inline constexpr int kNotRegularTarget = 100002;
inline constexpr const char* kNotRegularTargetText = "Not a regular file";
// A move's source that changed while it was copied to another file system (kept where it was).
inline constexpr int kMovedSourceChanged = 100001;
inline constexpr const char* kMovedSourceChangedText = moves::kSourceChanged;
// A source that another file or a link took the name of after it was checked (not copied).
inline constexpr int kSourceReplaced = 100003;
inline constexpr const char* kSourceReplacedText =
    "The source was replaced by another file after it was checked; it was not copied";
// Opens a regular file for reading, never blocking on the way; the descriptor, or minus the error
// (EISDIR for a folder, kNotRegularFile for other non-files); `opened`, when given, gets its status as
// the descriptor gives it. Without `follow`, a link in the last component is not followed (ELOOP). With
// `checked_later` the descriptor is not asked again: `opened` is the path's status from before the open, and the
// caller compares the descriptor's own status with it before it trusts what it read (a stream's end check).
// Blocking.
int open_regular(const std::string& native, struct stat* opened = nullptr, bool follow = true,
                 bool checked_later = false);
// The regular file that was checked (`checked`: its device and inode), `name` in the folder `dir` (or
// AT_FDCWD), opened without blocking and, without `follow`, without following a link that took its name
// since; with `follow` (a link picked by the user, checked as the file it named) through the link. Another
// file, or a link where none was, gives kSourceReplaced. The descriptor with `st` its status, or minus the
// error. Blocking.
int open_checked(int dir, const char* name, const struct stat& checked, struct stat& st, bool follow = false);
// The same for a source copied to a server: its stream, opened in a pool step.
rpc::Task<rpc::Result<rpc::ByteStreamHandle>> open_checked_stream(std::string native, struct stat checked, bool follow);
// The failure for an error of open_regular, copy_file_replacing or move_file.
common::AppError disk_error(int e);

// Copies a regular file's content over `to` as replace_file_content does (a new file with the source's
// permission bits less the umask, as cp); `stamp` gets the source's stamp when the copy started. Without
// `follow`, a source that is a link by now is not followed (ELOOP). Blocking; errno, kNotRegularFile, or 0.
int copy_file_replacing(const std::string& from, const std::string& to, FileStamp* stamp = nullptr, bool follow = true);
// The same from a source already open (`st` its status from the descriptor).
int copy_open_replacing(int in, const struct stat& st, const std::string& to);

// Copies an open regular file of `size` bytes from its current offset into `out` (copy_file_range where
// the kernel can, else read and write); errno or 0. Bytes appended meanwhile are copied too. ECANCELED
// once the process stops writes (platform::stop_writes). Blocking.
int copy_content(int in, int out, std::uint64_t size);

// Moves a file: rename(2) within one file system; across, move_across. Folders are not moved (EISDIR),
// nor pipes, sockets or devices (kNotRegularFile). Blocking; errno or 0.
int move_file(const std::string& from, const std::string& to);
// A move to another file system: the copy keeps the source's permission bits and times (as mv does) and
// is put in place only when the source by its name is still the same file, unchanged (stamp_of); then the
// source is deleted if it is still unchanged. Else kMovedSourceChanged, the source kept. `only_new`: to a
// name that is not there (EEXIST when it is, or when another file takes it meanwhile). Without `follow`, a
// source that is a link by now is not followed (ELOOP). Blocking; errno or 0.
int move_across(const std::string& from, const std::string& to, bool only_new = false, bool follow = true);

// Whether a local provider path is the drive list ("/"), a drive root, or a name directly in the list:
// places no change may touch. Told from the path as a request's is read; a path that does not read so
// (relative, or with a "." or ".." component) is touched by no change either.
bool changes_drive_list(std::string_view provider_path);

}  // namespace virtualfs::local_rpc
