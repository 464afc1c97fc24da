/*
 * Handles the navigation routes and the panel's state. Each route checks the typed side from the
 * path, then sends one command through void_command, or through round_trip when a value comes
 * back. `side_only` and `tab_command` are generic over the command kind and are explicitly
 * instantiated at the end for every kind routes.cpp registers.
 */
#include "panel-server/routes/handlers.hpp"

#include "panel-server/routes/support.hpp"

namespace panel_server::routes {

// The routes that take only a typed side.
template <class Kind>
Task<Response> side_only(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  // The kind is built from the side and the reply sender alone.
  auto make = [&](Reply<void> r) { return Kind{*side, std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> get_panel_state(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto [tx, rx] = reply_channel<ApiPanelState>();
  ApiCmd cmd{ApiCmd::ReadState{*side, std::move(tx)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
  // The entries' text goes out as the listing's cache holds it: 1.3 MB for 10,000 entries, which a copy
  // per reply would allocate on every worker thread.
  co_return answer(reply, [&req](const ApiPanelState& v) {
    // The entries' text is a shared piece reused as is; only the head and tail are newly built
    // strings.
    auto pieces = state_text_pieces(v);
    std::vector<Request::SharedText> body = {std::make_shared<const std::string>(std::move(pieces.head)),
                                             std::move(pieces.entries),
                                             std::make_shared<const std::string>(std::move(pieces.tail))};
    // The body is handed over through shared_reply as three pieces; the response returned here has
    // an empty body string.
    req.shared_reply(std::move(body));
    return http::json_response(200, std::string());
  });
}

Task<Response> breadcrumb(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<BreadcrumbBody>(req);
  if (!body) co_return std::move(body).error();
  // The level from the body is passed through without a check here.
  auto make = [&](Reply<void> r) { return ApiCmd::GoToLevel{*side, body->level, std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> enter(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<EnterBody>(req);
  if (!body) co_return std::move(body).error();
  // One entry of the folder shown: a "." or ".." or a name holding "/" would take the panel elsewhere.
  if (auto named = common::path::check_listed_name(body->name); !named)
    co_return http::error_object(400, named.error());
  auto make = [&](Reply<void> r) { return ApiCmd::Enter{*side, std::move(body->name), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

template <class Kind>
Task<Response> tab_command(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  // The tab id is the second path segment and must parse as a 32-bit unsigned value.
  auto id = parse_u32_segment(req.params().at(1));
  if (!id) co_return refusal(id.error());
  auto make = [&](Reply<void> r) { return Kind{*side, *id, std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

// One instantiation per kind used in the route table; a kind without one has no definition.
template Task<Response> side_only<ApiCmd::GoHome>(Request&, const ApiState&);
template Task<Response> side_only<ApiCmd::GoUp>(Request&, const ApiState&);
template Task<Response> side_only<ApiCmd::GoBack>(Request&, const ApiState&);
template Task<Response> side_only<ApiCmd::GoForward>(Request&, const ApiState&);
template Task<Response> side_only<ApiCmd::AddTab>(Request&, const ApiState&);
template Task<Response> tab_command<ApiCmd::CloseTab>(Request&, const ApiState&);
template Task<Response> tab_command<ApiCmd::SwitchTab>(Request&, const ApiState&);

}  // namespace panel_server::routes
