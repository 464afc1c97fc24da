#pragma once
// The provider of one saved SFTP connection: a cached session for listing and changes, a connection of its
// own for each read, an optional tunnel through a jump host, and the ssh command of the side's terminal.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/runtime.hpp"
#include "fm-core/rpc.hpp"
#include "functions/sftp/fs_sftp.hpp"
#include "virtualfs/remote/account.hpp"
#include "virtualfs/remote/checked_read.hpp"
#include "virtualfs/remote/session_holders.hpp"
#include "virtualfs/remote/write_feed.hpp"
#include "virtualfs/remote_registry.hpp"
#include "virtualfs/sftp/tunnel.hpp"

namespace virtualfs::sftp_rpc {

// "%Y-%m-%d %H:%M:%S", else "%Y-%m-%d %H:%M", in local time (a repeated or skipped local time as
// platform::local_to_unix_resolved reads it); 0 when neither reads.
std::int64_t parse_date_str(const std::string& text);

// A listing's entries: folders, then files; a time is the server's own instant.
std::vector<fm_core::rpc::RemoteFileEntry> listing_entries(zandrel_functions::fs_sftp::Listing listed);

// Where a blocking step connects: the server, or the loopback end of the tunnel (built on demand).
struct SftpEndpoint {
  std::string host;
  std::uint16_t port = 22;
  bool use_tunnel = false;
  JumpSettings jump;
  TunnelSlotRef tunnel;
  zandrel_functions::fs_sftp::TimeLimits limits;

  // Blocking (pool threads only). The key is always checked under the server's own host and port.
  common::TextResult<zandrel_functions::fs_sftp::Target> resolve() const;
};

// The ssh client's argument vector for a terminal in `folder` (program first). Exposed for tests.
struct SshCommandInput {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::optional<std::string> key_path;
  bool use_tunnel = false;
  JumpSettings jump;
  std::optional<std::uint16_t> tunnel_port;  // the live tunnel's loopback port, when one is up
  std::string known_hosts;
  // Keys are recorded for the server / the jump host: ssh then refuses any other key, of any type.
  bool server_known = false;
  bool jump_known = false;
};
std::vector<std::string> ssh_command(const SshCommandInput& in, const std::string& folder);

// POSIX single quoting: 'it'\''s'.
std::string shell_quote(const std::string& text);

class LocalSftpRpc : public remote::CheckedReads, public fm_core::rpc::StreamedWrite, public remote::RemoteAccount {
 public:
  explicit LocalSftpRpc(const RemoteSettings& connection, zandrel_functions::fs_sftp::TimeLimits limits = {});

  using Task = common::Task<>;
  template <class T>
  using Op = common::Task<fm_core::rpc::Result<T>>;

  Op<std::vector<fm_core::rpc::RemoteFileEntry>> list_dir(std::string path) override;
  Op<void> create_directory(std::string parent, std::string name, std::optional<std::uint32_t> mode) override;
  Op<void> delete_entries(std::vector<std::string> paths) override;
  Op<void> rename_entry(std::string from, std::string to) override;
  Op<std::uint32_t> get_permissions(std::string path) override;
  Op<void> set_permissions(std::string path, std::uint32_t mode) override;
  // Both writes replace a file only once the server confirmed the whole new one (fs_sftp::store_sftp_file).
  Op<void> write_file(std::string path, fm_core::rpc::Bytes data, std::optional<std::uint32_t> mode,
                      fm_core::rpc::ProgressCallback progress) override;
  Op<void> write_stream(std::string path, fm_core::rpc::ByteStreamHandle source,
                        fm_core::rpc::ProgressCallback progress) override;
  void trigger_file_upload(std::string dest_folder, std::string file_name, std::string local_source) override;
  void stop_pending() override { steps_.stop_all(); }
  std::shared_ptr<void> hold_work() override { return holders_.hold(steps_.hold()); }
  // Its sessions close (the SSH disconnect) once no transfer holds them; a tunnel takes no new caller.
  void left_panel() override;
  std::optional<std::string> connection_id() const override;
  std::optional<std::string> display_name() const override;
  std::string get_icon(const std::string& path) const override;
  std::optional<std::vector<std::string>> get_ssh_connection_command(const std::string& folder) const override;

  Op<std::uint64_t> file_size(std::string path) override;

  SftpEndpoint endpoint() const;
  // A new session through `endpoint()`: a tunnel's port is asked for once per connection.
  zandrel_functions::fs_sftp::Connector connector() const;
  const zandrel_functions::fs_sftp::SessionSlotRef& session_slot() const { return session_; }
  const TunnelSlotRef& tunnel_slot() const { return tunnel_; }
  // The server behind the tunnel, when there is one: the same account either way.
  const remote::Account& account() const override { return account_; }
  common::Task<remote::AsideRename> rename_aside(std::string from, std::string to) override;

 private:
  zandrel_functions::fs_sftp::Credentials credentials() const;
  // stat on the cached session: size and modification time.
  remote::Restamp stamper(std::string path) override;
  std::optional<std::string> download_writer_panic_text() const override;
  Op<fm_core::rpc::Bytes> read_unchecked(std::string path, fm_core::rpc::ProgressCallback progress) override;
  Op<fm_core::rpc::ByteStreamHandle> open_unchecked(std::string path) override;
  Op<fm_core::rpc::Bytes> read_range_unchecked(std::string path, std::uint64_t offset, std::uint64_t length,
                                               fm_core::rpc::FileStamp) override;
  Op<void> store(std::string path, std::shared_ptr<remote::WriteFeed> feed, std::optional<std::uint32_t> mode,
                 fm_core::rpc::ProgressCallback progress);

  std::string name_;
  std::string host_;
  std::uint16_t port_;
  std::string user_;
  std::string auth_type_;
  std::optional<std::string> pass_;
  std::optional<std::string> key_path_;
  std::optional<std::string> passphrase_;
  bool use_tunnel_;
  JumpSettings jump_;
  zandrel_functions::fs_sftp::TimeLimits limits_;
  zandrel_functions::fs_sftp::SessionSlotRef session_;
  TunnelSlotRef tunnel_;
  remote::Account account_;
  remote::SessionHolders<zandrel_functions::fs_sftp::SftpSession> holders_;
  common::runtime::StepOwner steps_;  // last: an exchange still running when the provider goes is ended
};

common::Result<fm_core::rpc::FileSystemHandle> make_sftp_provider(const RemoteSettings& settings,
                                                                  const RemoteLimits& limits);

}  // namespace virtualfs::sftp_rpc
