/*
 * Serves the drives root: a listing that shows each drive as a folder named by its root path, and
 * refusals to create, delete or rename there, each with its own message from the drive list.
 */
#include "virtualfs/drives_root/drives_root_rpc.hpp"

#include "common/blocking.hpp"
#include "virtualfs/drives_root/drive_list.hpp"

namespace virtualfs::drives_root_rpc {

rpc::Task<rpc::Result<std::vector<rpc::RemoteFileEntry>>> DrivesRootRpc::list_dir(std::string) {
  auto job = [] { return utils::get_drives(); };
  // The drive table is read on the blocking pool; a failure there ends the listing with that error
  // rather than an empty list.
  auto drives = co_await common::run_blocking(std::move(job), common::blocking_failure::message);
  if (!drives) co_return common::fail(std::move(drives).error());
  std::vector<rpc::RemoteFileEntry> out;
  out.reserve(drives->size());
  for (auto& d : *drives) {
    rpc::RemoteFileEntry e;
    // Only the path becomes the name, such as "C:\"; the "Disk C:" label and the online flag are
    // not shown here.
    e.name = std::move(d.path);
    e.is_dir = true;
    out.push_back(std::move(e));
  }
  co_return out;
}

rpc::Task<rpc::Result<void>> DrivesRootRpc::create_directory(std::string, std::string, std::optional<std::uint32_t>) {
  co_return common::fail_message(utils::kDrivesRootCreate);
}

rpc::Task<rpc::Result<void>> DrivesRootRpc::delete_entries(std::vector<std::string>) {
  co_return common::fail_message(utils::kDrivesRootDelete);
}

rpc::Task<rpc::Result<void>> DrivesRootRpc::rename_entry(std::string, std::string) {
  co_return common::fail_message(utils::kDrivesRootRename);
}

std::string DrivesRootRpc::get_icon(const std::string&) const { return "/com/zandrel/gtk/home.svg"; }

}  // namespace virtualfs::drives_root_rpc
