#include "functions/ftp/ftp_ops.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/error.hpp"
#include "common/lossy_names.hpp"
#include "common/path.hpp"
#include "common/runtime.hpp"
#include "functions/local/upload_source.hpp"
#include "functions/remote/store.hpp"
#include "functions/remote/tree_walk.hpp"

namespace zandrel_functions::fs_ftp {

remote::Connector<FtpSession> connector(const FtpSettings& s) {
  return [s] { return FtpSession::connect(s.host, s.port, s.user, s.password, s.limits); };
}

TextResult<std::string> restore_lossy_path(FtpSession& f, const std::string& path, bool last_too) {
  // Panel paths are absolute; a relative one would be read against a folder this walk moves away from.
  if (!path.starts_with('/')) return path;
  const common::lossy::ListFolder list =
      [&f](const std::string& folder, const common::lossy::EachName& each) -> TextResult<common::lossy::Listed> {
    // A folder that cannot be listed leaves the name as it is: the work then fails on it with the
    // server's own answer.
    auto entered = f.cwd(folder);
    auto raw = entered ? f.list_raw() : TextResult<std::string>(common::err(std::move(entered).error()));
    if (!raw) {
      if (f.connection_failed() || f.socket() < 0) return common::err(std::move(raw).error());
      return common::lossy::Listed::unlisted;
    }
    const auto names = listing_names(*raw);
    for (const auto& n : names.files) each(n);
    for (const auto& n : names.folders) each(n);
    return common::lossy::Listed::names;
  };
  return common::lossy::restore_path(path, last_too, list);
}

TextResult<FtpListing> list_ftp_directory_cached(const SessionSlot& slot, const FtpSettings& s,
                                                 const std::string& path) {
  return with_cached_session<FtpListing>(slot, s, [&](FtpSession& f) -> TextResult<FtpListing> {
    auto exact = restore_lossy_path(f, path, true);
    if (!exact) return common::err(std::move(exact).error());
    return f.list_dir(*exact);
  });
}

TextResult<remote::NameSeen> name_seen(FtpSession& f, const std::string& path, bool folder) {
  // Where the server lists the one name, that costs the same in any folder; its folder's listing grows with
  // the folder, and is asked only when the name was not shown alone.
  auto alone = f.listed_alone(path, folder);
  if (!alone) return common::err(std::move(alone).error());
  if (*alone == FtpSession::Alone::shown) return remote::NameSeen::kept;
  // A folder the server will not list cannot tell (an upload-only folder): the name is taken as sent.
  auto entered = f.cwd(common::path::parent(path));
  auto raw = entered ? f.list_raw() : TextResult<std::string>(common::err(std::move(entered).error()));
  if (!raw) {
    if (f.connection_failed() || f.socket() < 0) return common::err(std::move(raw).error());
    return remote::NameSeen::untold;
  }
  auto names = listing_names(*raw);
  names.files.insert(names.files.end(), std::make_move_iterator(names.folders.begin()),
                     std::make_move_iterator(names.folders.end()));
  const auto seen = remote::seen_among(names.files, std::string(common::path::last_name(path)));
  if (seen == remote::NameSeen::kept && *alone == FtpSession::Alone::not_shown) f.distrust_listed_alone();
  return seen;
}

TextResult<void> create_ftp_directory_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& path) {
  return with_cached_session<void>(slot, s, [&](FtpSession& f) -> TextResult<void> {
    auto exact = restore_lossy_path(f, path, false);  // the new name as typed
    if (!exact) return common::err(std::move(exact).error());
    if (auto made = f.create_dir(*exact); !made) return made;
    // Made is made, under whatever name: a refusal from here on must not run the work again.
    auto seen = name_seen(f, *exact, true);
    if (!seen && (f.connection_failed() || f.socket() < 0)) return {};
    if (seen && *seen == remote::NameSeen::changed)
      return common::err(remote::made_under_another_name(std::string(common::path::last_name(*exact))));
    return {};
  });
}

namespace {

bool lost(const FtpSession& f) { return f.connection_failed() || f.socket() < 0; }

// RNFR/RNTO that never replaces an entry the server reads the new name as when that is another name: a server
// that rewrites names (pure-ftpd: control characters, blanks at a name's end) would rename over whatever has
// that name. A rename it did under another name is taken back. `cut`: the connection failed once RNFR went.
TextResult<void> rename_checked(FtpSession& f, const std::string& from, const std::string& to, bool& cut) {
  const std::string name(common::path::last_name(to));
  // A file the server finds is the one named only where the folder lists it so (a replacement asked for).
  if (auto found = f.size(to); found) {
    auto seen = name_seen(f, to, false);
    if (!seen) return common::err(std::move(seen).error());
    if (*seen == remote::NameSeen::changed)
      return common::err(
          fmt::format("the server reads \"{}\" as the name of another file, which it would replace", name));
  } else if (lost(f)) {
    return common::err(std::move(found).error());
  }
  auto done = f.rename(from, to);
  if (!done) {
    cut = f.connection_failed();
    return done;
  }
  // Renamed is renamed: a failure from here on must not run the work again.
  auto seen = name_seen(f, to, true);
  if (!seen || *seen != remote::NameSeen::changed) return {};
  // Its old name is free, and the one it took was (nothing was found under it above).
  (void)f.rename(to, from);
  return common::err(
      fmt::format("the server renamed the entry under another name: its folder does not list \"{}\"", name));
}

// RNFR/RNTO on the cached session, checked (rename_checked) unless the new name is a hidden one of ours. `cut`
// over every attempt: one cut off may have renamed before the next was refused.
TextResult<void> rename_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& from,
                               const std::string& to, bool checked, bool& cut) {
  return with_cached_session<void>(slot, s, [&](FtpSession& f) -> TextResult<void> {
    auto source = restore_lossy_path(f, from, true);
    if (!source) return common::err(std::move(source).error());
    auto target = restore_lossy_path(f, to, false);  // the new name as typed
    if (!target) return common::err(std::move(target).error());
    bool this_cut = false;
    auto done = checked ? rename_checked(f, *source, *target, this_cut) : f.rename(*source, *target);
    if (!checked) this_cut = !done && f.connection_failed();
    cut = cut || this_cut;
    return done;
  });
}

}  // namespace

TextResult<void> rename_ftp_entry_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& from,
                                         const std::string& to) {
  bool cut = false;
  return rename_cached(slot, s, from, to, true, cut);
}

TextResult<void> rename_ftp_aside_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& from,
                                         const std::string& to, bool& may_have_renamed) {
  bool cut = false;
  auto renamed = rename_cached(slot, s, from, to, false, cut);
  may_have_renamed = !renamed && cut;
  return renamed;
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
  return with_cached_session<void>(slot, s, [&](FtpSession& f) -> TextResult<void> {
    auto exact = restore_lossy_path(f, path, true);
    if (!exact) return common::err(std::move(exact).error());
    return delete_ftp_recursive(f, *exact);
  });
}

TextResult<void> FtpSession::delete_entry(const std::string& path) { return delete_ftp_recursive(*this, path); }

TextResult<void> delete_ftp_recursive(FtpSession& f, const std::string& path) {
  if (f.dele(path)) return {};
  auto home = f.pwd();
  if (!home) return common::err(std::move(home).error());
  if (!f.cwd(path)) return f.rmd(path);
  // Children are named by full paths built from the picked one, never from what PWD answers: a name's
  // leading blanks never sit at the start of an argument (where a server might drop them), and a server
  // cannot steer the walk elsewhere.
  const std::string top = path.starts_with('/') ? path : remote::child_path(*home, path);
  remote::TreeSteps steps;
  steps.list = [&](const std::string& folder, const remote::EachListed& each) -> TextResult<void> {
    // A folder that cannot be entered or listed lists nothing (RMD then says why); a connection that failed
    // or was dropped past a bound ends the walk.
    auto entered = f.cwd(folder);
    auto raw = entered ? f.list_raw() : TextResult<std::string>(common::err(std::move(entered).error()));
    if (!raw && (f.connection_failed() || f.socket() < 0)) return common::err(std::move(raw).error());
    auto names = listing_names(raw ? std::string_view(*raw) : std::string_view());
    for (const auto& file : names.files)
      if (auto r = each(file, false); !r) return r;
    for (const auto& folder_name : names.folders)
      if (auto r = each(folder_name, true); !r) return r;
    return {};
  };
  steps.remove_file = [&](const std::string& p) { return f.dele(p); };
  // Out of the folder first: some servers refuse to remove the one they are in.
  steps.remove_folder = [&](const std::string& p, const std::string& parent) {
    (void)f.cwd(parent.empty() ? *home : parent);
    return f.rmd(p);
  };
  steps.connection_failed = [&] { return f.connection_failed() || f.socket() < 0; };
  steps.refusal_ends_walk = true;
  return remote::delete_tree(steps, top);
}

// ------------------------------------------------------------------ writes

TextResult<void> store_ftp_file(FtpSession& f, const std::string& path, const remote::PieceSource& source,
                                remote::Leftovers& leftovers) {
  // A new file too is written under a temporary name: a write cut off (its connection stopped or lost)
  // would leave part of the file under its real name, where nothing tells it from a whole one.
  remote::StoreSteps steps;
  steps.write = [&](const remote::PieceSource& pieces, const std::string& temp, bool& may_remain) {
    may_remain = false;
    return f.write_from(temp, pieces, may_remain);
  };
  // RNTO over a file is refused by some servers: such a refusal means stepping the old one aside. Whether a
  // file is there is asked only then (SIZE answers 550 for none, or for a folder), which keeps the common
  // case, a server that renames over a file or a name that is free, to the transfer and one rename.
  steps.place = [&](const std::string& temp, const std::string& target) {
    auto placed = f.rename(temp, target);
    if (placed || f.connection_failed()) return remote::Placing{std::move(placed), false, true};
    const bool there = static_cast<bool>(f.size(target));
    return remote::Placing{std::move(placed), there && !f.connection_failed(), true};
  };
  steps.rename = [&](const std::string& from, const std::string& to) { return f.rename(from, to); };
  steps.remove = [&](const std::string& p) { return f.remove_made(p); };
  steps.put_back = f.cleaning().put_back;
  steps.stored_size = [&](const std::string& p) -> TextResult<std::optional<std::uint64_t>> {
    auto size = f.size(p);
    if (size) return std::optional<std::uint64_t>(*size);
    // A server without SIZE (not known, not for this type) cannot tell; any other refusal is an answer.
    if (!f.connection_failed() && (f.last_code() == 500 || f.last_code() == 502 || f.last_code() == 504))
      return std::optional<std::uint64_t>();
    return common::err(std::move(size).error());
  };
  steps.name_seen = [&](const std::string& p) { return name_seen(f, p, false); };
  steps.connection_failed = [&] { return f.connection_failed(); };
  return remote::store_via_temporary(steps, source, path, leftovers);
}

// ------------------------------------------------------------------ downloads

bool pump_ftp_download(FtpSession& session, const std::string& path, DownloadSink& sink,
                       const std::function<void()>& whole) {
  auto started = session.retr(path);
  if (!started) {
    sink.fail(kRetrFailed);
    return false;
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
      return false;
    }
    if (*n == 0) {
      // The end marker only when the server says it sent everything: a cut transfer must not pass
      // for the whole file.
      auto done = data.finish();
      if (!done) {
        sink.fail(std::move(done).error());
        return false;
      }
      if (whole) whole();
      sink.end();
      return true;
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
      (void)data.abort();
      return false;
    }
  }
}

namespace {

// A reader's session (an idle one of the provider, else a new login) for a read of `path`, and the path
// with the entry's own bytes.
TextResult<std::pair<FtpSession, std::string>> reader_for(const SessionSlot& slot, const FtpSettings& s,
                                                          const std::string& path) {
  auto made = remote::take_reader(*slot, connector(s));
  if (!made) return common::err(std::move(made).error());
  auto exact = restore_lossy_path(*made, path, true);
  if (!exact) return common::err(std::move(exact).error());
  return std::pair<FtpSession, std::string>(std::move(*made), std::move(*exact));
}

// Starts the pump on the pool; its session goes back to the provider's readers once the file came whole,
// before the reader hears the end: the next file of a copy then takes it rather than logging in again.
void start_pump(const SessionSlot& slot, FtpSession session, std::string path, DownloadSink sink) {
  auto pump = [slot, session = std::move(session), path = std::move(path), sink = std::move(sink)]() mutable {
    (void)pump_ftp_download(session, path, sink, [&] { remote::give_back(*slot, std::move(session)); });
  };
  common::runtime::BlockingPool::instance().submit(std::move(pump));
}

}  // namespace

TextResult<std::uint64_t> start_ftp_download(const SessionSlot& slot, const FtpSettings& s, const std::string& asked,
                                             DownloadSink sink) {
  auto made = reader_for(slot, s, asked);
  if (!made) return common::err(std::move(made).error());
  auto& [session, path] = *made;
  const auto size = session.size(path);
  const std::uint64_t known = size ? *size : 0;
  start_pump(slot, std::move(session), std::move(path), std::move(sink));
  return known;
}

TextResult<std::uint64_t> start_sized_ftp_download(const SessionSlot& slot, const FtpSettings& s,
                                                   const std::string& asked, std::uint64_t limit, DownloadSink sink) {
  auto made = reader_for(slot, s, asked);
  if (!made) return common::err(std::move(made).error());
  auto& [session, path] = *made;
  const auto size = session.size(path);
  if (!size) return common::err(std::string(kRetrFailed));
  if (*size == 0 || *size > limit) {
    remote::give_back(*slot, std::move(session));
    return *size;
  }
  start_pump(slot, std::move(session), std::move(path), std::move(sink));
  return *size;
}

namespace {

// Up to `length` bytes from `offset` (the caller keeps the range within the size it stamped): REST and
// RETR, and once the range is read the transfer is aborted, so the session goes on with the next command.
TextResult<std::string> read_slice(FtpSession& f, const std::string& path, std::uint64_t offset, std::uint64_t length) {
  std::string out;
  if (length == 0) return out;
  auto started = f.retr(path, offset);
  if (!started) return common::err(f.connection_failed() ? std::move(started).error() : std::string(kRetrFailed));
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, kDownloadChunk)));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got == length) {
        if (auto stopped = started->abort(); !stopped) return common::err(std::move(stopped).error());
        break;
      }
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, out.size() * 2)));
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
  return out;
}

// Runs `op` on the cached session with the path as the server names it. A failure the server answered
// (the connection still good) is returned as a refusal that keeps the session.
template <class T>
TextResult<T> on_cached_file(const SessionSlot& slot, const FtpSettings& s, const std::string& asked,
                             const std::function<TextResult<T>(FtpSession&, const std::string&)>& op) {
  std::optional<std::string> refused;
  std::function<TextResult<T>(FtpSession&)> work = [&](FtpSession& f) -> TextResult<T> {
    auto exact = restore_lossy_path(f, asked, true);
    TextResult<T> out = exact ? op(f, *exact) : common::err(std::move(exact).error());
    if (out || f.connection_failed() || f.socket() < 0) return out;
    refused = std::move(out).error();
    return T{};
  };
  auto out = with_cached_session<T>(slot, s, work);
  if (out && refused) return common::err(std::move(*refused));
  return out;
}

}  // namespace

TextResult<std::string> read_ftp_range_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& asked,
                                              std::uint64_t offset, std::uint64_t length) {
  std::function<TextResult<std::string>(FtpSession&, const std::string&)> op =
      [offset, length](FtpSession& f, const std::string& path) { return read_slice(f, path, offset, length); };
  return on_cached_file<std::string>(slot, s, asked, op);
}

TextResult<std::uint64_t> ftp_file_size_cached(const SessionSlot& slot, const FtpSettings& s,
                                               const std::string& asked) {
  std::function<TextResult<std::uint64_t>(FtpSession&, const std::string&)> op =
      [](FtpSession& f, const std::string& path) -> TextResult<std::uint64_t> {
    auto size = f.size(path);
    if (!size) return common::err(f.connection_failed() ? std::move(size).error() : std::string(kRetrFailed));
    return *size;
  };
  return on_cached_file<std::uint64_t>(slot, s, asked, op);
}

TextResult<FtpStamp> ftp_file_stamp_cached(const SessionSlot& slot, const FtpSettings& s, const std::string& asked) {
  std::function<TextResult<FtpStamp>(FtpSession&, const std::string&)> op =
      [](FtpSession& f, const std::string& path) -> TextResult<FtpStamp> {
    auto size = f.size(path);
    if (!size) return common::err(f.connection_failed() ? std::move(size).error() : std::string(kRetrFailed));
    auto time = f.mdtm(path);
    if (!time && f.connection_failed()) return common::err(std::move(time).error());
    return FtpStamp{*size, time ? *time : 0};
  };
  return on_cached_file<FtpStamp>(slot, s, asked, op);
}

// ------------------------------------------------------------------ uploads

TextResult<void> upload_ftp_file(const FtpSettings& s, const std::string& remote_path, const std::string& local_path,
                                 remote::Leftovers* leftovers) {
  auto f = FtpSession::connect(s.host, s.port, s.user, s.password, s.limits);
  if (!f) return common::err(std::move(f).error());
  auto source = fs_local::UploadSource::open(local_path);
  if (!source) return common::err(std::move(source).error());
  remote::FilePieces pieces(std::move(*source), kDownloadChunk);
  remote::Leftovers none;
  auto out = store_ftp_file(*f, remote_path, std::ref(pieces), leftovers ? *leftovers : none);
  if (!pieces.failure.empty()) return common::err(std::move(pieces.failure));
  if (out) f->quit();
  return out;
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
