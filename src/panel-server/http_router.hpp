#pragma once
// Our route table: method plus a path pattern whose "{name}" placeholders match exactly one non-empty
// segment; the first registered route whose method and path both match takes the request.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "panel-server/http_request.hpp"

namespace panel_server::http {

using Handler = std::function<common::Task<Response>(Request&)>;

class Router {
 public:
  void add(bhttp::verb method, std::string_view pattern, Handler handler);

  // The handler for the request, with its params filled in; null when no route takes it (404).
  const Handler* match(Request& req) const;

  struct Route {
    bhttp::verb method;
    std::string pattern;
    std::vector<std::string> segments;  // "{}" for a placeholder
    Handler handler;
  };
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace panel_server::http
