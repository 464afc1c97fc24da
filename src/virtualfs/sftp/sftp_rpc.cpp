/*
 * Serves the file manager's SFTP calls. Each call first refuses paths with dot segments, then
 * wraps its work in a blocking step that remote::run_step runs under the provider's step limits.
 * Every step shares the session slot session_ and a connector that resolves the target before
 * connecting. The target is either the host itself or a loopback end of a jump-host tunnel kept in
 * tunnel_. Whole reads and streams feed the chunk-channel helpers from a download pump, writes go
 * through store_on_cached_session, and uploads open their own connection. The same settings also
 * build an ssh command line for a terminal.
 */
#include "virtualfs/sftp/sftp_rpc.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <unordered_map>

#include "common/blocking.hpp"
#include "common/channel.hpp"
#include "common/runtime.hpp"
#include "platform/time.hpp"
#include "virtualfs/remote/cached_store.hpp"
#include "virtualfs/remote/names.hpp"
#include "virtualfs/remote/step.hpp"
#include "virtualfs/remote_chunks.hpp"
#include "virtualfs/transfers.hpp"

namespace virtualfs::sftp_rpc {

namespace fs_sftp = zandrel_functions::fs_sftp;
namespace rpc = fm_core::rpc;
using common::AppError;

// Fallback for entries that lack the server's instant: the listed local text is turned into an
// instant by the platform helper.
std::int64_t parse_date_str(const std::string& text) { return platform::parse_listed_local(text); }

std::vector<rpc::RemoteFileEntry> listing_entries(fs_sftp::Listing listed) {
  // The server's own instant, not its local text read back: that costs a zone lookup per entry and
  // cannot tell the two instants of a repeated hour apart.
  const auto when = [](const std::string& text, const std::optional<std::int64_t>& mtime) -> std::int64_t {
    // Empty text gives 0 even when an mtime is present.
    if (text.empty()) return 0;
    return mtime ? *mtime : parse_date_str(text);
  };
  std::vector<rpc::RemoteFileEntry> out;
  out.reserve(listed.dirs.size() + listed.files.size());
  // Directories come before files and always get size 0. Names are moved out because the listing
  // is owned by value here.
  for (auto& d : listed.dirs) out.push_back({std::move(d.name), true, 0, when(d.modified, d.mtime), d.permissions});
  for (auto& f : listed.files)
    out.push_back({std::move(f.name), false, f.size, when(f.modified, f.mtime), f.permissions});
  return out;
}

// ------------------------------------------------------------------ endpoint

common::TextResult<fs_sftp::Target> SftpEndpoint::resolve() const {
  // The key name is always the real host and port, even through a tunnel, so host-key checks never
  // use the loopback address.
  const fs_sftp::HostKeyName key{host, port};
  if (!use_tunnel) return fs_sftp::Target{host, port, key, {}, {}};
  {
    // Declared before the lock so that it is destroyed after the lock_guard: an old tunnel is torn
    // down only once the mutex is free.
    std::unique_ptr<TunnelSession> dropped;
    std::lock_guard lock(tunnel->mutex);
    // A live tunnel is reused when it hands out a target. Otherwise the slot's tunnel, if any, is
    // moved out and a new tunnel is opened.
    if (tunnel->tunnel)
      if (auto local = tunnel->tunnel->hand_out_target(key)) return std::move(*local);
    dropped = std::move(tunnel->tunnel);
  }
  // Runs with the mutex released, and gets the slot itself along with the jump settings.
  return open_tunnel(tunnel, jump, host, port, key, limits);
}

// ------------------------------------------------------------------ terminal command

std::string shell_quote(const std::string& text) {
  // Single-quotes the whole text. Each embedded quote closes the quoting, adds an escaped quote
  // and reopens it, so it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

namespace {

// ssh expands "%" tokens in these values: a literal "%" is written twice.
std::string percent_safe(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    // A "%" is doubled: "50%" becomes "50%%".
    if (c == '%') out += '%';
  }
  return out;
}

std::string config_quote(const std::string& text) { return "\"" + percent_safe(text) + "\""; }

std::string key_alias(const std::string& host, std::uint16_t port) {
  // Matches the known_hosts naming: port 22 gives the plain host, and port 2222 gives
  // "[host]:2222".
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

// A value starting with "-" could be read by ssh as an option rather than a name.
bool dash_first(const std::optional<std::string>& s) { return s && !s->empty() && s->front() == '-'; }

}  // namespace

std::vector<std::string> ssh_command(const SshCommandInput& in, const std::string& folder) {
  // The jump host counts only when the tunnel is on and both its host and user are set.
  const bool jump_named = in.use_tunnel && in.jump.host && in.jump.user;
  // Instead of ssh, a sh command is returned that prints the message and exits 1. The second "sh"
  // becomes $0 and the message becomes $1, so the message is never parsed as shell code.
  if (dash_first(in.user) || dash_first(in.host) ||
      (jump_named && (dash_first(in.jump.user) || dash_first(in.jump.host))))
    return {"sh", "-c", "printf '%s\\r\\n' \"$1\"; exit 1", "sh",
            "ssh was not started: a user or host name begins with \"-\""};
  // An empty folder means the root.
  const std::string dir = folder.empty() ? "/" : folder;
  // On the server: change to the quoted folder, then replace that shell with the user's login
  // shell.
  const std::string remote = "cd " + shell_quote(dir) + " && exec \"$SHELL\" -l";
  const std::string known = "UserKnownHostsFile=" + config_quote(in.known_hosts);

  std::vector<std::string> v{"ssh"};
  std::string target = in.host;
  // While a tunnel is live, ssh connects to its loopback port, and HostKeyAlias makes the key
  // lookup use the real host and port.
  if (in.tunnel_port) {
    // The tunnel's loopback port changes; the server's key is looked up under its real name.
    v.insert(v.end(), {"-p", std::to_string(*in.tunnel_port), "-o",
                       "HostKeyAlias=" + percent_safe(key_alias(in.host, in.port))});
    target = "127.0.0.1";
  } else {
    v.insert(v.end(), {"-p", std::to_string(in.port)});
  }
  // A host whose key is already recorded must match it exactly. Only an unknown host may have its
  // key added.
  const auto checking = [](bool recorded) {
    return recorded ? "StrictHostKeyChecking=yes" : "StrictHostKeyChecking=accept-new";
  };
  v.insert(v.end(), {"-o", checking(in.server_known), "-o", known});
  // The key path is expanded the way the SFTP code expands it, then percent-doubled because ssh
  // expands "%" tokens in -i.
  if (in.key_path) v.insert(v.end(), {"-i", percent_safe(zandrel_functions::fs_sftp::expand_key_path(*in.key_path))});
  // A ProxyCommand is added only when no tunnel port was found; with a live tunnel the traffic
  // already goes through it.
  if (!in.tunnel_port && jump_named) {
    // ProxyCommand is run by a shell after ssh's own "%" expansion, so each value is shell-quoted
    // and then percent-doubled. Only "%h:%p" stays single, for ssh to fill in the target host and
    // port.
    std::string proxy = "ssh -p " + std::to_string(in.jump.port.value_or(22)) + " -o " + checking(in.jump_known) +
                        " -o " + percent_safe(shell_quote(known));
    // The jump key is passed only when the jump auth type is exactly "key" and a key path is set.
    if (in.jump.auth_type == std::optional<std::string>("key") && in.jump.key_path)
      proxy += " -i " + percent_safe(shell_quote(*in.jump.key_path));
    proxy +=
        " -W %h:%p -l " + percent_safe(shell_quote(*in.jump.user)) + " -- " + percent_safe(shell_quote(*in.jump.host));
    v.insert(v.end(), {"-o", "ProxyCommand=" + proxy});
  }
  // The user goes through -l and "--" ends the options, so the target cannot be read as a flag; -t
  // asks for a terminal for the login shell.
  v.insert(v.end(), {"-l", in.user, "-t", "--", target, remote});
  return v;
}

// ------------------------------------------------------------------ provider

LocalSftpRpc::LocalSftpRpc(const RemoteSettings& c, fs_sftp::TimeLimits limits)
    : name_(c.name),
      host_(c.host),
      port_(c.port),
      user_(c.user),
      auth_type_(c.auth_type.value_or("password")),
      pass_(c.pass),
      key_path_(c.key_path),
      passphrase_(c.passphrase),
      use_tunnel_(c.use_tunnel.value_or(false)),
      jump_{c.tunnel_host, c.tunnel_port,     c.tunnel_user,      c.tunnel_auth_type,
            c.tunnel_pass, c.tunnel_key_path, c.tunnel_passphrase},
      limits_(limits),
      session_(std::make_shared<fs_sftp::SessionSlot>()),
      tunnel_(std::make_shared<TunnelSlot>()),
      account_(remote::sftp_account(host_, port_, user_)),
      holders_(session_) {
  // Loads the leftovers recorded for this account, keyed by user, host and port, into the shared
  // slot.
  session_->leftovers = zandrel_functions::remote::leftovers_of(remote::account_key(account_));
}

SftpEndpoint LocalSftpRpc::endpoint() const { return {host_, port_, use_tunnel_, jump_, tunnel_, limits_}; }

fs_sftp::Connector LocalSftpRpc::connector() const {
  // The lambda holds its own copies of the endpoint and credentials. Every call resolves the
  // target afresh, reusing a live tunnel when there is one, and then connects.
  return [ep = endpoint(), c = credentials()]() -> fs_sftp::TextResult<fs_sftp::SftpSession> {
    auto to = ep.resolve();
    if (!to) return common::err(std::move(to).error());
    return fs_sftp::connect_sftp(*to, c, ep.limits);
  };
}

fs_sftp::Credentials LocalSftpRpc::credentials() const { return {user_, pass_, key_path_, passphrase_}; }

LocalSftpRpc::Op<std::vector<rpc::RemoteFileEntry>> LocalSftpRpc::list_dir(std::string path) {
  // Checked before the panel hold is taken, so a refused path changes nothing.
  if (auto refused = remote::refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  holders_.in_panel();
  // Entries are made on the pool too: the main thread does nothing per entry.
  using Entries = std::vector<rpc::RemoteFileEntry>;
  // Captures the slot's shared pointer and the connector by value, so the step owns what it needs
  // on its pool thread.
  auto step = [connect = connector(), slot = session_, path]() -> fs_sftp::TextResult<Entries> {
    auto listed = fs_sftp::list_sftp_directory_cached(slot, connect, path);
    if (!listed) return common::err(std::move(listed).error());
    return listing_entries(std::move(*listed));
  };
  auto limits = steps_.limits();
  auto entries = co_await remote::run_step<Entries>(std::move(step), std::move(limits));
  co_return entries;
}

LocalSftpRpc::Op<void> LocalSftpRpc::create_directory(std::string parent, std::string name,
                                                      std::optional<std::uint32_t> mode) {
  if (auto refused = remote::refuse_dot_segments(parent + "/" + name)) co_return common::fail(std::move(*refused));
  // "/" alone separates: a "\" is part of a name.
  std::string path;
  // An absolute name replaces the parent. Parents "/a/" and "/a" both give "/a/b" for "b", and an
  // empty parent gives "b".
  if (name.starts_with('/'))
    path = name;
  else if (parent.empty() || parent.ends_with('/'))
    path = parent + name;
  else
    path = parent + "/" + name;
  auto step = [connect = connector(), slot = session_, path, mode]() -> TextResult<> {
    auto made = fs_sftp::create_sftp_directory_cached(slot, connect, path);
    // The mode is set only after a successful create and only while the slot holds a session,
    // under the slot lock. Its result is discarded, so the call reports only the create.
    if (made && mode) {
      zandrel_functions::remote::SlotLock lock(*slot);
      if (slot->session) (void)slot->session->set_permissions(path, *mode);
    }
    return made;
  };
  auto limits = steps_.limits();
  auto done = co_await remote::run_step<void>(std::move(step), std::move(limits));
  co_return done;
}

LocalSftpRpc::Op<void> LocalSftpRpc::delete_entries(std::vector<std::string> paths) {
  // Every path is checked before anything is deleted. The first refused path is named in the
  // error.
  for (const auto& p : paths)
    if (auto refused = remote::refuse_dot_segments(p)) co_return common::fail(std::move(*refused).at_path(p));
  // The step writes into this the path where deletion stopped. It is read after the step so the
  // error can name that path.
  auto failed = std::make_shared<std::string>();
  auto step = [connect = connector(), slot = session_, paths = std::move(paths), failed]() -> TextResult<> {
    return fs_sftp::delete_sftp_entries_cached(slot, connect, paths, failed.get());
  };
  auto limits = steps_.limits();
  auto done = co_await remote::run_step<void>(std::move(step), std::move(limits));
  if (!done) co_return common::fail(std::move(done).error().at_path(*failed));
  co_return done;
}

LocalSftpRpc::Op<void> LocalSftpRpc::rename_entry(std::string from, std::string to_path) {
  if (auto refused = remote::refuse_dot_segments(from + "/" + to_path)) co_return common::fail(std::move(*refused));
  auto step = [connect = connector(), slot = session_, from, to_path]() -> TextResult<> {
    return fs_sftp::rename_sftp_entry_cached(slot, connect, from, to_path);
  };
  auto limits = steps_.limits();
  auto done = co_await remote::run_step<void>(std::move(step), std::move(limits));
  co_return done;
}

common::Task<remote::AsideRename> LocalSftpRpc::rename_aside(std::string from, std::string to) {
  if (auto refused = remote::refuse_dot_segments(from + "/" + to))
    co_return remote::AsideRename{common::fail(std::move(*refused))};
  // Set by the rename step and handed back with the result, so the caller learns whether the cut
  // flag was raised.
  auto cut = std::make_shared<bool>(false);
  auto step = [connect = connector(), slot = session_, from = std::move(from), to = std::move(to),
               cut]() -> TextResult<> { return fs_sftp::rename_sftp_entry_cached(slot, connect, from, to, cut.get()); };
  auto limits = steps_.limits();
  auto renamed = co_await remote::run_step<void>(std::move(step), std::move(limits));
  co_return remote::AsideRename{std::move(renamed), *cut};
}

LocalSftpRpc::Op<std::uint32_t> LocalSftpRpc::get_permissions(std::string path) {
  if (auto refused = remote::refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  auto step = [connect = connector(), slot = session_, path]() -> fs_sftp::TextResult<std::uint32_t> {
    auto st = fs_sftp::stat_sftp_cached(slot, connect, path);
    if (!st) return common::err(std::move(st).error());
    // A server that sends no permissions gives 0644.
    return st->permissions.value_or(0644);
  };
  auto limits = steps_.limits();
  co_return co_await remote::run_step<std::uint32_t>(std::move(step), std::move(limits));
}

LocalSftpRpc::Op<void> LocalSftpRpc::set_permissions(std::string path, std::uint32_t mode) {
  if (auto refused = remote::refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  auto step = [connect = connector(), slot = session_, path, mode]() -> TextResult<> {
    return fs_sftp::set_sftp_permissions_cached(slot, connect, path, mode);
  };
  auto limits = steps_.limits();
  auto done = co_await remote::run_step<void>(std::move(step), std::move(limits));
  co_return done;
}

namespace {

// Queues the job on the shared blocking pool and returns at once; the pump and the parallel reads
// start this way.
void on_pool(std::function<void()> job) { common::runtime::BlockingPool::instance().submit(std::move(job)); }

// The download pump runs as a second pool job and feeds the chunk channel, on one of the provider's
// readers' sessions.
fs_sftp::TextResult<std::uint64_t> start_download(const fs_sftp::SessionSlotRef& readers,
                                                  const fs_sftp::Connector& connect, bool through_jump,
                                                  const std::string& path, ChunkSender tx) {
  // The sender is held in a shared_ptr because std::function needs a copyable callable: every copy
  // of the sink then feeds one channel.
  auto shared = std::make_shared<ChunkSender>(std::move(tx));
  fs_sftp::SftpSession::Sink sink = [shared](fs_sftp::SftpSession::Message m) {
    // Failure maps to a failed chunk and empty data to the end marker, anything else to data. A
    // false return means the collector is gone, which tells the pump to stop.
    if (m.failure) return send_chunk_blocking(*shared, FileChunk::failed(std::move(*m.failure)));
    if (m.data.empty()) return send_chunk_blocking(*shared, FileChunk::end());
    return send_chunk_blocking(*shared, FileChunk::bytes(std::move(m.data)));
  };
  // Through a jump host every stream shares the one connection to it: more streams only slow it down.
  const auto parallel = through_jump ? fs_sftp::ParallelReads{.streams = 0} : fs_sftp::ParallelReads{};
  return fs_sftp::start_sftp_download_ext(readers, connect, path, std::move(sink), on_pool, parallel);
}

}  // namespace

LocalSftpRpc::Op<rpc::Bytes> LocalSftpRpc::read_unchecked(std::string path, rpc::ProgressCallback progress) {
  // Each call of start builds a fresh pump for the captured path on the shared slot.
  BlockingDownloader start = [slot = session_, connect = connector(), jump = use_tunnel_, path = std::move(path)](
                                 ChunkSender tx) { return start_download(slot, connect, jump, path, std::move(tx)); };
  return read_file_pooled(std::move(start), std::move(progress));
}

std::optional<std::string> LocalSftpRpc::download_writer_panic_text() const {
  // Always gives the transfers module's writer-panic text.
  return std::string(transfers::kWriterPanicked);
}

void LocalSftpRpc::trigger_file_upload(std::string dest_folder, std::string file_name, std::string local_source) {
  // The upload resolves and connects on its own instead of using the cached slot. It shares only
  // the account's leftovers, passed as a raw pointer.
  std::function<TextResult<>()> work =
      [ep = endpoint(), c = credentials(), remote = transfers::upload_target(dest_folder, file_name),
       source = std::move(local_source), leftovers = session_->leftovers]() -> TextResult<> {
    auto to = ep.resolve();
    if (!to) return common::err(std::move(to).error());
    return fs_sftp::upload_sftp_file(*to, c, remote, source, ep.limits, leftovers.get());
  };
  transfers::start_upload(transfers::on_blocking_pool(std::move(work)));
}

LocalSftpRpc::Op<rpc::ByteStreamHandle> LocalSftpRpc::open_unchecked(std::string path) {
  BlockingDownloader start = [slot = session_, connect = connector(), jump = use_tunnel_, path](ChunkSender tx) {
    return start_download(slot, connect, jump, path, std::move(tx));
  };
  // Through a tunnel only the in-order stream is offered; a direct connection also lets the bytes
  // be written at their offsets.
  if (use_tunnel_) {
    auto opening = open_pooled_stream(std::move(start));
    co_return co_await std::move(opening);
  }
  // Into a local file the bytes go at their offsets, several long runs at once: no order to keep.
  OffsetsDownloader at_offsets = [slot = session_, connect = connector(),
                                  path](const rpc::ByteStream::OffsetWriter& write) -> TextResult<std::uint64_t> {
    return fs_sftp::write_sftp_at_offsets(slot, connect, path, write, on_pool);
  };
  co_return pooled_stream_or_offsets(std::move(start), std::move(at_offsets));
}

LocalSftpRpc::Op<void> LocalSftpRpc::write_file(std::string path, rpc::Bytes data, std::optional<std::uint32_t> mode,
                                                rpc::ProgressCallback progress) {
  return store(std::move(path), remote::WriteFeed::of_bytes(std::move(data)), mode, std::move(progress));
}

LocalSftpRpc::Op<void> LocalSftpRpc::write_stream(std::string path, rpc::ByteStreamHandle source,
                                                  rpc::ProgressCallback progress) {
  return store(std::move(path), remote::WriteFeed::of_stream(std::move(source)), std::nullopt, std::move(progress));
}

LocalSftpRpc::Op<void> LocalSftpRpc::store(std::string path, std::shared_ptr<remote::WriteFeed> feed,
                                           std::optional<std::uint32_t> mode, rpc::ProgressCallback progress) {
  if (auto refused = remote::refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  // Called with a session from the cached slot, the pieces to write and the leftovers state, which
  // it updates in place.
  remote::StoreOn<fs_sftp::SftpSession> store = [path, mode](fs_sftp::SftpSession& s, const auto& pieces, auto& left) {
    return fs_sftp::store_sftp_file(s, path, pieces, mode, left);
  };
  auto connect = connector();
  auto limits = steps_.limits();
  auto writing = remote::store_on_cached_session<fs_sftp::SftpSession>(
      session_, std::move(connect), std::move(feed), std::move(store), std::move(limits), std::move(progress));
  co_return co_await std::move(writing);
}

LocalSftpRpc::Op<std::uint64_t> LocalSftpRpc::file_size(std::string path) {
  if (auto refused = remote::refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  auto step = [connect = connector(), slot = session_, path]() -> fs_sftp::TextResult<std::uint64_t> {
    auto st = fs_sftp::stat_sftp_cached(slot, connect, path);
    // Errors get an "SFTP Stat: " prefix.
    if (!st) return common::err("SFTP Stat: " + st.error());
    // A missing size reads as 0.
    return st->size.value_or(0);
  };
  auto limits = steps_.limits();
  co_return co_await remote::run_step<std::uint64_t>(std::move(step), std::move(limits));
}

remote::Restamp LocalSftpRpc::stamper(std::string path) {
  // Returns a callable; each call runs a fresh stat step with the limits taken when the stamper
  // was made.
  return [connect = connector(), slot = session_, path = std::move(path), limits = steps_.limits()] {
    std::function<TextResult<rpc::FileStamp>()> step = [connect, slot, path]() -> TextResult<rpc::FileStamp> {
      auto st = fs_sftp::stat_sftp_cached(slot, connect, path);
      if (!st) return common::err("SFTP Stat: " + st.error());
      // Seconds are scaled to nanoseconds: 5 becomes 5'000'000'000. A missing time gives 0.
      return rpc::FileStamp{st->size.value_or(0), st->modified.value_or(0) * 1'000'000'000};
    };
    return remote::run_step<rpc::FileStamp>(std::move(step), limits);
  };
}

// The file stamp argument is ignored here.
LocalSftpRpc::Op<rpc::Bytes> LocalSftpRpc::read_range_unchecked(std::string path, std::uint64_t offset,
                                                                std::uint64_t length, rpc::FileStamp) {
  // On the cached session: a viewer pages a large file one range at a time.
  auto step = [connect = connector(), slot = session_, path, offset, length]() -> fs_sftp::TextResult<std::string> {
    return fs_sftp::read_sftp_range_cached(slot, connect, path, offset, length);
  };
  auto limits = steps_.limits();
  co_return co_await remote::run_step<std::string>(std::move(step), std::move(limits));
}

void LocalSftpRpc::left_panel() {
  // The tunnel takes no new caller and ends with its last connection; the sessions go once no transfer
  // holds the provider (a copy under way finishes first).
  if (use_tunnel_) retire_tunnel(tunnel_);
  holders_.left_panel();
}

std::optional<std::string> LocalSftpRpc::connection_id() const {
  return "sftp://" + user_ + "@" + host_ + ":" + std::to_string(port_);
}

// Falls back to the host when the saved name is empty.
std::optional<std::string> LocalSftpRpc::display_name() const { return name_.empty() ? host_ : name_; }

std::string LocalSftpRpc::get_icon(const std::string& path) const {
  std::string p = path;
  // Backslashes are folded to "/", so a lone "\" counts as the root. The root gets the server icon
  // and every other path the folder icon.
  for (auto& ch : p)
    if (ch == '\\') ch = '/';
  return (p.empty() || p == "/") ? "/com/zandrel/gtk/ftp.svg" : "/com/zandrel/gtk/folder.svg";
}

std::optional<std::vector<std::string>> LocalSftpRpc::get_ssh_connection_command(const std::string& folder) const {
  // tunnel_port starts empty and is filled below only when a tunnel is live.
  SshCommandInput in{host_, port_, user_, key_path_, use_tunnel_, jump_, std::nullopt, fs_sftp::known_hosts_path()};
  // OpenSSH's accept-new records a key of a new type beside the known one: once a key is known, only it.
  in.server_known = fs_sftp::host_key_recorded({host_, port_});
  if (use_tunnel_) {
    if (jump_.host) in.jump_known = fs_sftp::host_key_recorded({*jump_.host, jump_.port.value_or(22)});
    std::lock_guard lock(tunnel_->mutex);
    // Read under the slot mutex, so a tunnel being swapped in resolve cannot be seen half-way.
    if (tunnel_->tunnel) in.tunnel_port = tunnel_->tunnel->hand_out_port();
  }
  return ssh_command(in, folder);
}

common::Result<rpc::FileSystemHandle> make_sftp_provider(const RemoteSettings& settings, const RemoteLimits& limits) {
  // Only the SFTP part of the limits reaches this provider.
  return rpc::FileSystemHandle(std::make_shared<LocalSftpRpc>(settings, limits.sftp));
}

}  // namespace virtualfs::sftp_rpc
