#include "bench_routes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "panel-server/bodies.hpp"
#include "panel-server/http_reply.hpp"
#include "panel-server/records.hpp"

namespace varnolt_bench {

namespace {

using common::Task;
using panel_server::ApiState;
using panel_server::http::Request;
using panel_server::http::Response;
namespace http = panel_server::http;

// The state-bytes floor: one state reply's bytes, kept once and sent from where they are held, as the
// state route sends its text, so the difference between the two is the panels' share.
class KeptState {
 public:
  void keep(std::vector<Request::SharedText> pieces) {
    std::lock_guard lock(mutex_);
    pieces_ = std::move(pieces);
  }
  std::vector<Request::SharedText> pieces() const {
    std::lock_guard lock(mutex_);
    return pieces_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Request::SharedText> pieces_;
};

Task<Response> keep_state_bytes(Request& req, const ApiState& st, KeptState& kept) {
  auto side = panel_server::PanelSide::Left;
  if (req.query() == "side=right")
    side = panel_server::PanelSide::Right;
  else if (!req.query().empty() && req.query() != "side=left")
    co_return http::json_response(400, "{}");
  auto [tx, rx] = panel_server::reply_channel<panel_server::ApiPanelState>();
  panel_server::ApiCmd cmd{panel_server::ApiCmd::ReadState{side, std::move(tx)}};
  auto sender = st.cmd_tx;
  auto sending = sender.send(std::move(cmd));
  const bool queued = co_await std::move(sending);
  if (!queued) co_return http::json_response(503, "{}");
  auto reply = co_await rx.recv();
  if (!reply || !*reply) co_return http::json_response(500, "{}");
  auto text = panel_server::state_text_pieces(reply->value());
  kept.keep({std::make_shared<const std::string>(std::move(text.head)), std::move(text.entries),
             std::make_shared<const std::string>(std::move(text.tail))});
  co_return http::json_response(200, "{}");
}

Task<Response> send_state_bytes(Request& req, const KeptState& kept) {
  auto pieces = kept.pieces();
  if (pieces.empty()) co_return http::json_response(404, "{}");
  req.shared_reply(std::move(pieces));
  co_return http::json_response(200, std::string());
}

// The listing's floor, in the same server and on the same folder as a panel lists it; nothing kept.
Task<Response> list_floor(Request& req) {
  auto q = panel_server::read_query<panel_server::FileQuery>(req.query());
  if (!q) co_return http::json_response(400, "{}");
  DIR* dir = ::opendir(q->path.c_str());
  if (!dir) co_return http::json_response(404, "{}");
  std::size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
  }
  ::closedir(dir);
  co_return http::json_response(200, "{\"entries\":" + std::to_string(n) + "}");
}

// For telling held caches from free memory the allocator keeps: glibc's malloc_info (one <heap> per
// arena) and the sums of mallinfo2.
Task<Response> malloc_account(Request&) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::string xml;
  if (FILE* f = ::open_memstream(&buf, &len)) {
    (void)::malloc_info(0, f);
    std::fclose(f);
    xml.assign(buf, len);
    std::free(buf);
  }
  const auto m = ::mallinfo2();
  nlohmann::json out = {
      {"in_use", m.uordblks + m.hblkhd}, {"free", m.fordblks}, {"mmapped", m.hblkhd}, {"arena", m.arena},
      {"releasable", m.keepcost},        {"info", xml}};
  co_return http::json_response(200, out.dump());
}

}  // namespace

void add_bench_routes(http::Router& router, std::shared_ptr<const ApiState> state) {
  namespace bhttp = boost::beast::http;
  auto kept = std::make_shared<KeptState>();
  router.add(bhttp::verb::post, "/api/bench/state-bytes",
             [state, kept](Request& req) { return keep_state_bytes(req, *state, *kept); });
  router.add(bhttp::verb::get, "/api/bench/state-bytes", [kept](Request& req) { return send_state_bytes(req, *kept); });
  router.add(bhttp::verb::get, "/api/bench/list-floor", list_floor);
  router.add(bhttp::verb::get, "/api/bench/malloc", malloc_account);
}

}  // namespace varnolt_bench
