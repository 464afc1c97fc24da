#pragma once
// The provider of the machine's own disks: drive roots at "/", the local file system below them.
#include <any>
#include <cstdint>
#include <string>
#include <string_view>

#include "fm-core/rpc.hpp"

namespace virtualfs::local_rpc {

namespace rpc = fm_core::rpc;

// The panel-path conversion ("/C:\x" loses its leading "/"), the same rule as the local-file helpers'.
std::string sanitize_windows_path(std::string_view path);

// "%Y-%m-%d %H:%M:%S" local time to Unix seconds; 0 when it does not parse or names no single instant.
std::int64_t parse_date_str(std::string_view text);

class LocalFileSystemRpc : public rpc::FileSystemRpc, public rpc::RangedRead {
 public:
  // `config` is a copy of the settings handle; the provider keeps it and reads nothing from it.
  explicit LocalFileSystemRpc(std::any config = {}) : config_(std::move(config)) {}

  rpc::Task<rpc::Result<std::vector<rpc::RemoteFileEntry>>> list_dir(std::string path) override;
  rpc::Task<rpc::Result<void>> create_directory(std::string parent, std::string name,
                                                std::optional<std::uint32_t> mode) override;
  rpc::Task<rpc::Result<void>> delete_entries(std::vector<std::string> paths) override;
  rpc::Task<rpc::Result<void>> rename_entry(std::string old_path, std::string new_path) override;
  rpc::Task<rpc::Result<void>> duplicate_entry(std::string source, std::string destination) override;
  rpc::Task<rpc::Result<std::uint32_t>> get_permissions(std::string path) override;
  rpc::Task<rpc::Result<void>> set_permissions(std::string path, std::uint32_t mode) override;
  rpc::Task<rpc::Result<rpc::Bytes>> read_file(std::string path, rpc::ProgressCallback progress) override;
  rpc::Task<rpc::Result<void>> write_file(std::string path, rpc::Bytes data, std::optional<std::uint32_t> mode,
                                          rpc::ProgressCallback progress) override;
  rpc::Task<rpc::Result<void>> extract_archive(std::string archive_path) override;
  rpc::Task<rpc::Result<void>> compress_to_archive(std::string source, std::string destination) override;
  void request_file_download(std::string path) override;
  void trigger_file_upload(std::string dest_folder, std::string file_name, std::string local_source) override;
  bool is_local() const override { return true; }
  std::optional<std::string> display_name() const override;
  std::string get_icon(const std::string& path) const override;

  // RangedRead
  rpc::Task<rpc::Result<std::uint64_t>> file_size(std::string path) override;
  rpc::Task<rpc::Result<rpc::Bytes>> read_range(std::string path, std::uint64_t offset, std::uint64_t length) override;

 private:
  std::any config_;
};

// The two archive operations; the provider's extract_archive and compress_to_archive call these.
rpc::Task<rpc::Result<void>> extract_local_archive(std::string archive_path);
rpc::Task<rpc::Result<void>> compress_local_to_archive(std::string source, std::string destination);

// Replaces the content of a native path with `data`. An existing regular file is replaced through a
// temporary file in the same folder renamed over it (its permission bits kept), so a failed write never
// leaves it half written. Blocking; errno or 0.
int write_file_replacing(const std::string& native_path, std::string_view data);

}  // namespace virtualfs::local_rpc
