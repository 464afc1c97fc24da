#pragma once
// The operations on top of FtpSession: the cached session slot of a provider with its single retry,
// the recursive delete, the chunked download, and the one-shot operations. All block: pool threads only.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "functions/ftp/ftp_session.hpp"

namespace zandrel_functions::fs_ftp {

struct FtpSettings {
  std::string host;
  std::uint16_t port = 21;
  std::string user;
  std::string password;
};

// The provider's one cached control connection. `poisoned` is set when a holder of the lock left it
// by an exception; the cached operations go on regardless, the provider's write step refuses it.
struct SessionSlotState {
  std::mutex mutex;
  std::optional<FtpSession> session;
  bool poisoned = false;
};
using SessionSlot = std::shared_ptr<SessionSlotState>;

// Holds the slot's lock and marks it poisoned when left by an exception.
class SlotLock {
 public:
  explicit SlotLock(SessionSlotState& s) : state_(s), lock_(s.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~SlotLock() {
    if (std::uncaught_exceptions() > exceptions_) state_.poisoned = true;
  }
  void unlock() { lock_.unlock(); }
  void lock() { lock_.lock(); }

 private:
  SessionSlotState& state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// Probes a session found in the slot (PWD) and drops it when dead; connects when the slot is empty.
FtpResult<FtpSession*> ready_session(SessionSlotState& slot, const FtpSettings& s);

// Runs `op` on the cached session; any failure drops the session and runs it once more on a fresh one.
// A connect failure is returned at once.
template <class T>
FtpResult<T> with_cached_session(const SessionSlot& slot, const FtpSettings& s,
                                 const std::function<FtpResult<T>(FtpSession&)>& op) {
  SlotLock lock(*slot);
  for (int attempt = 0;; ++attempt) {
    auto session = ready_session(*slot, s);
    if (!session) return common::err(std::move(session).error());
    auto out = op(**session);
    if (out || attempt == 1) return out;
    slot->session.reset();
    lock.unlock();
    lock.lock();
  }
}

FtpResult<FtpListing> list_ftp_directory_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& path);
FtpResult<void> create_ftp_directory_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& path);
FtpResult<void> rename_ftp_entry_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& from,
                                        const std::string& to);
FtpResult<void> delete_ftp_entries_cached(const SessionSlot& slot, const FtpSettings& s,
                                          const std::vector<std::string>& paths);
FtpResult<void> delete_ftp_entry_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& path);

// A file, or a folder tree (files before subfolders, the folder itself last).
FtpResult<void> delete_ftp_recursive(FtpSession& session, const std::string& path);

// Where a download's pump sends the file: data (false once the reader is gone), then end or failure.
struct DownloadSink {
  std::function<bool(std::string)> data;
  std::function<void()> end;
  std::function<void(std::string)> fail;
};

inline constexpr const char* kRetrFailed = "Failed to start ftp RETR stream";
inline constexpr std::size_t kDownloadChunk = 16384;
inline constexpr std::size_t kPumpReadSize = 256 * 1024;

// Connects, asks SIZE (0 when refused) and starts the pump on the blocking pool. A connect failure is
// returned with nothing sent to the sink.
FtpResult<std::uint64_t> start_ftp_download(const FtpSettings& s, const std::string& path, DownloadSink sink);
// The same for a stream that must know the size first: a refused SIZE fails as ftp_file_size does, and a
// file of 0 bytes or over `limit` starts no transfer (its size is returned, the sink dropped).
FtpResult<std::uint64_t> start_sized_ftp_download(const FtpSettings& s, const std::string& path, std::uint64_t limit,
                                                  DownloadSink sink);

// The pump's body, on the thread that calls it: RETR, chunks of at most 16,384 bytes, and the end marker
// only once the server's closing reply says the whole file was sent.
void pump_ftp_download(FtpSession session, const std::string& path, DownloadSink& sink);

// Up to `length` bytes from `offset` on a connection of its own (REST, RETR).
FtpResult<std::string> read_ftp_range(const FtpSettings& s, const std::string& path, std::uint64_t offset,
                                      std::uint64_t length);
// SIZE on a connection of its own.
FtpResult<std::uint64_t> ftp_file_size(const FtpSettings& s, const std::string& path);

// One-shot operations on a connection of their own, closed with QUIT when the work succeeds.
FtpResult<void> upload_ftp_file(const FtpSettings& s, const std::string& remote_path, const std::string& local_path);
FtpResult<void> delete_ftp_entry(const FtpSettings& s, const std::string& path);
FtpResult<void> delete_ftp_entries(const FtpSettings& s, const std::vector<std::string>& paths);
FtpResult<void> rename_ftp_entry(const FtpSettings& s, const std::string& from, const std::string& to);
FtpResult<void> create_ftp_directory(const FtpSettings& s, const std::string& path);
// A failure of CWD or LIST gives an empty listing.
FtpResult<FtpListing> list_ftp_directory(const FtpSettings& s, const std::string& path);

// Joins a base folder and a relative path; ".." anywhere gives the base.
std::string resolve_ftp_path(const std::optional<std::string>& base, const std::string& relative);

}  // namespace zandrel_functions::fs_ftp
