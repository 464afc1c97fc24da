#pragma once
// The drive list shown at the drives root and in the source selector.
#include <string>
#include <vector>

namespace virtualfs::utils {

// The drive list is no folder: nothing is created, written, renamed, deleted or copied there (the drives
// root itself, a drive's root, a name directly in the list).
inline constexpr const char* kDrivesRootCreate = "Cannot create directory in drives root";
inline constexpr const char* kDrivesRootDelete = "Cannot delete in drives root";
inline constexpr const char* kDrivesRootRename = "Cannot rename in drives root";
inline constexpr const char* kDrivesRootWrite = "Cannot write in drives root";
inline constexpr const char* kIntoDrivesRoot = "Cannot copy into drives root";

struct DriveInfo {
  std::string path;  // "C:\"
  std::string name;  // "Disk C:"
  bool is_online = true;
  bool spare_flag = false;
  friend bool operator==(const DriveInfo&, const DriveInfo&) = default;
};

// One entry per drive of the drive table, in letter order.
std::vector<DriveInfo> get_drives();

}  // namespace virtualfs::utils
