#pragma once
// A provider whose only folder is the list of drives.
#include "fm-core/rpc.hpp"

namespace virtualfs::drives_root_rpc {

namespace rpc = fm_core::rpc;

class DrivesRootRpc : public rpc::FileSystemRpc {
 public:
  // Lists the drives as folders named like "C:\", whatever the path.
  rpc::Task<rpc::Result<std::vector<rpc::RemoteFileEntry>>> list_dir(std::string path) override;
  rpc::Task<rpc::Result<void>> create_directory(std::string parent, std::string name,
                                                std::optional<std::uint32_t> mode) override;
  rpc::Task<rpc::Result<void>> delete_entries(std::vector<std::string> paths) override;
  rpc::Task<rpc::Result<void>> rename_entry(std::string old_path, std::string new_path) override;
  void request_file_download(std::string) override {}
  void trigger_file_upload(std::string, std::string, std::string) override {}
  std::string get_icon(const std::string& path) const override;
};

}  // namespace virtualfs::drives_root_rpc
