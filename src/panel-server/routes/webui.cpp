/*
 * Serves the web interface from the script bundle and stylesheet held in ApiState. The index page
 * is built on every request and marked no-store, while the bundle and stylesheet are served as
 * they are with an hour of public caching. The bundle is split at two markers: the text before the
 * page marker goes into a script in the head, and the text between the two markers goes into a
 * script at the end of the body. Text after the lazy marker never enters the page and reaches the
 * browser only through the bundle route.
 */
#include "panel-server/routes/handlers.hpp"

#include <boost/beast/http/field.hpp>

#include "common/text.hpp"

namespace panel_server::routes {

namespace bhttp = boost::beast::http;

namespace {

Response asset(std::string_view content_type, std::string_view cache, std::string body) {
  // The 11 is Beast's way of writing HTTP/1.1 as the response version.
  Response r{bhttp::status::ok, 11};
  r.set(bhttp::field::content_type, content_type);
  r.set(bhttp::field::cache_control, cache);
  r.body() = std::move(body);
  return r;
}

}  // namespace

// The page embeds both pieces of the bundle, so a changed bundle reaches the browser only if the
// page is fetched again, which no-store ensures.
Task<Response> webui_index(Request&, const ApiState& st) {
  co_return asset("text/html; charset=utf-8", "no-store",
                  webui_page(*st.webui_css, webui_startup_script(*st.webui_js), webui_early_script(*st.webui_js)));
}
Task<Response> webui_bundle(Request&, const ApiState& st) {
  co_return asset("application/javascript; charset=utf-8", "public, max-age=3600", *st.webui_js);
}
Task<Response> webui_style(Request&, const ApiState& st) {
  co_return asset("text/css; charset=utf-8", "public, max-age=3600", *st.webui_css);
}

}  // namespace panel_server::routes

namespace panel_server {

namespace {
// Written by web/build.mjs: the page's first script, this marker, the interface's start-up code, the lazy
// code's marker and section. Neither piece of code holds a marker, so the first of each is the real one.
constexpr std::string_view kPageMarker = "/*varnolt:page-code*/";
constexpr std::string_view kLazyMarker = "/*varnolt:lazy-code*/";
}  // namespace

std::string_view webui_early_script(std::string_view js) {
  const auto page = js.find(kPageMarker);
  // When there is no lazy marker, find returns npos and the comparison never holds, so only a
  // missing page marker, or one placed after the lazy section begins, gives an empty early script.
  if (page == std::string_view::npos || page > js.find(kLazyMarker)) return {};
  return js.substr(0, page);
}

std::string_view webui_startup_script(std::string_view js) {
  // Cutting at the lazy marker first means the page-marker search cannot match inside the lazy
  // section; with no lazy marker, substr keeps the whole bundle.
  js = js.substr(0, js.find(kLazyMarker));
  const auto page = js.find(kPageMarker);
  // Without a page marker, everything before the lazy section counts as start-up code.
  if (page == std::string_view::npos) return js;
  js.remove_prefix(page + kPageMarker.size());
  // Only one line break after the marker is dropped.
  if (!js.empty() && js.front() == '\n') js.remove_prefix(1);
  return js;
}

std::string webui_page(std::string_view css, std::string_view js, std::string_view early) {
  std::string out;
  // The 512 covers the fixed markup around the three pieces.
  out.reserve(css.size() + js.size() + early.size() + 512);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n";
  out += "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "  <title>Varnolt \u2014 Web UI</title>\n";
  // The head script tag is written only when an early script exists.
  if (!early.empty()) {
    out += "  <script>";
    out += common::text::utf8_lossy(early);
    out += "</script>\n";
  }
  out += "  <style>";
  out += common::text::utf8_lossy(css);
  out += "</style>\n</head>\n<body>\n  <div id=\"root\"></div>\n  <script>";
  out += common::text::utf8_lossy(js);
  out += "</script>\n</body>\n</html>";
  return out;
}

}  // namespace panel_server
