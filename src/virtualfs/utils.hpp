#pragma once
// The drive list, the host name and the transfer notices of the local side.
#include <string>
#include <vector>

#include "functions/dialogs.hpp"

namespace virtualfs {

namespace utils {

struct DriveInfo {
  std::string path;  // "C:\"
  std::string name;  // "Disk C:"
  bool is_online = true;
  bool spare_flag = false;
  friend bool operator==(const DriveInfo&, const DriveInfo&) = default;
};

// One entry per drive of the drive table, in letter order.
std::vector<DriveInfo> get_drives();

}  // namespace utils

// The machine's name, worked out once per process.
std::string hostname();

namespace dialogs {
using zandrel_functions::dialogs::open_downloaded_file;
using zandrel_functions::dialogs::show_error_dialog;
using zandrel_functions::dialogs::show_info_dialog;
}  // namespace dialogs

}  // namespace virtualfs
