#include "virtualfs/archive_rpc.hpp"

namespace virtualfs::archive_rpc {
namespace rpc = fm_core::rpc;

// Placeholder until the archive readers land.
class ArchiveFileSystemRpc : public rpc::FileSystemRpc {
 public:
  Task<Result<std::vector<rpc::RemoteFileEntry>>> list_dir(std::string) override {
    co_return common::fail_message("Not implemented");
  }
  // Create, delete and rename all fail with the same read-only message, so a caller sees one
  // wording whatever change it tried.
  Task<Result<void>> create_directory(std::string, std::string, std::optional<std::uint32_t>) override {
    co_return common::fail_message("Archive filesystem is read-only");
  }
  Task<Result<void>> delete_entries(std::vector<std::string>) override {
    co_return common::fail_message("Archive filesystem is read-only");
  }
  Task<Result<void>> rename_entry(std::string, std::string) override {
    co_return common::fail_message("Archive filesystem is read-only");
  }
  void request_file_download(std::string) override {}
  void trigger_file_upload(std::string, std::string, std::string) override {}
  std::string get_icon(const std::string&) const override { return "icons/archive.svg"; }
};

std::shared_ptr<ArchiveFileSystemRpc> make_archive_provider(std::string, FileSystemHandle) {
  return std::make_shared<ArchiveFileSystemRpc>();
}

}  // namespace virtualfs::archive_rpc
