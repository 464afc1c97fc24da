#include "functions/ftp/ftp_ops.hpp"

#include <cerrno>
#include <cstdio>
#include <future>
#include <vector>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "functions/local/upload_source.hpp"

namespace zandrel_functions::fs_ftp {

remote::Connector<FtpSession> connector(const FtpSettings& s) {
  return [s] { return FtpSession::connect(s.host, s.port, s.user, s.password, s.limits); };
}

TextResult<FtpListing> list_ftp_directory_cached(const SessionSlot& slot, const FtpSettings& s,
                                                 const std::string& path) {
  return with_cached_session<FtpListing>(slot, s, [&](FtpSession& f) { return f.list_dir(path); });
}

TextResult<void> create_ftp_directory_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& path) {
  return with_cached_session<void>(slot, s, [&](FtpSession& f) { return f.create_dir(path); });
}

TextResult<void> rename_ftp_entry_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& from,
                                         const std::string& to) {
  return with_cached_session<void>(slot, s, [&](FtpSession& f) { return f.rename(from, to); });
}

TextResult<void> delete_ftp_entries_cached(const SessionSlot& slot, const FtpSettings& s,
                                           const std::vector<std::string>& paths, std::string* failed_path) {
  for (const auto& p : paths) {
    auto gone = delete_ftp_entry_cached(slot, s, p);
    if (gone) continue;
    if (failed_path) *failed_path = p;
    return gone;
  }
  return {};
}

TextResult<void> delete_ftp_entry_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& path) {
  return with_cached_session<void>(slot, s, [&](FtpSession& f) { return delete_ftp_recursive(f, path); });
}

TextResult<void> FtpSession::delete_entry(const std::string& path) { return delete_ftp_recursive(*this, path); }

TextResult<void> delete_ftp_recursive(FtpSession& f, const std::string& path) {
  if (f.dele(path)) return {};
  auto home = f.pwd();
  if (!home) return common::err(std::move(home).error());
  if (!f.cwd(path)) return f.rmd(path);
  // Children are named by full paths: a name's leading blanks never sit at the start of an argument,
  // where a server might drop them.
  auto here = f.pwd();
  if (!here) return common::err(std::move(here).error());
  std::string parent = std::move(*here);
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  auto raw = f.list_raw();
  const auto names = listing_names(raw ? std::string_view(*raw) : std::string_view());
  for (const auto& file : names.files)
    if (auto r = f.dele(parent + "/" + file); !r) return r;
  for (const auto& folder : names.folders)
    if (auto r = delete_ftp_recursive(f, parent + "/" + folder); !r) return r;
  (void)f.cwd(*home);
  return f.rmd(path);
}

// ------------------------------------------------------------------ writes

namespace {

// Removes a temporary of this write: now while the server answers, else by the next session that does. A
// refused DELE counts as not done: right after a failed transfer it may meet a session the server is ending.
void drop_temporary(FtpSession& f, const std::string& temp, std::vector<std::string>& leftovers) {
  if (f.connection_failed() || !f.dele(temp)) leftovers.push_back(temp);
}

}  // namespace

TextResult<void> store_ftp_file(FtpSession& f, const std::string& path, const remote::PieceSource& source,
                                std::vector<std::string>& leftovers) {
  // SIZE tells whether a file is there: 550 is the answer for none (or for a folder, which STOR refuses).
  auto size = f.size(path);
  if (!size && f.connection_failed()) return common::err(std::move(size).error());
  bool started = false;
  // A new file too is written under a temporary name: a write cut off (its connection stopped or lost)
  // would leave part of the file under its real name, where nothing tells it from a whole one.
  const bool fresh = !size && f.last_code() == 550;
  const auto temp = remote::temporary_beside(path);
  auto stored = f.write_from(temp, source, started);
  if (!stored) {
    if (started) drop_temporary(f, temp, leftovers);
    return stored;
  }
  auto placed = f.rename(temp, path);
  if (fresh && !placed && !f.connection_failed()) {
    drop_temporary(f, temp, leftovers);
    return placed;
  }
  if (placed || f.connection_failed()) {
    // A connection lost during the rename may have left the temporary; removing a name that is gone harms nothing.
    if (!placed) leftovers.push_back(temp);
    return placed;
  }
  // The server refuses to rename over a file: the old one steps aside and goes only once the new one is
  // in place. A server that refuses this rename too refuses renames at all: nothing was touched.
  const auto aside = remote::temporary_beside(path);
  if (!f.rename(path, aside)) {
    drop_temporary(f, temp, leftovers);
    return placed;
  }
  if (auto in = f.rename(temp, path); !in) {
    if (!f.connection_failed()) (void)f.rename(aside, path);
    drop_temporary(f, temp, leftovers);
    return in;
  }
  drop_temporary(f, aside, leftovers);
  return {};
}

// ------------------------------------------------------------------ downloads

void pump_ftp_download(FtpSession session, const std::string& path, DownloadSink& sink) {
  auto started = session.retr(path);
  if (!started) {
    sink.fail(kRetrFailed);
    session.quit();
    return;
  }
  auto& data = *started;
  // One receive fills as many chunk buffers as the socket holds data for, so the reader finds several
  // queued together rather than one per wake, and no byte is copied on the way.
  std::vector<std::string> bufs(kPumpReadSize / kDownloadChunk);
  for (;;) {
    for (auto& b : bufs)
      if (b.size() != kDownloadChunk) b.assign(kDownloadChunk, '\0');
    auto n = data.read_some_into(bufs);
    if (!n) {
      sink.fail(std::move(n).error());
      (void)data.finish();
      break;
    }
    if (*n == 0) {
      // The end marker only when the server says it sent everything: a cut transfer must not pass
      // for the whole file.
      auto done = data.finish();
      if (done)
        sink.end();
      else
        sink.fail(std::move(done).error());
      break;
    }
    bool going = true;
    std::size_t left = *n;
    for (auto& b : bufs) {
      if (left == 0 || !going) break;
      b.resize(std::min(kDownloadChunk, left));
      left -= b.size();
      going = sink.data(std::move(b));
    }
    if (!going) {
      (void)data.finish();
      break;
    }
  }
  session.quit();
}

TextResult<std::uint64_t> start_ftp_download(const FtpSettings& s, const std::string& path, DownloadSink sink) {
  auto made = FtpSession::connect(s.host, s.port, s.user, s.password, s.limits);
  if (!made) return common::err(std::move(made).error());
  const auto size = made->size(path);
  const std::uint64_t known = size ? *size : 0;
  auto pump = [session = std::move(*made), path, sink = std::move(sink)]() mutable {
    pump_ftp_download(std::move(session), path, sink);
  };
  common::runtime::BlockingPool::instance().submit(std::packaged_task<void()>(std::move(pump)));
  return known;
}

TextResult<std::uint64_t> start_sized_ftp_download(const FtpSettings& s, const std::string& path, std::uint64_t limit,
                                                   DownloadSink sink) {
  auto made = FtpSession::connect(s.host, s.port, s.user, s.password, s.limits);
  if (!made) return common::err(std::move(made).error());
  const auto size = made->size(path);
  if (!size) return common::err(std::string(kRetrFailed));
  if (*size == 0 || *size > limit) {
    made->quit();
    return *size;
  }
  auto pump = [session = std::move(*made), path, sink = std::move(sink)]() mutable {
    pump_ftp_download(std::move(session), path, sink);
  };
  common::runtime::BlockingPool::instance().submit(std::packaged_task<void()>(std::move(pump)));
  return *size;
}

TextResult<std::string> read_ftp_range(const FtpSettings& s, const std::string& path, std::uint64_t offset,
                                       std::uint64_t length) {
  auto f = FtpSession::connect(s.host, s.port, s.user, s.password, s.limits);
  if (!f) return common::err(std::move(f).error());
  std::string out;
  if (length == 0) {
    f->quit();
    return out;
  }
  // The size, when the server tells it, lets the slice be read straight into one buffer of its final size.
  auto size = f->size(path);
  if (size && *size <= offset) {
    f->quit();
    return out;
  }
  auto started = f->retr(path, offset);
  if (!started) return common::err(std::string(kRetrFailed));
  // One byte past a known end, so the end of the stream arrives without growing the buffer.
  const std::uint64_t expected =
      size ? std::min(length, *size - offset + 1) : std::min<std::uint64_t>(length, kDownloadChunk);
  out.resize(static_cast<std::size_t>(expected));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got == length) {
        // Enough read: the server's reply to the closed data connection tells nothing about our slice.
        (void)started->finish();
        break;
      }
      out.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(length, std::max<std::uint64_t>(out.size() * 2, kDownloadChunk))));
    }
    auto n = started->read_some(out.data() + got, out.size() - got);
    if (!n) return common::err(std::move(n).error());
    if (*n == 0) {
      if (auto done = started->finish(); !done) return common::err(std::move(done).error());
      break;
    }
    got += *n;
  }
  out.resize(got);
  f->quit();
  return out;
}

TextResult<std::uint64_t> ftp_file_size(const FtpSettings& s, const std::string& path) {
  auto f = FtpSession::connect(s.host, s.port, s.user, s.password, s.limits);
  if (!f) return common::err(std::move(f).error());
  auto size = f->size(path);
  if (!size) return common::err(std::string(kRetrFailed));
  f->quit();
  return *size;
}

// ------------------------------------------------------------------ one-shot operations

namespace {

template <class T, class F>
TextResult<T> one_shot(const FtpSettings& s, F work) {
  auto f = FtpSession::connect(s.host, s.port, s.user, s.password, s.limits);
  if (!f) return common::err(std::move(f).error());
  auto out = work(*f);
  if (out) f->quit();
  return out;
}

}  // namespace

TextResult<void> upload_ftp_file(const FtpSettings& s, const std::string& remote_path, const std::string& local_path) {
  return one_shot<void>(s, [&](FtpSession& f) -> TextResult<void> {
    auto source = fs_local::UploadSource::open(local_path);
    if (!source) return common::err(std::move(source).error());
    remote::FilePieces pieces(std::move(*source), kDownloadChunk);
    std::vector<std::string> unreachable;  // a one-shot connection has no later session to remove them
    auto out = store_ftp_file(f, remote_path, std::ref(pieces), unreachable);
    if (!pieces.failure.empty()) return common::err(std::move(pieces.failure));
    return out;
  });
}

TextResult<void> delete_ftp_entry(const FtpSettings& s, const std::string& path) {
  auto f = FtpSession::connect(s.host, s.port, s.user, s.password, s.limits);
  if (!f) return common::err(std::move(f).error());
  auto out = delete_ftp_recursive(*f, path);
  f->quit();
  return out;
}

TextResult<void> delete_ftp_entries(const FtpSettings& s, const std::vector<std::string>& paths) {
  return one_shot<void>(s, [&](FtpSession& f) -> TextResult<void> {
    for (const auto& p : paths)
      if (auto r = delete_ftp_recursive(f, p); !r) return r;
    return {};
  });
}

TextResult<void> rename_ftp_entry(const FtpSettings& s, const std::string& from, const std::string& to) {
  return one_shot<void>(s, [&](FtpSession& f) { return f.rename(from, to); });
}

TextResult<void> create_ftp_directory(const FtpSettings& s, const std::string& path) {
  return one_shot<void>(s, [&](FtpSession& f) { return f.create_dir(path); });
}

TextResult<FtpListing> list_ftp_directory(const FtpSettings& s, const std::string& path) {
  return one_shot<FtpListing>(s, [&](FtpSession& f) -> TextResult<FtpListing> {
    auto listed = f.list_dir(path);
    return listed ? std::move(*listed) : FtpListing{};
  });
}

std::string resolve_ftp_path(const std::optional<std::string>& base, const std::string& relative) {
  std::string b = base.value_or("");
  while (!b.empty() && b.back() == '/') b.pop_back();
  std::string_view r = relative;
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  for (std::size_t start = 0; start <= r.size();) {
    const auto cut = r.find_first_of("/\\", start);
    const auto part = r.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (part == "..") return b.empty() ? std::string("/") : b;
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  if (r.empty()) return b.empty() ? std::string("/") : b;
  b += '/';
  b += r;
  return b;
}

}  // namespace zandrel_functions::fs_ftp
