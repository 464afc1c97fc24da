/*
 * Builds the drive list from the platform drive table: for letter 'C', path "C:\" and name "Disk
 * C:", marked online.
 */
#include "virtualfs/drives_root/drive_list.hpp"

#include "platform/drives.hpp"

namespace virtualfs::utils {

std::vector<DriveInfo> get_drives() {
  std::vector<DriveInfo> out;
  for (const auto& d : platform::drive_table()) {
    const std::string letter(1, d.letter);
    out.push_back({letter + ":\\", "Disk " + letter + ":", true, false});
  }
  return out;
}

}  // namespace virtualfs::utils
