/*
 * Mounts an archive through the archive RPC provider above its parent file system.
 */
#include "panel-core/nav.hpp"
#include "virtualfs/archive/archive_rpc.hpp"

namespace panel_core::nav {

FileSystemHandle mount_archive(std::string archive_path, FileSystemHandle parent) {
  return virtualfs::archive_rpc::make_archive_provider(std::move(archive_path), std::move(parent));
}

}  // namespace panel_core::nav
