#include "panel-server/upload_body.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace panel_server::http {

namespace asio = boost::asio;

namespace {

// A pool thread has no runtime of its own: the receive runs on a private context until it completes.
std::optional<std::string> recv_blocking(common::channel::Receiver<std::string>& rx) {
  thread_local asio::io_context ctx;
  ctx.restart();
  auto guard = asio::make_work_guard(ctx);
  std::optional<std::string> got;
  auto receive = rx.recv();
  asio::co_spawn(ctx, std::move(receive), [&](std::exception_ptr e, std::optional<std::string> piece) {
    if (!e) got = std::move(piece);
    guard.reset();
  });
  ctx.run();
  return got;
}

}  // namespace

bool UploadBody::pump(const DecodeSink& sink) {
  bool taken = true;
  collector_.set_output([&](std::string_view decoded) {
    if (taken) taken = sink(decoded);
    return true;
  });
  for (;;) {
    auto piece = recv_blocking(raw_);
    // The reader closes the channel without the empty end piece when the connection failed.
    if (!piece) {
      verdict_->store(BodyVerdict::Cut);
      return false;
    }
    const auto st = piece->empty() ? collector_.finish() : collector_.push(*piece);
    if (st == DecodeStatus::Overflow || st == DecodeStatus::Corrupt) {
      verdict_->store(st == DecodeStatus::Overflow ? BodyVerdict::Overflow : BodyVerdict::Corrupt);
      return false;
    }
    if (piece->empty()) {
      verdict_->store(BodyVerdict::Whole);
      return taken;
    }
  }
}

}  // namespace panel_server::http
