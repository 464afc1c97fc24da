#pragma once
// The archive provider: a zip, tar or tar.gz file read through another provider and shown read-only.
#include <memory>
#include <string>

#include "fm-core/rpc.hpp"

namespace virtualfs::archive_rpc {

using common::Result;
using common::Task;
using fm_core::rpc::FileSystemHandle;

class ArchiveFileSystemRpc;

// The provider for the archive at `archive_path` inside `parent` (nothing is read until the first listing).
std::shared_ptr<ArchiveFileSystemRpc> make_archive_provider(std::string archive_path, FileSystemHandle parent);

}  // namespace virtualfs::archive_rpc
