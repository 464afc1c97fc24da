#pragma once
// The drive list shown at the drives root and in the source selector.
#include <string>
#include <vector>

namespace virtualfs::utils {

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
