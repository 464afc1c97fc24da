#pragma once
// Functions over the local file system: the panel-path conversion, the folder listing (drive roots at
// "/"), and creating, deleting, renaming and duplicating entries. Failures are plain texts.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/runtime.hpp"

namespace zandrel_functions::fs_local {

// Nothing, or the text of what went wrong.
using common::TextResult;

struct FolderItem {
  std::string name;
  std::string date;  // "%Y-%m-%d %H:%M:%S" local time; empty for a drive root
  friend bool operator==(const FolderItem&, const FolderItem&) = default;
};

struct FileItem {
  std::string name;
  std::uint64_t size = 0;
  std::string date;
  friend bool operator==(const FileItem&, const FileItem&) = default;
};

struct LocalListing {
  std::vector<FolderItem> folders;
  std::vector<FileItem> files;
};

struct LocalMetadata {
  std::string name;
  std::string kind;  // "File" or "Directory"
  std::uint64_t size = 0;
  friend bool operator==(const LocalMetadata&, const LocalMetadata&) = default;
};

// "/X:..." loses its leading "/" (the third character counted in code points); anything else is kept.
// Ill-formed UTF-8 becomes U+FFFD.
std::string sanitize_windows_path(std::string_view path);

// The native path for a panel path: the conversion above, then the drive table.
common::Result<std::string> to_disk_path(std::string_view panel_path);

// "/" lists the drive roots ("C:\") as folders with empty dates; any other path lists that folder, folders
// (symbolic links not followed) apart from the rest, each in enumeration order. Never fails: a folder that
// cannot be read gives two empty lists. Blocking.
LocalListing list_local_directory(const std::string& path);

// One entry of a local folder as read from the disk: the modification time in Unix seconds, none for a
// drive root.
struct LocalEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
};

// "%Y-%m-%d %H:%M:%S" in local time, as the listing's dates; empty when the time has no local form.
std::string format_date(std::time_t t);

// The entries list_local_directory gives, in its order (folders first), without their date texts.
std::vector<LocalEntry> read_local_directory(const std::string& path);
// The same entries one by one in enumeration order, folders among the rest, without a list of them:
// `expect` hears first about how many there may be (for reserving), `take` gets each entry. Blocking.
void read_local_directory_each(const std::string& path, const std::function<void(std::size_t)>& expect,
                               const std::function<void(LocalEntry&&)>& take);

// The join of a parent path and a name: a "/" is put between unless the parent already ends in a separator.
std::string join_path(std::string_view parent, std::string_view name);

common::Task<TextResult<>> create_local_directory(std::string path);
// A folder (links followed for the test) goes with everything below it; a link to a folder goes alone.
common::Task<TextResult<>> delete_local_entry(std::string path);
// The same, blocking.
TextResult<> remove_local_entry(const std::string& path);
// Creates the new path's missing parent folders (failures ignored), then renames.
common::Task<TextResult<>> rename_local_entry(std::string old_path, std::string new_path);
// A folder is copied as a tree, anything else as one file; existing destination files are overwritten.
common::Task<TextResult<>> duplicate_local_entry(std::string source, std::string destination);

// Native paths. Creates the destination (and ancestors); copies entries in enumeration order; the first
// failure ends the copy, leaving what was copied. A destination inside the source is not copied into
// itself again. Blocking.
TextResult<> copy_tree(const std::string& source, const std::string& destination);

// Copies one regular file's content and permission bits over `destination` (native paths). Blocking.
TextResult<> copy_file(const std::string& source, const std::string& destination);

// Removes a native path: a real folder with everything below it (links inside are removed, never
// followed), anything else on its own. Blocking; errno or 0.
int remove_path(const std::string& native_path, bool as_folder);

// Name (last component of the converted path), "File"/"Directory" and size; links followed. Blocking.
std::optional<LocalMetadata> get_local_metadata(const std::string& path);

// The base joined with the relative path after its leading "/" are removed; none when a component is "..".
std::optional<std::string> resolve_and_sandbox_path(std::string_view base, std::string_view relative);

}  // namespace zandrel_functions::fs_local
