#include "panel-server/routes/handlers.hpp"

#include <boost/beast/http/field.hpp>

#include "common/text.hpp"

namespace panel_server::routes {

namespace bhttp = boost::beast::http;

namespace {

Response asset(std::string_view content_type, std::string_view cache, std::string body) {
  Response r{bhttp::status::ok, 11};
  r.set(bhttp::field::content_type, content_type);
  r.set(bhttp::field::cache_control, cache);
  r.body() = std::move(body);
  return r;
}

}  // namespace

Task<Response> webui_index(Request&, const ApiState& st) {
  co_return asset("text/html; charset=utf-8", "no-store", webui_page(*st.webui_css, webui_startup_script(*st.webui_js)));
}
Task<Response> webui_bundle(Request&, const ApiState& st) {
  co_return asset("application/javascript; charset=utf-8", "public, max-age=3600", *st.webui_js);
}
Task<Response> webui_style(Request&, const ApiState& st) {
  co_return asset("text/css; charset=utf-8", "public, max-age=3600", *st.webui_css);
}

}  // namespace panel_server::routes

namespace panel_server {

std::string_view webui_startup_script(std::string_view js) {
  // Written by web/build.mjs; the start-up code never holds it, so the first one is the section's.
  constexpr std::string_view marker = "/*varnolt:lazy-code*/";
  return js.substr(0, js.find(marker));
}

std::string webui_page(std::string_view css, std::string_view js) {
  std::string out;
  out.reserve(css.size() + js.size() + 512);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n";
  out += "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "  <title>Varnolt \u2014 Web UI</title>\n  <style>";
  out += common::text::utf8_lossy(css);
  out += "</style>\n</head>\n<body>\n  <div id=\"root\"></div>\n  <script>";
  out += common::text::utf8_lossy(js);
  out += "</script>\n</body>\n</html>";
  return out;
}

}  // namespace panel_server
