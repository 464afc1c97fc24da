/*
 * Builders for the shared HTTP/1.1 replies: JSON, empty and plain-text bodies, plus the security
 * headers for file content and for the interface's pages.
 */
#include "panel-server/http_reply.hpp"

#include <boost/beast/http/field.hpp>

#include "common/text.hpp"

namespace panel_server::http {

void append_json_string(std::string& out, std::string_view s) { common::text::append_json_string(out, s); }

Response json_response(unsigned status, std::string body) {
  // Beast writes HTTP/1.1 as version 11.
  Response r{static_cast<bhttp::status>(status), 11};
  r.set(bhttp::field::content_type, "application/json");
  r.body() = std::move(body);
  return r;
}

Response ok_object() { return json_response(200, "{\"ok\":true}"); }

Response error_object(unsigned status, std::string_view text) {
  std::string body = "{\"error\":";
  // The text is escaped, so quotes or control characters in it cannot break the JSON.
  append_json_string(body, text);
  body.push_back('}');
  return json_response(status, std::move(body));
}

Response empty_response(unsigned status) { return Response{static_cast<bhttp::status>(status), 11}; }

Response plain_text(unsigned status, std::string_view text) {
  Response r{static_cast<bhttp::status>(status), 11};
  r.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  r.body().assign(text);
  return r;
}

void protect_content(Response& r) {
  // The sandbox directive makes a file opened as a page run without scripts and in an opaque
  // origin.
  r.set("Content-Security-Policy",
        "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'");
  r.set("X-Content-Type-Options", "nosniff");
  r.set("Cross-Origin-Resource-Policy", "same-origin");
}

void protect_page(Response& r) {
  // Frame-blocking is set both through the legacy header and through the CSP frame-ancestors
  // directive.
  r.set(bhttp::field::x_frame_options, "DENY");
  r.set("Content-Security-Policy", "frame-ancestors 'none'");
  r.set("X-Content-Type-Options", "nosniff");
}

}  // namespace panel_server::http
