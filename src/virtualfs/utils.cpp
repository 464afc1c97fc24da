/*
 * Turns the platform drive table into drive entries named after each letter, and forwards the
 * host-name query to the platform layer.
 */
#include "virtualfs/utils.hpp"

#include "platform/drives.hpp"
#include "platform/hostname.hpp"

namespace virtualfs {

std::vector<utils::DriveInfo> utils::get_drives() {
  std::vector<DriveInfo> out;
  for (const auto& d : platform::drive_table()) {
    const std::string letter(1, d.letter);
    out.push_back({letter + ":\\", "Disk " + letter + ":", true, false});
  }
  return out;
}

std::string hostname() { return platform::hostname(); }

}  // namespace virtualfs
