#pragma once
// The provider of a saved WebDAV share. It holds no connection: each operation copies the settings into
// a request configuration and runs one operation of the WebDAV client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fm-core/rpc.hpp"
#include "functions/webdav/fs_webdav.hpp"
#include "virtualfs/remote/account.hpp"
#include "virtualfs/remote/checked_read.hpp"
#include "virtualfs/remote/write_feed.hpp"
#include "virtualfs/remote_registry.hpp"

namespace virtualfs::webdav_rpc {

namespace rpc = fm_core::rpc;

// "%Y-%m-%d %H:%M:%S", else "%Y-%m-%d %H:%M", as local time to Unix seconds (a repeated or skipped local
// time as platform::local_to_unix_resolved reads it); 0 when neither pattern reads.
std::int64_t parse_date_str(std::string_view text);

// A listing's entries: its folders, then its files, each in reply order; a time as the server gave it.
std::vector<rpc::RemoteFileEntry> listing_entries(zandrel_functions::fs_webdav::Listing listing);

class LocalWebDavRpc : public remote::CheckedReads, public rpc::StreamedWrite, public remote::RemoteAccount {
 public:
  LocalWebDavRpc(std::string name, std::string host, std::optional<std::string> user, std::optional<std::string> pass,
                 std::optional<std::string> remote_path, zandrel_functions::fs_webdav::TimeLimits limits = {});

  rpc::Task<rpc::Result<std::vector<rpc::RemoteFileEntry>>> list_dir(std::string path) override;
  rpc::Task<rpc::Result<void>> create_directory(std::string parent, std::string name,
                                                std::optional<std::uint32_t> mode) override;
  rpc::Task<rpc::Result<void>> delete_entries(std::vector<std::string> paths) override;
  rpc::Task<rpc::Result<void>> rename_entry(std::string old_path, std::string new_path) override;
  // Both writes go to a temporary name beside the file and MOVE over it (fs_webdav::store_webdav_file).
  rpc::Task<rpc::Result<void>> write_file(std::string path, rpc::Bytes data, std::optional<std::uint32_t> mode,
                                          rpc::ProgressCallback progress) override;
  rpc::Task<rpc::Result<void>> write_stream(std::string path, rpc::ByteStreamHandle source,
                                            rpc::ProgressCallback progress) override;
  void trigger_file_upload(std::string dest_folder, std::string file_name, std::string local_source) override;
  void stop_pending() override { steps_.stop_all(); }
  std::shared_ptr<void> hold_work() override { return steps_.hold(); }
  std::optional<std::string> connection_id() const override;
  std::optional<std::string> display_name() const override;
  std::string get_icon(const std::string& path) const override;

  // RangedRead: HEAD for the size, GET with Range for a slice.
  rpc::Task<rpc::Result<std::uint64_t>> file_size(std::string path) override;

  const remote::Account& account() const override { return account_; }
  rpc::Task<remote::AsideRename> rename_aside(std::string from, std::string to) override;

 private:
  // HEAD: the length (else the listed size), Last-Modified and ETag.
  remote::Restamp stamper(std::string path) override;
  rpc::Task<rpc::Result<rpc::Bytes>> read_unchecked(std::string path, rpc::ProgressCallback progress) override;
  rpc::Task<rpc::Result<rpc::ByteStreamHandle>> open_unchecked(std::string path) override;
  // Asked for the version stamped before where the server tags it (If-Match).
  rpc::Task<rpc::Result<rpc::Bytes>> read_range_unchecked(std::string path, std::uint64_t offset, std::uint64_t length,
                                                          rpc::FileStamp before) override;
  // The GET's length is the size; a reply without one asks HEAD as file_size does.
  bool sizes_in_transfer() const override { return true; }
  rpc::Task<rpc::Result<rpc::SizedStream>> open_sized_unchecked(std::string path, std::uint64_t limit,
                                                                rpc::Result<rpc::FileStamp> before) override;
  // A fresh request configuration for each operation; the task owns it, not the provider.
  zandrel_functions::fs_webdav::WebDAVConfig config() const {
    return {host_, user_, pass_, remote_path_, steps_.token(), limits_};
  }
  rpc::Task<rpc::Result<void>> store(std::string path, std::shared_ptr<remote::WriteFeed> feed,
                                     rpc::ProgressCallback progress);
  // Removes the temporaries that failed writes left; the failure of a server still silent.
  rpc::Task<rpc::Result<void>> remove_leftovers();

  std::string name_;
  std::string host_;
  std::optional<std::string> user_;
  std::optional<std::string> pass_;
  std::optional<std::string> remote_path_;
  zandrel_functions::fs_webdav::TimeLimits limits_;
  std::shared_ptr<zandrel_functions::fs_webdav::Leftovers> leftovers_;
  remote::Account account_;
  common::runtime::StepOwner steps_;  // last: a request still running when the provider goes is ended
};

// The registry's maker for "WEBDAV": an empty user name becomes none; the port is not used.
common::Result<rpc::FileSystemHandle> make_webdav_provider(const RemoteSettings& settings, const RemoteLimits& limits);

}  // namespace virtualfs::webdav_rpc
