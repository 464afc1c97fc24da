#pragma once
// The operations on top of FtpSession: the cached session slot of a provider with its single retry,
// the recursive delete, the chunked download, and the upload. All block: pool threads only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "functions/ftp/ftp_session.hpp"
#include "functions/remote/cached_session.hpp"
#include "functions/remote/store.hpp"

namespace zandrel_functions::fs_ftp {

struct FtpSettings {
  std::string host;
  std::uint16_t port = 21;
  std::string user;
  std::string password;
  TimeLimits limits;
};

// The provider's one cached control connection (see functions/remote/cached_session.hpp).
using SessionSlotState = remote::SessionSlot<FtpSession>;
using SessionSlot = remote::SlotRef<FtpSession>;

// A new logged-in session for every connection the cached operations make.
remote::Connector<FtpSession> connector(const FtpSettings& s);

// Runs `op` on the cached session by the rules of remote::with_cached_session.
template <class T>
TextResult<T> with_cached_session(const SessionSlot& slot, const FtpSettings& s,
                                  const std::function<TextResult<T>(FtpSession&)>& op) {
  return remote::with_cached_session<T>(slot, connector(s), op);
}

TextResult<FtpListing> list_ftp_directory_cached(const SessionSlot& slot, const FtpSettings& s,
                                                 const std::string& path);
TextResult<void> create_ftp_directory_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& path);
// Never onto a file the server finds under `to` while its folder lists it under another name, and a rename the
// server did under another name is taken back (a server that rewrites names would replace that file).
TextResult<void> rename_ftp_entry_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& from,
                                         const std::string& to);
// A move's source stepping aside to a hidden name of ours (common::path::hidden_beside). After a failure,
// `may_have_renamed` says whether the connection was lost once RNFR/RNTO went.
TextResult<void> rename_ftp_aside_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& from,
                                         const std::string& to, bool& may_have_renamed);
// Each path in order, each as a cached operation of its own; the first failure ends the run and, when
// asked, names its path in `failed_path`.
TextResult<void> delete_ftp_entries_cached(const SessionSlot& slot, const FtpSettings& s,
                                           const std::vector<std::string>& paths, std::string* failed_path = nullptr);
TextResult<void> delete_ftp_entry_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& path);

// `path` with each name the panel shows in its lossy form (U+FFFD for bytes that are not UTF-8) put back
// as the server names that entry, found by listing its folder on this session (common::lossy::restore_path).
// The last name is left as typed unless `last_too` (a new name is never an existing entry's).
TextResult<std::string> restore_lossy_path(FtpSession& session, const std::string& path, bool last_too);

// A file, or a folder tree (files before subfolders, the folder itself last) through remote::delete_tree
// (functions/remote/tree_walk.hpp), which bounds the walk.
TextResult<void> delete_ftp_recursive(FtpSession& session, const std::string& path);

// Whether the server lists `path` under its exact name (a server may store another and still answer that it
// stored it): shown alone (FtpSession::listed_alone) where it can be, else as its folder's listing shows it.
TextResult<remote::NameSeen> name_seen(FtpSession& session, const std::string& path, bool folder);

// Writes `path` from `source`. A file already there is replaced only once the server confirmed the whole
// new one: it is written under a temporary name beside it (common::path::hidden_beside), then RNFR/RNTO
// over it; a server that refuses to rename over a file gets the old one renamed aside first, then
// removed once the new one is in place (back under its name when that fails). A new file is written
// under a temporary name too and renamed once whole, and its size read back. A failure removes what the write
// stored; a name that cannot be cleaned then (the connection failed) is added to the account's `leftovers`.
TextResult<void> store_ftp_file(FtpSession& session, const std::string& path, const remote::PieceSource& source,
                                remote::Leftovers& leftovers);

// Where a download's pump sends the file: data (false once the reader is gone), then end or failure.
struct DownloadSink {
  std::function<bool(std::string)> data;
  std::function<void()> end;
  std::function<void(std::string)> fail;
};

inline constexpr const char* kRetrFailed = "Failed to start ftp RETR stream";
inline constexpr std::size_t kDownloadChunk = 16384;
inline constexpr std::size_t kPumpReadSize = 256 * 1024;

// Takes a reader's session (remote::take_reader: an idle one of the provider's, else a new login), asks
// SIZE (0 when refused) and starts the pump on the blocking pool; the session goes back to the readers once
// the file came whole. A connect failure is returned with nothing sent to the sink.
TextResult<std::uint64_t> start_ftp_download(const SessionSlot& slot, const FtpSettings& s, const std::string& path,
                                             DownloadSink sink);
// The same for a stream that must know the size first: a refused SIZE fails as ftp_file_size does, and a
// file of 0 bytes or over `limit` starts no transfer (its size is returned, the sink dropped).
TextResult<std::uint64_t> start_sized_ftp_download(const SessionSlot& slot, const FtpSettings& s,
                                                   const std::string& path, std::uint64_t limit, DownloadSink sink);

// The pump's body, on the thread that calls it: RETR, chunks of at most 16,384 bytes, and the end marker
// only once the server's closing reply says the whole file was sent (true then). A reader that went away
// aborts the transfer. `whole`, when given, runs once the file came whole and before the end marker, which is
// the last the pump does with `session`: a copy's next read, started at the marker, finds what it did.
bool pump_ftp_download(FtpSession& session, const std::string& path, DownloadSink& sink,
                       const std::function<void()>& whole = {});

// Up to `length` bytes from `offset` on the cached session (REST, RETR, ABOR once the range is read): a
// viewer pages a file without a login per page. The caller keeps the range within the file's size.
TextResult<std::string> read_ftp_range_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& path,
                                              std::uint64_t offset, std::uint64_t length);
// SIZE on the cached session.
TextResult<std::uint64_t> ftp_file_size_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& path);

// SIZE and MDTM (seconds; 0 where the server has no MDTM) of the file as the server names it, on the cached
// session; a refused SIZE fails as a read does.
struct FtpStamp {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};
TextResult<FtpStamp> ftp_file_stamp_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& path);

// Copies a local file to `remote_path` on a connection of its own, closed with QUIT when it succeeds.
// Names it could not clean join `leftovers` (the account's) when given.
TextResult<void> upload_ftp_file(const FtpSettings& s, const std::string& remote_path, const std::string& local_path,
                                 remote::Leftovers* leftovers = nullptr);

// Joins a base folder and a relative path; ".." anywhere gives the base.
std::string resolve_ftp_path(const std::optional<std::string>& base, const std::string& relative);

}  // namespace zandrel_functions::fs_ftp
