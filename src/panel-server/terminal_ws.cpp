#include "panel-server/terminal_ws.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "panel-server/http_reply.hpp"
#include "panel-server/http_server.hpp"

namespace panel_server {

namespace {

constexpr std::size_t kMaxJoinedFrame = 65'536;
// Terminal input may be a large paste; the event socket keeps the session's default limit.
constexpr std::size_t kMaxPaste = 16u << 20;

std::uint16_t dimension(const nlohmann::json& resize, const char* key, std::uint16_t fallback) {
  if (!resize.is_object()) return fallback;
  const auto it = resize.find(key);
  // Parsed non-negative integers are unsigned; negative, fractional and oversized numbers are not.
  if (it == resize.end() || !it->is_number_unsigned()) return fallback;
  return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
}

}  // namespace

std::optional<TermResize> parse_resize(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto it = value.find("resize");
  if (it == value.end()) return std::nullopt;
  return TermResize{dimension(*it, "rows", 24), dimension(*it, "cols", 80)};
}

ApiCmd terminal_frame_command(PanelSide side, ws::Message message) {
  if (!message.binary) {
    if (auto r = parse_resize(message.data)) return ApiCmd::TerminalResize{side, r->rows, r->cols};
  }
  return ApiCmd::TerminalInput{side, std::move(message.data), std::nullopt};
}

common::Task<void> terminal_output_task(std::string replay, std::uint64_t next_seq,
                                        common::channel::BroadcastReceiver<TermChunk> rx,
                                        std::shared_ptr<ws::Session> session) {
  using Status = common::channel::BroadcastRecv<TermChunk>::Status;
  if (!replay.empty()) {
    auto frame = std::make_shared<const std::string>(std::move(replay));
    const bool sent = co_await session->send_binary(std::move(frame));
    if (!sent) co_return;
  }
  for (;;) {
    auto item = co_await rx.recv();
    if (item.status == Status::Closed) break;
    if (item.status == Status::Lagged) continue;
    if (item.value->seq < next_seq) continue;  // already in the replay
    // Chunks that are already waiting go out together: one frame per chunk makes a socket fall behind a
    // fast burst and lose output that it could otherwise have kept up with.
    TermBytes frame = item.value->data;
    std::string joined;
    while ((joined.empty() ? frame->size() : joined.size()) < kMaxJoinedFrame) {
      auto more = rx.try_recv();
      if (!more || more->status != Status::Value) break;  // a lag or the end shows up on the next recv
      if (more->value->seq < next_seq) continue;
      if (joined.empty()) joined = *frame;
      joined += *more->value->data;
    }
    if (!joined.empty()) frame = std::make_shared<const std::string>(std::move(joined));
    const bool sent = co_await session->send_binary(std::move(frame));
    if (!sent) break;
  }
  session->close();
}

common::Task<void> terminal_input_task(std::shared_ptr<ws::Session> session, CmdSender cmd_tx, PanelSide side) {
  // A paste arrives as one large message and goes to the session whole: it is taken or refused whole, and
  // a refusal is written to this client's terminal alone.
  session->set_max_incoming(kMaxPaste);
  std::size_t largest = 0;
  for (;;) {
    auto message = co_await session->read();
    if (!message) break;
    const std::size_t size = message->data.size();
    largest = std::max(largest, size);
    auto cmd = terminal_frame_command(side, std::move(*message));
    std::optional<ReplyReceiver<void>> answer;
    if (cmd.is<ApiCmd::TerminalInput>()) {
      auto [tx, rx] = reply_channel<void>();
      cmd.as<ApiCmd::TerminalInput>().taken = std::move(tx);
      answer = std::move(rx);
    }
    const bool queued = co_await cmd_tx.send(std::move(cmd));  // a closed queue drops it; reading goes on
    if (!queued || !answer) continue;
    auto taken = co_await answer->recv();
    // A large paste refused was freed by now: give its memory back.
    if (taken && !*taken) http::trim_after_large(size, session->executor());
    if (!taken || *taken) continue;
    auto notice = std::make_shared<const std::string>("\r\n[" + taken->error() + "]\r\n");
    const bool sent = co_await session->send_binary(std::move(notice));
    if (!sent) break;
  }
  // The client is gone: give its connection back now rather than at the next output, and the memory its
  // large messages were read into.
  session->close();
  http::trim_after_large(largest, session->executor());
}

common::Task<http::Response> terminal_ws_handler(http::Request& req, TermMirror left, TermMirror right,
                                                 CmdSender cmd_tx) {
  const std::string_view segment = req.params().empty() ? std::string_view() : req.params().front();
  auto side = side_from_str(percent_decode(segment));
  if (!side) co_return http::error_object(400, side.error());

  // Attached before the shell can be opened, so none of its output can slip past this connection.
  auto attachment = (*side == PanelSide::Left ? left : right).attach();
  http::BeforeOpen nothing_before;
  auto upgraded = co_await req.accept_websocket(std::move(nothing_before));
  if (!upgraded.session) co_return std::move(upgraded.refusal);

  ApiCmd open{ApiCmd::TerminalOpen{*side}};
  (void)co_await cmd_tx.send(std::move(open));

  auto ex = co_await boost::asio::this_coro::executor;
  auto session = std::move(upgraded.session);
  common::runtime::spawn(
      ex, terminal_output_task(std::move(attachment.replay), attachment.next_seq, std::move(attachment.rx), session));
  common::runtime::spawn(ex, terminal_input_task(session, std::move(cmd_tx), *side));
  co_return http::empty_response(101);
}

namespace {
class MirroredTerminalRoutes final : public TerminalRoutes {
 public:
  MirroredTerminalRoutes(TermMirror left, TermMirror right) : left_(std::move(left)), right_(std::move(right)) {}
  common::Task<http::Response> serve(http::Request& req, PanelSide, const CmdSender& cmd_tx) override {
    return terminal_ws_handler(req, left_, right_, cmd_tx);
  }

 private:
  TermMirror left_;
  TermMirror right_;
};
}  // namespace

std::shared_ptr<TerminalRoutes> make_terminal_routes(TermBus left, TermBus right,
                                                     const boost::asio::any_io_executor& ex) {
  return std::make_shared<MirroredTerminalRoutes>(TermMirror::start(std::move(left), ex),
                                                  TermMirror::start(std::move(right), ex));
}

}  // namespace panel_server
