#include "functions/sftp/stripes.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel_functions::fs_sftp {

namespace {

// What the readers of one transfer share. Only the first reader sets `over`; helpers never wait on
// anything but it, so a helper the pool starts late (or never) cannot hold the transfer up.
struct Stripes {
  std::mutex mutex;
  std::condition_variable moved;
  std::uint64_t count = 0;
  std::uint64_t claimed = 0;  // stripes below this one have a reader
  std::uint64_t turn = 0;     // the stripe to hand on next
  std::uint64_t window = 0;   // stripes claimed past `turn` at most: what bounds the memory
  // Stripes read and waiting for their turn: their bytes, or their failure.
  struct Read {
    std::string bytes;
    std::optional<std::string> failure;
  };
  std::map<std::uint64_t, Read> read;
  std::vector<std::string> spare;  // buffers handed on, kept for the next stripes
  bool over = false;
  unsigned helpers = 0;     // helpers started and not yet gone (each may hold a connection)
  unsigned connecting = 0;  // helpers still making their connection
  unsigned ready = 0;       // helpers that opened the file
  bool striping = false;    // helpers claim only once one connection alone was timed
  bool alone = false;       // striping was not faster than one connection: no more claims
};

// How much faster than one connection the stripes must be to go on: each stripe costs the server a
// jump, and more connections cost it more work. Once past their first trial they are judged again over
// every `trial` stripes and kept while they are no slower than one connection: a server whose jumps
// cost it more as they pile up (a read-ahead started over on every handle) shows it only later.
constexpr double kStripingGain = 1.2;
constexpr double kKeptGain = 1.0;

// Reads `stripes` stripes from stripe `k` on into `buffer`; its failure, or nothing when they came whole.
std::optional<std::string> read_stripe(SftpSession::Reader& reader, std::uint64_t k, std::uint64_t size,
                                       std::size_t stripe, std::string& buffer, std::uint64_t stripes = 1) {
  try {
    const auto offset = k * stripe;
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(stripes * stripe, size - offset)));
    auto n = reader.read_at(offset, buffer);
    if (!n) return std::move(n).error();
    // A shorter file would leave a gap before the next stripe's bytes.
    if (*n != buffer.size()) return std::string(kChangedWhileRead);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// A helper's own connection with the file open on it; no reader when it could not connect or open.
struct HelperReader {
  HelperReader(const Connector& connect, const std::string& path) : session(connect()) {
    if (session)
      if (auto opened = session->open_for_read(path)) reader.emplace(std::move(*opened));
  }
  TextResult<SftpSession> session;
  std::optional<SftpSession::Reader> reader;  // after the session: the file is closed before its connection
};

void help(Stripes& s, const Connector& connect, const std::string& path, std::uint64_t size, std::size_t stripe) {
  {
    std::lock_guard lock(s.mutex);
    if (s.over) return;
    ++s.helpers;
    ++s.connecting;
  }
  {
    HelperReader helper(connect, path);
    auto& reader = helper.reader;
    {
      std::lock_guard lock(s.mutex);
      --s.connecting;
      if (reader) ++s.ready;
      s.moved.notify_all();
    }
    while (reader) {
      std::unique_lock lock(s.mutex);
      const auto done = [&] { return s.over || s.alone || s.claimed == s.count; };
      s.moved.wait(lock, [&] { return done() || (s.striping && s.claimed < s.turn + s.window); });
      if (done()) break;
      const auto k = s.claimed++;
      std::string buffer;
      if (!s.spare.empty()) {
        buffer = std::move(s.spare.back());
        s.spare.pop_back();
      }
      lock.unlock();
      auto failure = read_stripe(*reader, k, size, stripe, buffer);
      const bool failed = failure.has_value();
      lock.lock();
      s.read.emplace(k, Stripes::Read{std::move(buffer), std::move(failure)});
      s.moved.notify_all();
      if (failed) break;
    }
  }
  std::lock_guard lock(s.mutex);
  --s.helpers;
  s.moved.notify_all();
}

// Ends the helpers' part however the first reader leaves: none claims or waits any longer, and the
// transfer is over once the last of them closed its connection.
template <class Shared>
class HelpersEnd {
 public:
  explicit HelpersEnd(Shared& s) : s_(s) {}
  HelpersEnd(const HelpersEnd&) = delete;
  HelpersEnd& operator=(const HelpersEnd&) = delete;
  ~HelpersEnd() {
    std::unique_lock lock(s_.mutex);
    s_.over = true;
    s_.moved.notify_all();
    s_.moved.wait(lock, [&] { return s_.helpers == 0; });
  }

 private:
  Shared& s_;
};

// What the connections of a transfer written at offsets share: the next offset nobody claimed, the
// bytes written, the first failure (every connection stops at it) and the helpers still running.
struct Runs {
  std::mutex mutex;
  std::condition_variable moved;
  std::uint64_t size = 0;
  std::uint64_t piece = 0;
  std::uint64_t next = 0;
  std::uint64_t written = 0;
  std::optional<std::string> failure;
  bool over = false;
  unsigned helpers = 0;

  // The next run to read, [offset, offset + length); none once all are claimed or the transfer ended.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> claim() {
    std::lock_guard lock(mutex);
    if (over || failure || next >= size) return std::nullopt;
    const auto at = next;
    const auto length = std::min(piece, size - at);
    next += length;
    return std::pair{at, length};
  }
  bool ended() {
    std::lock_guard lock(mutex);
    return over || failure.has_value();
  }
  void wrote(std::uint64_t n) {
    std::lock_guard lock(mutex);
    written += n;
  }
  void failed(std::string why) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(why);
    moved.notify_all();
  }
};

// Reads `length` bytes from `at` over `reader` into `write`, a buffer at a time, requests running on to the
// run's end and no further. A short read is a file that shrank: its gap must never pass for bytes.
std::optional<std::string> read_run(Runs& r, SftpSession::Reader& reader, std::uint64_t at, std::uint64_t length,
                                    std::string& buffer, const OffsetWriter& write) {
  try {
    const auto end = at + length;
    while (at < end) {
      if (r.ended()) return std::nullopt;  // another connection failed: its failure is the transfer's
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
      auto n = reader.read_at(at, std::span(buffer.data(), want), at + want < end);
      if (!n) return std::move(n).error();
      if (*n != want) return std::string(kChangedWhileRead);
      if (const int e = write(at, std::string_view(buffer.data(), want)); e != 0)
        return common::error::os_error_text(e);
      r.wrote(want);
      at += want;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// One read of a run. The library keeps up to four times a read's length of answers in flight and in
// memory, so five connections hold about 12 MiB with their buffers.
constexpr std::size_t kRunReadSize = std::size_t{512} << 10;

// Runs claimed by `reader` until none is left or the transfer failed.
void read_runs(Runs& r, SftpSession::Reader& reader, const OffsetWriter& write) {
  std::string buffer(kRunReadSize, '\0');
  while (auto run = r.claim())
    if (auto failure = read_run(r, reader, run->first, run->second, buffer, write)) {
      r.failed(std::move(*failure));
      return;
    }
}

void help_at_offsets(Runs& r, const Connector& connect, const std::string& path, const OffsetWriter& write) {
  {
    std::lock_guard lock(r.mutex);
    if (r.over) return;
    ++r.helpers;
  }
  {
    // One that cannot connect or open leaves its runs to the others.
    HelperReader helper(connect, path);
    if (helper.reader) read_runs(r, *helper.reader, write);
  }
  std::lock_guard lock(r.mutex);
  --r.helpers;
  r.moved.notify_all();
}

}  // namespace

TextResult<std::uint64_t> read_at_offsets(SftpSession& first, const Connector& connect, const std::string& path,
                                          std::uint64_t size, const ParallelReads& how, const OffsetWriter& write,
                                          const PumpStarter& start) {
  auto opened = first.open_for_read(path);
  if (!opened) return common::err("SFTP Open Error: " + opened.error());
  auto shared = std::make_shared<Runs>();
  auto& r = *shared;
  r.size = size;
  r.piece = how.streams > 0 ? std::max<std::uint64_t>(how.piece, kPumpReadSize) : std::max<std::uint64_t>(size, 1);
  const HelpersEnd end(r);
  // Helpers only for runs left once this connection took the first; each starts on the pool.
  for (unsigned i = 0; i < how.streams && r.piece * (i + 1) < size; ++i)
    start([shared, connect, path, write] { help_at_offsets(*shared, connect, path, write); });
  read_runs(r, *opened, write);
  {
    // Whole only once every helper that started has read its last run.
    std::unique_lock lock(r.mutex);
    r.moved.wait(lock, [&] { return r.helpers == 0 || r.failure.has_value(); });
    if (r.failure) return common::err(*r.failure);
  }
  // Bytes past the size read at the start (a file still growing) follow, as one stream would give them.
  std::string buffer(kPumpReadSize, '\0');
  for (std::uint64_t at = size;;) {
    auto n = opened->read_at(at, buffer, true);
    if (!n) return common::err(std::move(n).error());
    if (*n == 0) break;
    if (const int e = write(at, std::string_view(buffer.data(), *n)); e != 0) return common::error::os_fail(e);
    r.wrote(*n);
    at += *n;
  }
  std::lock_guard lock(r.mutex);
  return r.written;
}

void pump_in_stripes(SftpSession& first, const Connector& connect, const std::string& path, std::uint64_t size,
                     const ParallelReads& how, const SftpSession::Sink& sink, const PumpStarter& start) {
  auto opened = first.open_for_read(path);
  if (!opened) {
    sink({{}, "SFTP Open Error: " + opened.error()});
    return;
  }
  auto shared = std::make_shared<Stripes>();
  auto& s = *shared;
  // Rounded up without adding to `size`, which a server may give as large as it likes.
  s.count = size / how.stripe + (size % how.stripe != 0 ? 1 : 0);
  s.window = std::uint64_t{2} * how.streams;
  const HelpersEnd end(s);
  // The helpers read; this thread hands on, reading only a stripe nobody has taken when its turn comes
  // (before the helpers are connected, or when none could be).
  for (unsigned i = 0; i < how.streams && i + 1 < s.count; ++i)
    start([shared, connect, path, size, stripe = how.stripe] { help(*shared, connect, path, size, stripe); });

  // False once the transfer is over: a failure was sent, or the reader went away.
  const auto hand_on = [&](std::string_view bytes, std::optional<std::string> failure) {
    if (failure) {
      (void)sink({{}, std::move(failure)});
      return false;
    }
    for (std::size_t at = 0; at < bytes.size(); at += kBlockSize)
      if (!sink({std::string(bytes.substr(at, kBlockSize)), std::nullopt})) return false;
    return true;
  };
  using Clock = std::chrono::steady_clock;
  const auto rate = [&](std::uint64_t stripes, Clock::time_point since) {
    const std::chrono::duration<double> spent = Clock::now() - since;
    return static_cast<double>(stripes * how.stripe) / std::max(spent.count(), 1e-6);
  };
  std::string buffer;
  std::uint64_t k = 0;
  // One connection alone first, timed over the probe's stripes read as one piece (nothing is asked past
  // them: the helpers may take the next ones).
  double alone_rate = 0;
  if (how.probe > 0 && s.count > how.probe) {
    {
      std::lock_guard lock(s.mutex);
      s.claimed = how.probe;
    }
    const auto began = Clock::now();
    auto failure = read_stripe(*opened, 0, size, how.stripe, buffer, how.probe);
    if (!hand_on(buffer, std::move(failure))) return;
    alone_rate = rate(how.probe, began);
    std::string().swap(buffer);  // stripes from here on
    k = how.probe;
    std::lock_guard lock(s.mutex);
    s.turn = k;
  } else {
    std::lock_guard lock(s.mutex);
    s.striping = true;
  }
  std::uint64_t tail_from = size;
  std::uint64_t trial_from = 0;
  auto trial_began = Clock::now();
  double gain = kStripingGain;
  for (; k < s.count; ++k) {
    std::unique_lock lock(s.mutex);
    if (s.striping && alone_rate > 0 && k == trial_from) trial_began = Clock::now();
    if (!s.striping && s.connecting == 0 && s.ready > 0) {
      s.striping = true;
      s.moved.notify_all();
      // Timed once each helper handed on its first stripe: a connection's first read (its requests
      // still growing, a server starting a reader for the handle) is no sample of its pace.
      trial_from = k + s.ready;
    } else if (s.striping && alone_rate > 0 && k == trial_from + how.trial && !s.alone) {
      if (rate(how.trial, trial_began) < alone_rate * gain) {
        s.alone = true;
        s.moved.notify_all();
      } else {
        trial_from = k;
        trial_began = Clock::now();
        gain = kKeptGain;
      }
    }
    if (s.claimed == k && s.alone) {
      // The rest on this connection, as one stream reads it.
      s.claimed = s.count;
      tail_from = k * how.stripe;
      break;
    }
    if (s.claimed == k) {
      ++s.claimed;
      lock.unlock();
      auto failure = read_stripe(*opened, k, size, how.stripe, buffer);
      if (!hand_on(buffer, std::move(failure))) return;
      lock.lock();
    } else {
      s.moved.wait(lock, [&] { return s.read.contains(k); });
      auto taken = std::move(s.read.extract(k).mapped());
      lock.unlock();
      if (!hand_on(taken.bytes, std::move(taken.failure))) return;
      lock.lock();
      s.spare.push_back(std::move(taken.bytes));
    }
    s.turn = k + 1;
    s.moved.notify_all();
  }
  // Bytes past the size read at the start (a file still growing) follow, as one stream would give them.
  buffer.resize(kPumpReadSize);
  for (std::uint64_t at = tail_from;;) {
    auto n = opened->read_at(at, buffer, true);
    if (!n) {
      (void)sink({{}, std::move(n).error()});
      return;
    }
    if (*n == 0) {
      (void)sink({});
      return;
    }
    at += *n;
    if (!hand_on(std::string_view(buffer.data(), *n), std::nullopt)) return;
  }
}

}  // namespace zandrel_functions::fs_sftp
