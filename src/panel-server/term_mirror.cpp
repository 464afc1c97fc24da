/*
 * Keeps a bounded scrollback of terminal output and sends each new chunk to attached viewers.
 * mirror_task appends each chunk from the terminal bus under the shared mutex, which gives it a
 * sequence number, then broadcasts it with that number outside the lock. attach takes the same
 * mutex to capture the replay, the next sequence number and a new subscription together. Because
 * sending happens after the lock is released, a viewer may also receive live chunks whose number
 * is below the one it was given; those are already in its replay.
 */
#include "panel-server/term_mirror.hpp"

#include "common/runtime.hpp"

namespace panel_server {

using common::channel::BroadcastRecv;

std::uint64_t TermScrollback::append(TermBytes data) {
  const auto seq = next_seq++;
  total_bytes += data->size();
  chunks.push_back({seq, std::move(data)});
  // The oldest whole chunks are dropped until the total fits. A chunk larger than kMaxBytes is
  // dropped itself, leaving the scrollback empty, while next_seq has still advanced.
  while (total_bytes > kMaxBytes && !chunks.empty()) {
    total_bytes -= chunks.front().data->size();
    chunks.pop_front();
  }
  return seq;
}

std::string TermScrollback::replay() const {
  std::string out;
  out.reserve(total_bytes);
  for (const auto& c : chunks) out += *c.data;
  return out;
}

namespace {

// The only writer of the scrollback and the only publisher on the mirror channel.
common::Task<void> mirror_task(common::channel::BroadcastReceiver<std::string> bus,
                               std::shared_ptr<TermMirror::Shared> shared,
                               common::channel::BroadcastSender<TermChunk> tx) {
  for (;;) {
    auto item = co_await bus.recv();
    if (item.status == BroadcastRecv<std::string>::Status::Closed) break;
    // Items missed while lagging are skipped, so they appear in neither the scrollback nor the
    // broadcast.
    if (item.status == BroadcastRecv<std::string>::Status::Lagged) continue;
    std::uint64_t seq;
    {
      std::lock_guard lk(shared->m);
      seq = shared->scrollback.append(item.value);
    }
    (void)tx.send(TermChunk{seq, std::move(item.value)});
  }
}

}  // namespace

TermMirror TermMirror::start(TermBusSender bus, const boost::asio::any_io_executor& ex) {
  auto shared = std::make_shared<Shared>();
  auto [tx, first_rx] = common::channel::broadcast<TermChunk>(kChannelCapacity);
  { auto drop = std::move(first_rx); }
  // The bus is subscribed before the task is spawned, so output sent in between is queued for it
  // rather than missed.
  auto rx = bus.subscribe();
  common::runtime::spawn(ex, mirror_task(std::move(rx), shared, tx));
  return TermMirror(std::move(shared), std::move(tx));
}

TermMirror::Attachment TermMirror::attach() const {
  std::lock_guard lk(shared_->m);
  auto rx = tx_.subscribe();
  // next_seq is read under the lock, so it names the first chunk that is not part of this replay.
  return Attachment{shared_->scrollback.replay(), shared_->scrollback.next_seq, std::move(rx)};
}

}  // namespace panel_server
