/*
 * Registers routes in order and picks the first one whose method matches and whose segments line
 * up with the request path. Both patterns and paths are split the same way, placeholders are
 * stored as "{}", and the values they capture are left in the request.
 */
#include "panel-server/http_router.hpp"

namespace panel_server::http {
namespace {

// Drops one leading slash and keeps empty segments, so "/a//b/" gives "a", "", "b", "".
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void Router::add(bhttp::verb method, std::string_view pattern, Handler handler) {
  Route r{method, std::string(pattern), {}, std::move(handler)};
  for (auto seg : split(pattern)) {
    const bool placeholder = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    r.segments.emplace_back(placeholder ? std::string_view("{}") : seg);
  }
  routes_.push_back(std::move(r));
}

const Handler* Router::match(Request& req) const {
  const auto segs = split(req.path());
  for (const auto& r : routes_) {
    if (r.method != req.method() || r.segments.size() != segs.size()) continue;
    std::vector<std::string_view> params;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (r.segments[i] == "{}") {
        // A placeholder refuses an empty segment, so "/files/" does not match "/files/{id}".
        if (segs[i].empty())
          ok = false;
        else
          params.push_back(segs[i]);
      } else {
        ok = r.segments[i] == segs[i];
      }
    }
    if (ok) {
      // Params are set only on a match, and they view the request's own path.
      req.params_ = std::move(params);
      return &r.handler;
    }
  }
  return nullptr;
}

}  // namespace panel_server::http
