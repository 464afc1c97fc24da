// The requests of the WebDAV client. Each runs as one libcurl easy transfer on the blocking pool; the
// process-wide share handle keeps connections, DNS answers and TLS sessions between them.
#include "functions/webdav/fs_webdav.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/block_buffer.hpp"
#include "common/blocking.hpp"
#include "common/channel.hpp"
#include "common/lossy_names.hpp"
#include "common/own_server.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "functions/crypto_library.hpp"
#include "functions/remote/listing_bounds.hpp"
#include "functions/remote/reads.hpp"
#include "functions/remote/store.hpp"

namespace zandrel_functions::fs_webdav {

namespace {

// Transfers with a body may take as long as they keep moving: abort under 1 KB/s for the limit's seconds.
constexpr long kLowSpeedBytes = 1024;
constexpr long kMaxIdleConnections = 10;
constexpr long kIdleSeconds = 90;
constexpr long kMaxRedirects = 10;
// A listing reply is read whole before it is scanned: bounded before and after decoding.
constexpr std::size_t kMaxListingBody = remote::kMaxListingBytes;
// A reply scanned as it arrives is not held, its entries are: they stop at this many bytes.
constexpr std::size_t kMaxListingEntries = std::size_t{128} << 20;
// A listing reply past a bound, as any failure to read it is told.
std::string listing_too_large(std::uint64_t bound = kMaxListingBody) {
  return "Failed to read XML body: " + remote::listing_too_large(bound);
}

struct Client {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client*>(user)->locks[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) { static_cast<Client*>(user)->locks[data].unlock(); }

Client& client() {
  static Client* CLIENT = [] {
    init_crypto_library();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* c = new Client;  // lives to the end of the process: transfers may still run at exit
    c->share = curl_share_init();
    if (c->share) {
      bool ok = curl_share_setopt(c->share, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
                curl_share_setopt(c->share, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
                curl_share_setopt(c->share, CURLSHOPT_USERDATA, c) == CURLSHE_OK &&
                curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
                curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
      if (!ok) {
        curl_share_cleanup(c->share);
        c->share = nullptr;
      }
    }
    return c;
  }();
  return *CLIENT;
}

enum class Limit { Whole, Streaming };

struct Request {
  const char* method = "GET";
  Limit limit = Limit::Whole;
  std::vector<std::string> headers;
  std::optional<std::string> range;
  // Upload body: pieces pulled from a source as curl asks for them, sent chunked.
  const remote::PieceSource* source = nullptr;
  // Body sink; false aborts the transfer.
  std::function<bool(std::string_view, long status, curl_off_t length)> on_body;
  std::string content_type;  // the reply's, filled in before the sink's first call
  // Without a sink, a successful reply's body is kept in Reply::body up to this many bytes (none by
  // default); a longer one ends the transfer.
  std::size_t keep_body = 0;
};

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  common::BlockBuffer body;
  bool body_too_long = false;
  std::string content_type;
  curl_off_t length = -1;
  curl_off_t modified = -1;  // Last-Modified of a HEAD, seconds since 1970
  std::string etag;          // the reply's ETag as sent, if any
  std::string url;           // the last URL asked, after redirects
  std::string cause;
  bool body_started = false;
  bool aborted = false;        // the body sink asked to stop
  bool source_failed = false;  // the upload's source failed
};

struct Transfer {
  Request* req;
  Reply* reply;
  CURL* h;
  const std::stop_token* stop;
  std::string_view piece{};  // what is left of the source's last piece
  bool source_failed = false;
  // A transfer with a body fails once no byte moved either way for this long (0: no such limit).
  std::chrono::milliseconds stall{0};
  std::chrono::steady_clock::time_point moved = std::chrono::steady_clock::now();
  curl_off_t bytes = 0;
  // A request without a body stream ends by then, however its reply keeps coming (a reply that decodes
  // into far more than was sent keeps the callbacks busy; curl's own limit is checked only between them).
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  bool stalled = false;     // the server fell silent, or the request outlived its limit
  bool own_server = false;  // the connection reached this program's own server
};

// A connection to this program's own server is never used, whatever name or redirect led there.
int on_connected(void* user, char* peer_ip, char*, int peer_port, int) {
  auto* t = static_cast<Transfer*>(user);
  if (!common::own_server::is_this_server(peer_ip, peer_port)) return CURL_PREREQFUNC_OK;
  t->own_server = true;
  return CURL_PREREQFUNC_ABORT;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port of an absolute URL, as curl reads them (default port filled in).
std::optional<std::string> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = common::text::ascii_lower(scheme) + "://" + common::text::ascii_lower(host) + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Whether `target` is `asked` with a "/" added, as mod_dir and its like answer a folder asked for without
// it: same scheme, host and port, the same path once decoded plus "/", and no query.
bool adds_slash(const std::string& asked, const std::string& target) {
  const auto origin = origin_of(asked);
  if (!origin || origin_of(target) != origin) return false;
  const auto decoded_path = [](const std::string& url) -> std::optional<std::string> {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    char* path = nullptr;
    char* query = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_NO_QUERY)
      out = path;
    curl_free(path);
    curl_free(query);
    curl_url_cleanup(u);
    return out;
  };
  const auto from = decoded_path(asked);
  const auto to = decoded_path(target);
  return from && to && !from->ends_with('/') && *to == *from + "/";
}

// Called by curl at least once a second, even on a silent connection: ends a request whose owner went
// away, and one whose server fell silent for the stall limit. curl's own low-speed check averages over
// the last seconds, so a server that stops after a fast start would be waited for several seconds more.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop->stop_requested() || common::runtime::step_stop_requested()) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (t->deadline && now >= *t->deadline) {
    t->stalled = true;
    return 1;
  }
  if (down + up != t->bytes) {
    t->bytes = down + up;
    t->moved = now;
  } else if (t->stall.count() > 0 && now - t->moved >= t->stall) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (len == 0) return 0;
  if (t->deadline && std::chrono::steady_clock::now() >= *t->deadline) {
    t->stalled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  long answered = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &answered);
  // The body of a redirect is never the answer: either the redirect is followed, or its status is.
  if (is_redirect(answered)) return len;
  t->reply->body_started = true;
  if (t->req->on_body) {
    char* type = nullptr;
    if (t->req->content_type.empty() && curl_easy_getinfo(t->h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
      t->req->content_type = type;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (!t->req->on_body(std::string_view(data, len), status, length)) {
      t->reply->aborted = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (t->req->keep_body == 0) return len;
  long status = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  // An error page is not read: its status is the answer.
  if (status < 200 || status > 299) return len;
  curl_off_t declared = -1;
  curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (len > t->req->keep_body - t->reply->body.size() ||
      (declared > 0 && static_cast<std::uint64_t>(declared) > t->req->keep_body)) {
    t->reply->body_too_long = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->reply->body.append(std::string_view(data, len));
  return len;
}

// A source's pieces as curl asks for them: one call may take several pieces, never more than `room`.
std::size_t read_source(Transfer* t, char* buf, std::size_t room) {
  std::size_t filled = 0;
  while (filled < room) {
    if (t->piece.empty()) {
      if (filled > 0) break;  // what is at hand goes now; the next call waits for more
      const auto next = (*t->req->source)();
      // Time spent waiting for the source is not the server's silence.
      t->moved = std::chrono::steady_clock::now();
      if (!next) {
        t->source_failed = true;
        return CURL_READFUNC_ABORT;
      }
      if (next->empty()) return 0;
      t->piece = *next;
    }
    const auto n = std::min(room - filled, t->piece.size());
    std::memcpy(buf + filled, t->piece.data(), n);
    t->piece.remove_prefix(n);
    filled += n;
  }
  return filled;
}

std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* user) {
  return read_source(static_cast<Transfer*>(user), buf, size * n);
}

int on_seek(void*, curl_off_t, int) {
  // Pieces already handed over cannot be sent again.
  return CURL_SEEKFUNC_CANTSEEK;
}

Reply perform(const WebDAVConfig& config, const std::string& url, Request& req) {
  Reply reply;
  reply.url = url;
  auto& c = client();
  CURL* h = curl_easy_init();
  if (!h) {
    reply.code = CURLE_OUT_OF_MEMORY;
    return reply;
  }
  Transfer t{&req, &reply, h, &config.stop};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());

  if (c.share) curl_easy_setopt(h, CURLOPT_SHARE, c.share);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed below, within the share's own origin only: curl would follow one anywhere,
  // with the same method, and a share could aim a DELETE at any local service.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  // Credentials go to the share's host only (curl's default; never CURLOPT_UNRESTRICTED_AUTH).
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, config.limits.connect_ms);
  if (req.limit == Limit::Whole) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, config.limits.request_ms);
    t.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config.limits.request_ms);
  } else {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, config.limits.low_speed_seconds);
    t.stall = std::chrono::seconds(config.limits.low_speed_seconds);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (config.username && config.password) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, config.username->c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, config.password->c_str());
  }
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const std::string_view method = req.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_FILETIME, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method);
  }
  if (req.range) curl_easy_setopt(h, CURLOPT_RANGE, req.range->c_str());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  reply.code = curl_easy_perform(h);
  bool slash_added = false;
  for (int hops = 0;; ++hops) {
    if (reply.code != CURLE_OK || t.stalled || t.own_server) break;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (!is_redirect(status) || curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) break;
    const std::string target = location;
    char* asked = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &asked) == CURLE_OK && asked) reply.url = asked;
    // Reported as curl reports a redirect it will not follow.
    auto refuse = [&](std::string why) {
      reply.code = CURLE_TOO_MANY_REDIRECTS;
      std::snprintf(errbuf, sizeof errbuf, "%s", why.c_str());
    };
    const auto share = origin_of(config.url);
    auto follow = [&](const std::string& next) {
      reply.body_started = false;
      t.bytes = 0;
      t.moved = std::chrono::steady_clock::now();
      curl_easy_setopt(h, CURLOPT_URL, next.c_str());
      reply.code = curl_easy_perform(h);
    };
    if (hops == kMaxRedirects) {
      refuse("more than " + std::to_string(kMaxRedirects) + " redirects");
    } else if (!slash_added && !req.source && share && origin_of(reply.url) == share && adds_slash(reply.url, target)) {
      // A folder asked for without its "/": asked again, once, with it, whatever the method (a body
      // already sent cannot be sent again). The URL stays ours, encoded as every request is.
      slash_added = true;
      follow(reply.url + "/");
      continue;
    } else if (!share || origin_of(target) != share) {
      refuse("the share redirected the request to another server (" + url_for_display(target) +
             "); only its own scheme, host and port are followed");
    } else if (method != "GET" && method != "HEAD") {
      refuse("the share redirected a " + std::string(method) + " request (to " + url_for_display(target) +
             "); only GET and HEAD are sent again");
    } else {
      follow(target);
      continue;
    }
    break;
  }
  if (t.stalled) reply.code = CURLE_OPERATION_TIMEDOUT;
  if (t.own_server) {
    reply.code = CURLE_COULDNT_CONNECT;
    std::snprintf(errbuf, sizeof errbuf, "%s", std::string(common::own_server::kRefusal).c_str());
  }
  reply.source_failed = t.source_failed;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) reply.content_type = ct;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &reply.length);
  if (method == "HEAD") curl_easy_getinfo(h, CURLINFO_FILETIME_T, &reply.modified);
  curl_header* etag = nullptr;
  if (curl_easy_header(h, "ETag", 0, CURLH_HEADER, -1, &etag) == CURLHE_OK && etag) reply.etag = etag->value;
  char* last = nullptr;
  if (reply.code != CURLE_TOO_MANY_REDIRECTS && curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &last) == CURLE_OK && last)
    reply.url = last;
  reply.cause = errbuf;
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  return reply;
}

template <class T>
common::Task<TextResult<T>> failed(std::string text) {
  co_return common::err(std::move(text));
}

bool success(long status) { return status >= 200 && status <= 299; }

std::string transport(const Reply& r) {
  return client_error_text(r.code, r.cause, r.url, r.body_started && r.status != 0);
}

// "{verb} failed: {}" or "{status_prefix}{code reason}" for a finished request; nothing on success.
std::optional<std::string> judge(const Reply& r, std::string_view verb,
                                 std::string_view status_prefix = "WebDAV returned error status: ") {
  if (r.code != CURLE_OK) return "HTTP " + std::string(verb) + " failed: " + transport(r);
  if (!success(r.status)) return std::string(status_prefix) + status_text(r.status);
  return std::nullopt;
}

// A listing is a 207 Multi-Status reply: any other answer (a page after a redirect, an empty 200 or 204)
// holds no entries, and showing it as an empty folder would hide the failure.
std::optional<std::string> judge_listing(const Reply& r) {
  if (auto failure = judge(r, "PROPFIND")) return failure;
  if (r.status != 207) return "WebDAV PROPFIND answered " + status_text(r.status) + " instead of 207 Multi-Status";
  return std::nullopt;
}

// What a request names: a folder is always asked for with its trailing "/"; `Found` is whichever the server
// says the path is.
enum class Target { Any, Folder, Found };

// A path segment holding U+FFFD is put back to the server's own bytes from a PROPFIND of its folder
// (common/lossy_names.hpp).
TextResult<std::string> restore_names(const WebDAVConfig& config, const std::string& path) {
  const common::lossy::ListFolder list =
      [&config](const std::string& folder, const common::lossy::EachName& each) -> TextResult<common::lossy::Listed> {
    auto url = webdav_folder_url(config.url, folder);
    if (!url) return common::err("HTTP PROPFIND failed: " + url.error());
    Request req;
    req.method = "PROPFIND";
    req.headers = {"Depth: 1", "Content-Type: application/xml"};
    req.keep_body = kMaxListingBody;
    auto r = perform(config, *url, req);
    if (r.body_too_long) return common::err(listing_too_large());
    if (auto failure = judge_listing(r)) return common::err(std::move(*failure));
    auto text = decode_body_within(r.body.take(), r.content_type, kMaxListingBody);
    if (!text) return common::err(listing_too_large() + " once decoded");
    const auto listed = scan_owned_listing(std::move(*text), *url, Names::Bytes);
    for (const auto& d : listed.folders) each(d.name);
    for (const auto& f : listed.files) each(f.name);
    return common::lossy::Listed::names;
  };
  return common::lossy::restore_path(path, true, list);
}

// The request URL of `path` after restore_names (a folder's with its trailing "/"); failures carry the verb
// as the request's own would.
TextResult<std::string> request_url(const WebDAVConfig& config, const std::string& path, std::string_view verb,
                                    Target target = Target::Any) {
  auto real = restore_names(config, path);
  if (!real) return common::err(std::move(real).error());
  auto url = target == Target::Folder ? webdav_folder_url(config.url, *real) : webdav_url(config.url, *real);
  if (!url) return common::err("HTTP " + std::string(verb) + " failed: " + url.error());
  return url;
}

// A PROPFIND reply for one entry is a few hundred bytes.
constexpr std::size_t kMaxEntryReply = 64 * 1024;

// What a PROPFIND of the entry at `url` alone tells of it; nothing when the answer tells nothing (no 207, a
// redirect not followed, no response in it), its status then in `status`. A server that fell silent fails
// the request `verb` stands for at once, rather than be waited for twice.
TextResult<std::optional<EntryProps>> entry_props(const WebDAVConfig& config, const std::string& url,
                                                  std::string_view verb, long* status = nullptr) {
  Request req;
  req.method = "PROPFIND";
  req.headers = {"Depth: 0", "Content-Type: application/xml"};
  req.keep_body = kMaxEntryReply;
  auto r = perform(config, url, req);
  if (status) *status = r.code == CURLE_OK ? r.status : 0;
  if (r.code == CURLE_OPERATION_TIMEDOUT) return common::err("HTTP " + std::string(verb) + " failed: " + transport(r));
  if (r.code != CURLE_OK || r.status != 207) return std::optional<EntryProps>();
  auto text = decode_body_within(r.body.take(), r.content_type, kMaxEntryReply);
  if (!text) return std::optional<EntryProps>();
  return scan_entry(std::move(*text));
}

// Whether `path` (its names put back already) is a folder: every request on a folder carries its "/",
// which some servers (nginx) want on a DELETE or MOVE too. An answer that tells nothing is taken for a
// file, and the request's own answer then says what the server thinks.
TextResult<bool> is_folder(const WebDAVConfig& config, const std::string& path, std::string_view verb) {
  auto url = webdav_url(config.url, path);
  if (!url) return false;
  auto props = entry_props(config, *url, verb);
  if (!props) return common::err(std::move(props).error());
  return *props && (*props)->folder;
}

// A read of the file whose stamp held `tag` asks for that very file: a server that keeps ETags refuses one
// that changed since (412). A weak tag promises no equal bytes and is never asked with.
void ask_unchanged(Request& req, const std::string& tag) {
  if (!tag.empty() && !tag.starts_with("W/")) req.headers.push_back("If-Match: " + tag);
}

// The refusal of a read asked with its file's tag, said as the change it is.
bool changed_since(long status, const std::string& tag) { return status == 412 && !tag.empty(); }

// Runs one request on the blocking pool.
template <class T>
common::Task<TextResult<T>> run(std::function<TextResult<T>()> job, std::stop_token stop) {
  common::runtime::StepLimits limits{std::move(stop)};
  return common::run_blocking(std::move(job), common::blocking_failure::text, std::move(limits));
}

// `unanswered`, when given, says after a failure whether the request got no answer (it may have been done).
common::Task<TextResult<void>> simple(WebDAVConfig config, std::string path, const char* method,
                                      std::vector<std::string> headers,
                                      std::optional<std::string> destination = std::nullopt,
                                      Target target = Target::Any, std::shared_ptr<bool> unanswered = {}) {
  const std::stop_token stop = config.stop;
  std::function<TextResult<void>()> job = [config = std::move(config), path = std::move(path), method,
                                           headers = std::move(headers), destination = std::move(destination), target,
                                           unanswered]() -> TextResult<void> {
    Target kind = target;
    if (target == Target::Found) {
      auto real = restore_names(config, path);
      if (!real) return common::err(std::move(real).error());
      auto folder = is_folder(config, *real, method);
      if (!folder) return common::err(std::move(folder).error());
      kind = *folder ? Target::Folder : Target::Any;
    }
    auto url = request_url(config, path, method, kind);
    if (!url) return common::err(std::move(url).error());
    Request req;
    req.method = method;
    req.headers = headers;
    if (destination) {
      // A folder moves to a name with its "/" too.
      auto dest = request_url(config, *destination, method, kind);
      if (!dest) return common::err(std::move(dest).error());
      // Built like a request URL: encoded the same way, so it names exactly the target.
      req.headers.push_back("Destination: " + url_for_display(*dest));
    }
    const auto r = perform(config, *url, req);
    if (unanswered) *unanswered = r.code != CURLE_OK;
    if (auto failure = judge(r, method)) return common::err(std::move(*failure));
    return {};
  };
  auto out = co_await run(std::move(job), stop);
  co_return out;
}

}  // namespace

std::string client_error_text(int curl_code, std::string_view cause, std::string_view url, bool body_started) {
  const auto code = static_cast<CURLcode>(curl_code);
  std::string kind;
  switch (code) {
    case CURLE_URL_MALFORMAT: kind = "builder error"; break;
    case CURLE_TOO_MANY_REDIRECTS: kind = "error following redirect"; break;
    case CURLE_BAD_CONTENT_ENCODING: kind = "error decoding response body"; break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Only a redirect can lead to a scheme we refuse: the request URL itself was checked.
      kind = "error following redirect";
      break;
    default: kind = body_started ? "request or response body error" : "error sending request";
  }
  std::string text = kind + " for url (" + url_for_display(url) + ")";
  std::string why = code == CURLE_OPERATION_TIMEDOUT ? std::string("operation timed out") : std::string(cause);
  if (why.empty()) why = curl_easy_strerror(code);
  // curl's own texts may quote a URL: never with credentials.
  for (auto at = why.find("://"); at != std::string::npos; at = why.find("://", at + 3)) {
    const auto start = why.rfind(' ', at);
    const auto from = start == std::string::npos ? 0 : start + 1;
    const auto end = std::min(why.find(' ', at), why.size());
    const auto shown = url_for_display(std::string_view(why).substr(from, end - from));
    why.replace(from, end - from, shown);
    at = from + shown.find("://");
  }
  return text + ": " + why;
}

bool get_webdav_client() { return client().share != nullptr; }

TextResult<Listing> list_webdav_directory_now(const WebDAVConfig& config, const std::string& path) {
  auto url = request_url(config, path, "PROPFIND", Target::Folder);
  if (!url) return common::err(std::move(url).error());
  Request req;
  req.method = "PROPFIND";
  req.headers = {"Depth: 1", "Content-Type: application/xml"};
  // A UTF-8 reply, the usual one, is scanned as it arrives: it is never held whole, and the entries are
  // ready when its end is. Any other charset is gathered and decoded first.
  ListingScanner scanner(*url);
  common::BlockBuffer whole;
  std::string first;  // the first bytes, until it is known which way the reply goes
  std::optional<bool> streaming;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> too_long;  // the bound passed
  req.on_body = [&](std::string_view piece, long status, curl_off_t declared) {
    // An error page is not read: its status is the answer.
    if (!success(status)) return true;
    received += piece.size();
    if (received > kMaxListingBody || (declared > 0 && static_cast<std::uint64_t>(declared) > kMaxListingBody)) {
      too_long = kMaxListingBody;
      return false;
    }
    if (scanner.held() > kMaxListingEntries) {
      too_long = kMaxListingEntries;
      return false;
    }
    if (!streaming) {
      first.append(piece);
      if (first.size() < 3) return true;
      streaming = streams_as_utf8(req.content_type, first);
      piece = first;
    }
    if (*streaming)
      scanner.feed(piece);
    else
      whole.append(piece);
    if (!first.empty()) std::string().swap(first);
    return true;
  };
  auto r = perform(config, *url, req);
  if (too_long) return common::err(listing_too_large(*too_long));
  if (r.code != CURLE_OK && r.body_started && r.status != 0 && success(r.status))
    return common::err("Failed to read XML body: " + transport(r));
  if (auto failure = judge_listing(r)) return common::err(std::move(*failure));
  if (!streaming) streaming = streams_as_utf8(req.content_type, first);
  if (*streaming) {
    scanner.feed(first);
    return scanner.finish();
  }
  whole.append(first);
  auto text = decode_body_within(whole.take(), req.content_type, kMaxListingBody);
  if (!text) return common::err(listing_too_large() + " once decoded");
  return scan_owned_listing(std::move(*text), *url);
}

common::Task<TextResult<Listing>> list_webdav_directory(WebDAVConfig config, std::string path) {
  const std::stop_token stop = config.stop;
  std::function<TextResult<Listing>()> job = [config = std::move(config), path = std::move(path)] {
    return list_webdav_directory_now(config, path);
  };
  auto out = co_await run(std::move(job), stop);
  co_return out;
}

common::Task<TextResult<void>> create_webdav_directory(WebDAVConfig config, std::string path) {
  return simple(std::move(config), std::move(path), "MKCOL", {}, std::nullopt, Target::Folder);
}

common::Task<TextResult<void>> rename_webdav_entry(WebDAVConfig config, std::string from, std::string to,
                                                   std::shared_ptr<bool> may_have_renamed) {
  return simple(std::move(config), std::move(from), "MOVE", {}, std::move(to), Target::Found,
                std::move(may_have_renamed));
}

common::Task<TextResult<void>> delete_webdav_entry(WebDAVConfig config, std::string path) {
  return simple(std::move(config), std::move(path), "DELETE", {}, std::nullopt, Target::Found);
}

namespace {

// DELETE of a path a write made; the reply (its code tells whether the server could be asked at all).
Reply remove_written(const WebDAVConfig& config, const std::string& path) {
  auto url = webdav_url(config.url, path);
  if (!url) return {};
  Request req;
  req.method = "DELETE";
  return perform(config, *url, req);
}

// Whether a DELETE of a temporary is done with: answered, other than "busy" (locked, a server error:
// a server still finishing the cut request may refuse for now). A refusal for good is not asked again.
bool removed(const Reply& r) { return r.code == CURLE_OK && r.status != 423 && r.status < 500; }

}  // namespace

namespace {

// MOVE of a name a write or move made, never over another file.
Reply move_without_replacing(const WebDAVConfig& config, const std::string& from, const std::string& to) {
  auto from_url = webdav_url(config.url, from);
  auto to_url = webdav_url(config.url, to);
  if (!from_url || !to_url) return {};
  Request move;
  move.method = "MOVE";
  move.headers = {"Destination: " + url_for_display(*to_url), "Overwrite: F"};
  return perform(config, *from_url, move);
}

// How leftovers are cleaned with requests of `config`; `last` keeps the last request's outcome, `silent` the
// failure of one the server did not answer in time.
remote::CleanSteps cleaning(const WebDAVConfig& config, CURLcode& last, std::string& silent) {
  const auto note = [&last, &silent](const Reply& r, const char* method) {
    last = r.code;
    if (r.code == CURLE_OPERATION_TIMEDOUT) silent = fmt::format("HTTP {} failed: {}", method, transport(r));
  };
  remote::CleanSteps steps;
  steps.remove = [&config, note](const std::string& p) {
    const auto r = remove_written(config, p);
    note(r, "DELETE");
    return removed(r);
  };
  steps.put_back = [&config, note](const std::string& aside, const std::string& name) {
    const auto r = move_without_replacing(config, aside, name);
    note(r, "MOVE");
    if (r.code == CURLE_OK && success(r.status)) return remote::PutBack::done;
    if (r.code == CURLE_OK && r.status == 412) return remote::PutBack::taken;  // the name holds a file
    if (r.code == CURLE_OK && r.status == 404) return remote::PutBack::missing;
    return remote::PutBack::failed;
  };
  steps.connection_failed = [&last] { return last == CURLE_OPERATION_TIMEDOUT; };
  steps.size = [&config, note](const std::string& p) -> std::optional<std::uint64_t> {
    auto at = webdav_url(config.url, p);
    if (!at) return std::nullopt;
    Request head;
    head.method = "HEAD";
    const auto r = perform(config, *at, head);
    note(r, "HEAD");
    if (r.code != CURLE_OK || !success(r.status) || r.length < 0) return std::nullopt;
    return static_cast<std::uint64_t>(r.length);
  };
  return steps;
}

}  // namespace

TextResult<void> store_webdav_file(const WebDAVConfig& config, const std::string& named,
                                   const remote::PieceSource& source, Leftovers& leftovers) {
  auto restored = restore_names(config, named);
  if (!restored) return common::err(std::move(restored).error());
  const std::string& path = *restored;
  auto url = webdav_url(config.url, path);
  if (!url) return common::err("HTTP PUT failed: " + url.error());
  // A server that went silent is not asked again now: the request would wait out the limit a second time.
  CURLcode last = CURLE_OK;
  remote::StoreSteps steps;
  std::string silent;
  steps.write = [&](const remote::PieceSource& pieces, const std::string& temp, bool& may_remain) -> TextResult<void> {
    // A server that went silent while leftovers were cleaned is not sent the file.
    if (!silent.empty()) {
      may_remain = false;
      return common::err(silent);
    }
    auto temp_url = webdav_url(config.url, temp);
    if (!temp_url) {
      may_remain = false;
      return common::err("HTTP PUT failed: " + temp_url.error());
    }
    Request put;
    put.method = "PUT";
    put.limit = Limit::Streaming;
    put.source = &pieces;
    // No 100-continue round trip before the body.
    put.headers = {"Expect:", "Transfer-Encoding: chunked"};
    const auto sent = perform(config, *temp_url, put);
    last = sent.code;
    if (sent.source_failed) return common::err(std::string(remote::kSourceFailed));
    if (auto failure = judge(sent, "PUT")) return common::err(std::move(*failure));
    return {};
  };
  // MOVE with Overwrite replaces a file that is there.
  steps.place = [&](const std::string& temp, const std::string&) {
    auto temp_url = webdav_url(config.url, temp);
    if (!temp_url) return remote::Placing{common::err("HTTP MOVE failed: " + temp_url.error())};
    // A name the server refuses every request on (lighttpd as it ships takes any name ending in "~") may
    // still be a MOVE's Destination, and the file put there could be neither read back nor removed: the
    // temporary goes to a name only when the server answers for it.
    Request head;
    head.method = "HEAD";
    const auto asked = perform(config, *url, head);
    last = asked.code;
    if (asked.code != CURLE_OK || asked.status != 404)
      if (auto failure = judge(asked, "HEAD")) return remote::Placing{common::err(std::move(*failure))};
    // The Destination is built like a request URL: encoded the same way, so it names exactly `path`.
    Request move;
    move.method = "MOVE";
    move.headers = {"Destination: " + url_for_display(*url), "Overwrite: T"};
    const auto moved = perform(config, *temp_url, move);
    last = moved.code;
    if (auto failure = judge(moved, "MOVE")) return remote::Placing{common::err(std::move(*failure))};
    return remote::Placing{};
  };
  steps.rename = [](const std::string&, const std::string&) -> TextResult<void> {
    return common::err(std::string("HTTP MOVE failed"));  // never asked: MOVE replaces
  };
  const auto clean = cleaning(config, last, silent);
  steps.remove = clean.remove;
  steps.put_back = clean.put_back;
  steps.connection_failed = clean.connection_failed;
  // HEAD's length; a server that sends none cannot tell.
  steps.stored_size = [&](const std::string& p) -> TextResult<std::optional<std::uint64_t>> {
    auto at = webdav_url(config.url, p);
    if (!at) return common::err("HTTP HEAD failed: " + at.error());
    Request head;
    head.method = "HEAD";
    const auto r = perform(config, *at, head);
    last = r.code;
    if (auto failure = judge(r, "HEAD")) return common::err(std::move(*failure));
    if (r.length < 0) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(r.length));
  };
  return remote::store_via_temporary(steps, source, path, leftovers);
}

std::optional<std::string> remove_leftovers(const WebDAVConfig& config, Leftovers& leftovers) {
  CURLcode last = CURLE_OK;
  std::string silent;
  remote::clean_leftovers(leftovers, cleaning(config, last, silent));
  if (silent.empty()) return std::nullopt;
  return silent;
}

common::Task<TextResult<std::uint64_t>> start_webdav_download(WebDAVConfig config, std::string path,
                                                              std::unique_ptr<DownloadSink> sink, std::string tag) {
  auto [started_tx, started_rx] = common::channel::oneshot<TextResult<std::uint64_t>>();
  // The pump runs on a pool thread: it answers `started` once the body begins (or the reply is whole),
  // then feeds the sink until the body ends, fails or the reader is gone. Dropping the sink closes it.
  auto pump = [config = std::move(config), path = std::move(path), sink = std::move(sink),
               started = std::move(started_tx), tag = std::move(tag)]() mutable {
    auto url = request_url(config, path, "GET");
    if (!url) {
      started.send(common::err(std::move(url).error()));
      return;
    }
    constexpr std::string_view refused_prefix = "WebDAV GET returned error status: ";
    bool answered = false;
    Request req;
    req.limit = Limit::Streaming;
    ask_unchanged(req, tag);
    req.on_body = [&](std::string_view piece, long status, curl_off_t length) {
      if (!answered) {
        answered = true;
        if (changed_since(status, tag)) {
          started.send(common::err(std::string(remote::kChangedWhileRead)));
          return false;
        }
        if (!success(status)) {
          started.send(common::err(std::string(refused_prefix) + status_text(status)));
          return false;
        }
        started.send(static_cast<std::uint64_t>(length > 0 ? length : 0));
      }
      return sink->data(std::string(piece));
    };
    const auto r = perform(config, *url, req);
    if (!answered) {
      if (r.code == CURLE_OK && changed_since(r.status, tag)) {
        started.send(common::err(std::string(remote::kChangedWhileRead)));
        return;
      }
      if (auto failure = judge(r, "GET", refused_prefix)) {
        started.send(common::err(std::move(*failure)));
        return;
      }
      started.send(static_cast<std::uint64_t>(r.length > 0 ? r.length : 0));
      sink->end();
      return;
    }
    if (r.aborted) return;
    if (r.code != CURLE_OK) {
      sink->failed(client_error_text(r.code, r.cause, r.url, true));
      return;
    }
    sink->end();
  };
  common::runtime::BlockingPool::instance().submit(std::move(pump));
  auto started = co_await started_rx.recv();
  if (!started) co_return common::err(std::string("download task ended without an answer"));
  co_return std::move(*started);
}

common::Task<TextResult<std::uint64_t>> webdav_file_size(WebDAVConfig config, std::string path) {
  auto asking = webdav_file_stamp(std::move(config), std::move(path));
  auto stamp = co_await std::move(asking);
  if (!stamp) co_return common::err(std::move(stamp).error());
  // A size of 0 says nothing, as a device's does: a reader then reads up to its own bound.
  co_return stamp->size.value_or(0);
}

namespace {

// The size a file's folder lists for it, for a server whose HEAD gives no length (a body it makes as it
// sends it): a reply longer than that is then a changed file, never read without end.
std::optional<std::uint64_t> listed_size(const WebDAVConfig& config, const std::string& path) {
  const auto slash = path.rfind('/');
  const auto folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const auto name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto listed = list_webdav_directory_now(config, folder);
  if (!listed) return std::nullopt;
  for (const auto& f : listed->files)
    if (f.name == name) return f.size;
  return std::nullopt;
}

}  // namespace

common::Task<TextResult<FileTimes>> webdav_file_stamp(WebDAVConfig config, std::string path) {
  const std::stop_token stop = config.stop;
  std::function<TextResult<FileTimes>()> job = [config = std::move(config),
                                                path = std::move(path)]() -> TextResult<FileTimes> {
    auto url = request_url(config, path, "HEAD");
    if (!url) return common::err(std::move(url).error());
    // A PROPFIND of the file alone answers from the file as it is now, where some servers answer a HEAD from
    // what they saw of it up to a second before (lighttpd): a change, or the file gone, within that second
    // would go unseen. A file it does not find is gone; a reply that tells no file's size leaves the stamp to
    // HEAD.
    long status = 0;
    auto props = entry_props(config, *url, "HEAD", &status);
    if (!props) return common::err(std::move(props).error());
    if (status == 404) return common::err("WebDAV GET returned error status: " + status_text(status));
    if (*props && !(*props)->folder && (*props)->size)
      return FileTimes{(*props)->size, (*props)->modified, std::move((*props)->tag)};
    Request req;
    req.method = "HEAD";
    const auto r = perform(config, *url, req);
    // Judged like the GET it stands for, so a missing file reads the same either way.
    if (auto failure = judge(r, "HEAD", "WebDAV GET returned error status: ")) return common::err(std::move(*failure));
    FileTimes out;
    if (r.length >= 0)
      out.size = static_cast<std::uint64_t>(r.length);
    else
      out.size = listed_size(config, path);
    if (r.modified > 0) out.modified = static_cast<std::int64_t>(r.modified);
    out.tag = r.etag;
    return out;
  };
  auto out = co_await run(std::move(job), stop);
  co_return out;
}

common::Task<TextResult<std::string>> read_webdav_range(WebDAVConfig config, std::string path, std::uint64_t offset,
                                                        std::uint64_t length, std::string tag) {
  const std::stop_token stop = config.stop;
  std::function<TextResult<std::string>()> job = [config = std::move(config), path = std::move(path), offset, length,
                                                  tag = std::move(tag)]() -> TextResult<std::string> {
    auto url = request_url(config, path, "GET");
    if (!url) return common::err(std::move(url).error());
    std::string out;
    if (length == 0) return out;
    Request req;
    req.limit = Limit::Streaming;
    req.range = std::to_string(offset) + "-" + std::to_string(offset + length - 1);
    ask_unchanged(req, tag);
    std::uint64_t seen = 0;  // bytes of a whole (200) reply passed so far
    bool reserved = false;
    req.on_body = [&](std::string_view piece, long status, curl_off_t total) {
      if (status == 416) return true;
      if (!success(status)) return false;
      if (!reserved && total > 0) {
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(total), length)));
        reserved = true;
      }
      if (status != 206) {
        // A server that ignores Range sends the whole file: skip to the offset.
        const auto skip = offset > seen ? std::min<std::uint64_t>(offset - seen, piece.size()) : 0;
        seen += piece.size();
        piece.remove_prefix(static_cast<std::size_t>(skip));
      }
      const auto room = length - out.size();
      out.append(piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size()))));
      return out.size() < length;
    };
    const auto r = perform(config, *url, req);
    if (changed_since(r.status, tag)) return common::err(std::string(remote::kChangedWhileRead));
    if (r.status == 416) return std::string();
    if (r.aborted && success(r.status)) return out;
    if (r.code != CURLE_OK && r.body_started && success(r.status))
      return common::err(client_error_text(r.code, r.cause, r.url, true));
    if (auto failure = judge(r, "GET", "WebDAV GET returned error status: ")) return common::err(std::move(*failure));
    return out;
  };
  auto out = co_await run(std::move(job), stop);
  co_return out;
}

}  // namespace zandrel_functions::fs_webdav
