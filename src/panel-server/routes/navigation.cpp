#include "panel-server/routes/handlers.hpp"

#include <atomic>
#include <mutex>
#ifdef VARNOLT_BENCH_ROUTES
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#endif

#include "panel-server/routes/support.hpp"

namespace panel_server::routes {

// The routes that take only a typed side.
template <class Kind>
Task<Response> side_only(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto make = [&](Reply<void> r) { return Kind{*side, std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

#ifdef VARNOLT_BENCH_ROUTES
// The benchmarks' floor: POST /api/bench/state-bytes asks the next state reply to keep its bytes, and GET
// sends those bytes again through the same server without asking the panels. Built only with the
// benchmarks; a state reply that nobody asked to keep costs one atomic read.
std::mutex state_bytes_mutex;
std::shared_ptr<const std::string> state_bytes;
std::atomic<bool> keep_state_bytes{false};

void remember_state_bytes(const std::vector<Request::SharedText>& pieces) {
  if (!keep_state_bytes.exchange(false)) return;
  std::string joined;
  for (const auto& p : pieces) joined += *p;
  auto copy = std::make_shared<const std::string>(std::move(joined));
  std::lock_guard lock(state_bytes_mutex);
  state_bytes = std::move(copy);
}

Task<Response> arm_state_bytes(Request&, const ApiState&) {
  keep_state_bytes = true;
  co_return http::json_response(200, "{}");
}

// Sent the way the state reply sends its text: from where it is held, without a copy per reply.
Task<Response> bench_state_bytes(Request& req, const ApiState&) {
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(state_bytes_mutex);
    bytes = state_bytes;
  }
  if (!bytes) co_return http::json_response(404, "{}");
  req.shared_reply({std::move(bytes)});
  co_return http::json_response(200, std::string());
}

// The listing's floor, in the same server and on the same folder as a panel lists it: readdir and one
// fstatat per entry of the native folder GET /api/bench/list-floor?path=..., nothing kept; answers the count.
Task<Response> bench_list_floor(Request& req, const ApiState&) {
  auto q = query<FileQuery>(req);
  if (!q) co_return std::move(q).error();
  DIR* dir = ::opendir(q->path.c_str());
  if (!dir) co_return http::json_response(404, "{}");
  std::size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    struct stat st{};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
  }
  ::closedir(dir);
  co_return http::json_response(200, "{\"entries\":" + std::to_string(n) + "}");
}

// The allocator's own account, for telling held caches from free memory it keeps: glibc's malloc_info
// (one <heap> per arena) and the sums of mallinfo2.
Task<Response> bench_malloc(Request&, const ApiState&) {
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
  nlohmann::json out = {{"in_use", m.uordblks + m.hblkhd}, {"free", m.fordblks}, {"mmapped", m.hblkhd},
                        {"arena", m.arena}, {"releasable", m.keepcost}, {"info", xml}};
  co_return http::json_response(200, out.dump());
}
#endif

Task<Response> get_panel_state(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto [tx, rx] = reply_channel<ApiPanelState>();
  ApiCmd cmd{ApiCmd::ReadState{*side, std::move(tx)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
  // The entries' text goes out as the listing's cache holds it: 1.3 MB for 10,000 entries, which a copy
  // per reply would allocate on every worker thread.
  co_return answer(reply, [&req](const ApiPanelState& v) {
    auto pieces = state_text_pieces(v);
    std::vector<Request::SharedText> body = {std::make_shared<const std::string>(std::move(pieces.head)),
                                             std::move(pieces.entries),
                                             std::make_shared<const std::string>(std::move(pieces.tail))};
#ifdef VARNOLT_BENCH_ROUTES
    remember_state_bytes(body);
#endif
    req.shared_reply(std::move(body));
    return http::json_response(200, std::string());
  });
}

Task<Response> breadcrumb(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<BreadcrumbBody>(req);
  if (!body) co_return std::move(body).error();
  auto make = [&](Reply<void> r) { return ApiCmd::GoToLevel{*side, body->level, std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> enter(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<EnterBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul(body->name)) co_return std::move(*r);
  auto make = [&](Reply<void> r) { return ApiCmd::Enter{*side, std::move(body->name), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

template <class Kind>
Task<Response> tab_command(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto id = parse_u32_segment(req.params().at(1));
  if (!id) co_return refusal(id.error());
  auto make = [&](Reply<void> r) { return Kind{*side, *id, std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

template Task<Response> side_only<ApiCmd::GoHome>(Request&, const ApiState&);
template Task<Response> side_only<ApiCmd::GoUp>(Request&, const ApiState&);
template Task<Response> side_only<ApiCmd::GoBack>(Request&, const ApiState&);
template Task<Response> side_only<ApiCmd::GoForward>(Request&, const ApiState&);
template Task<Response> side_only<ApiCmd::AddTab>(Request&, const ApiState&);
template Task<Response> tab_command<ApiCmd::CloseTab>(Request&, const ApiState&);
template Task<Response> tab_command<ApiCmd::SwitchTab>(Request&, const ApiState&);

}  // namespace panel_server::routes
