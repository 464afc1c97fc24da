#pragma once
// The WebDAV client over libcurl: one process-wide client (a share handle for connections, DNS and TLS
// sessions) and the request operations. Failures are plain texts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <mutex>

#include "common/runtime.hpp"
#include "functions/remote/leftovers.hpp"
#include "functions/remote/writes.hpp"
#include "functions/webdav/fs_webdav_text.hpp"

namespace zandrel_functions::fs_webdav {

struct TimeLimits {
  long connect_ms = 10'000;     // name resolution, TCP and TLS set-up
  long request_ms = 30'000;     // a whole request without a body stream (PROPFIND, MKCOL, MOVE, DELETE, HEAD)
  long low_speed_seconds = 30;  // GET and PUT fail after this long under 1 KB/s
};

// The settings of one request, built afresh by the caller for every operation.
struct WebDAVConfig {
  std::string url;  // base URL of the share as saved: scheme, host, optional port, optional path
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> remote_path;  // carried along; read by no operation
  std::stop_token stop;                    // the owner's: a request still running when it fires aborts
  TimeLimits limits;
};

// The reading end of a download, called on the transfer's thread and allowed to block there.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // One piece of the body (never empty); false once the reader is gone, which ends the transfer.
  virtual bool data(std::string bytes) = 0;
  virtual void failed(std::string text) = 0;
  virtual void end() = 0;
};

// ------------------------------------------------------------------ operations

common::Task<TextResult<Listing>> list_webdav_directory(WebDAVConfig config, std::string path);
// The same, blocking (pool threads only): the caller turns the listing into its entries there too.
TextResult<Listing> list_webdav_directory_now(const WebDAVConfig& config, const std::string& path);
common::Task<TextResult<void>> create_webdav_directory(WebDAVConfig config, std::string path);
// After a failure, `may_have_renamed` (when given) says whether the MOVE got no answer.
common::Task<TextResult<void>> rename_webdav_entry(WebDAVConfig config, std::string from, std::string to,
                                                   std::shared_ptr<bool> may_have_renamed = {});
common::Task<TextResult<void>> delete_webdav_entry(WebDAVConfig config, std::string path);
// Returns once the body has begun (or the whole reply is in) with the Content-Length, 0 when absent.
// A failure before that is the result and the sink is dropped untouched; later ones reach the sink. With the
// `tag` of the file's stamp (FileTimes::tag) the GET asks for that version (If-Match): one that changed
// since fails with remote::kChangedWhileRead.
common::Task<TextResult<std::uint64_t>> start_webdav_download(WebDAVConfig config, std::string path,
                                                              std::unique_ptr<DownloadSink> sink, std::string tag = {});

// Temporary files of failed writes that could not be removed then (the server had gone silent): removed
// before the provider's next request.
using remote::Leftovers;

// Writes `path` from `source` (blocking: pool threads only): PUT of the pieces to a temporary name beside
// it (common::path::hidden_beside), sent as they come, then MOVE over `path` with "Overwrite: T", so a
// reader never finds half a file under its name and a failed write leaves what was there. A failure
// removes the temporary; one the server cannot be asked about now (it went silent) goes to `leftovers`.
// A failed source gives remote::kSourceFailed.
TextResult<void> store_webdav_file(const WebDAVConfig& config, const std::string& path,
                                   const remote::PieceSource& source, Leftovers& leftovers);
// DELETE of each leftover (blocking); what cannot be reached stays listed. A server still silent ends the
// pass: the failure text of its DELETE (the operation that asked then fails with it, within one limit).
std::optional<std::string> remove_leftovers(const WebDAVConfig& config, Leftovers& leftovers);

// Ranged reads for streaming without pulling a whole file: the size from webdav_file_stamp (0 when the
// server tells none), and up to `length` bytes from `offset` (empty past the end).
common::Task<TextResult<std::uint64_t>> webdav_file_size(WebDAVConfig config, std::string path);
// The length, Last-Modified (seconds since 1970; 0 when the server gives none) and ETag from HEAD; where
// HEAD gives no length (some servers do for an empty file, others for a body made as it is sent), the size
// the file's folder lists, if it lists the file.
struct FileTimes {
  std::optional<std::uint64_t> size;
  std::int64_t modified = 0;
  std::string tag;  // the ETag as sent ("W/" first when weak); empty when there is none
};
common::Task<TextResult<FileTimes>> webdav_file_stamp(WebDAVConfig config, std::string path);
// With a stamp's `tag`, as start_webdav_download.
common::Task<TextResult<std::string>> read_webdav_range(WebDAVConfig config, std::string path, std::uint64_t offset,
                                                        std::uint64_t length, std::string tag = {});

// Makes the shared client on first use (safe from any thread); false when it fell back to one without
// a shared connection cache.
bool get_webdav_client();

// The client's error text for a curl result: "error sending request for url (...): cause" and so on.
// `body_started` tells a failure after the reply began from one before it.
std::string client_error_text(int curl_code, std::string_view cause, std::string_view url, bool body_started);

}  // namespace zandrel_functions::fs_webdav
