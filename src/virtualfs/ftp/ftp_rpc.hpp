#pragma once
// The provider of a saved FTP connection: one cached control connection for listing, changes and ranges,
// and a few idle ones that whole-file reads take in turn. Every FTP exchange runs as one step on the blocking pool.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/runtime.hpp"
#include "fm-core/rpc.hpp"
#include "functions/ftp/ftp_ops.hpp"
#include "virtualfs/remote/account.hpp"
#include "virtualfs/remote/checked_read.hpp"
#include "virtualfs/remote/session_holders.hpp"
#include "virtualfs/remote/write_feed.hpp"
#include "virtualfs/remote_registry.hpp"

namespace virtualfs::ftp_rpc {

namespace rpc = fm_core::rpc;
namespace ftp = zandrel_functions::fs_ftp;

// Listing dates as local time: "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", a Unix date with a time (this
// year, or the year before when that would put it more than a day ahead of now), a Unix date with a
// year; 0 when none matches. A local time that clocks repeat or skip is read as
// platform::local_to_unix_resolved reads it.
std::int64_t parse_date_str(std::string_view text);
std::int64_t parse_date_str(std::string_view text, std::int64_t now);

// A listing's entries (folders, then files) with their dates read against `now`.
std::vector<rpc::RemoteFileEntry> listing_entries(ftp::FtpListing listed, std::int64_t now);

// The folder path of create_directory: parent and name joined with "/".
std::string join_child(const std::string& parent, const std::string& name);

class LocalFtpRpc : public remote::CheckedReads, public rpc::StreamedWrite, public remote::RemoteAccount {
 public:
  LocalFtpRpc(std::string name, std::string host, std::uint16_t port, std::string user, std::string pass,
              ftp::TimeLimits limits = {});

  rpc::Task<rpc::Result<std::vector<rpc::RemoteFileEntry>>> list_dir(std::string path) override;
  rpc::Task<rpc::Result<void>> create_directory(std::string parent, std::string name,
                                                std::optional<std::uint32_t> mode) override;
  rpc::Task<rpc::Result<void>> delete_entries(std::vector<std::string> paths) override;
  rpc::Task<rpc::Result<void>> rename_entry(std::string old_path, std::string new_path) override;
  // Both writes replace a file only once the server confirmed the whole new one (ftp::store_ftp_file).
  rpc::Task<rpc::Result<void>> write_file(std::string path, rpc::Bytes data, std::optional<std::uint32_t> mode,
                                          rpc::ProgressCallback progress) override;
  rpc::Task<rpc::Result<void>> write_stream(std::string path, rpc::ByteStreamHandle source,
                                            rpc::ProgressCallback progress) override;
  void trigger_file_upload(std::string dest_folder, std::string file_name, std::string local_source) override;
  void stop_pending() override { steps_.stop_all(); }
  std::shared_ptr<void> hold_work() override { return holders_.hold(steps_.hold()); }
  // Its sessions close (QUIT) once no transfer holds them.
  void left_panel() override { holders_.left_panel(); }
  std::optional<std::string> connection_id() const override;
  std::optional<std::string> display_name() const override;
  std::string get_icon(const std::string& path) const override;

  // RangedRead: SIZE, and REST + RETR + ABOR, on the cached connection.
  rpc::Task<rpc::Result<std::uint64_t>> file_size(std::string path) override;

  const ftp::SessionSlot& session() const { return session_; }
  const remote::Account& account() const override { return account_; }
  rpc::Task<remote::AsideRename> rename_aside(std::string from, std::string to) override;

 private:
  ftp::FtpSettings settings() const { return {host_, port_, user_, pass_, limits_}; }
  // SIZE and MDTM on the cached connection (time 0 where the server has no MDTM).
  remote::Restamp stamper(std::string path) override;
  std::optional<std::string> download_writer_panic_text() const override;
  rpc::Task<rpc::Result<rpc::Bytes>> read_unchecked(std::string path, rpc::ProgressCallback progress) override;
  rpc::Task<rpc::Result<rpc::ByteStreamHandle>> open_unchecked(std::string path) override;
  rpc::Task<rpc::Result<rpc::Bytes>> read_range_unchecked(std::string path, std::uint64_t offset, std::uint64_t length,
                                                          rpc::FileStamp) override;
  // SIZE on the download's own connection, then RETR on it.
  bool sizes_in_transfer() const override { return true; }
  rpc::Task<rpc::Result<rpc::SizedStream>> open_sized_unchecked(std::string path, std::uint64_t limit,
                                                                rpc::Result<rpc::FileStamp> before) override;
  rpc::Task<rpc::Result<void>> store(std::string path, std::shared_ptr<remote::WriteFeed> feed,
                                     rpc::ProgressCallback progress);

  std::string name_;
  std::string host_;
  std::string user_;
  std::string pass_;
  ftp::SessionSlot session_;
  std::uint16_t port_;
  ftp::TimeLimits limits_;
  remote::Account account_;
  remote::SessionHolders<ftp::FtpSession> holders_;
  common::runtime::StepOwner steps_;  // last: an exchange still running when the provider goes is ended
};

// The registry's maker for "FTP".
common::Result<rpc::FileSystemHandle> make_ftp_provider(const RemoteSettings& settings, const RemoteLimits& limits);

}  // namespace virtualfs::ftp_rpc
