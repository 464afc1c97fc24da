#pragma once
// The HTTP answers that the routes share: the success object, the error object, the empty body and the
// plain-text refusals.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace panel_server::http {

namespace bhttp = boost::beast::http;
using Response = bhttp::response<bhttp::string_body>;

// Appends `s` as a JSON string: \" \\ escaped, \b \f \n \r \t, other controls \u00xx; all else unchanged.
void append_json_string(std::string& out, std::string_view s);

Response json_response(unsigned status, std::string body);
Response ok_object();                                           // 200 {"ok":true}
Response error_object(unsigned status, std::string_view text);  // {"error":"..."}
Response empty_response(unsigned status);                       // no body, no content type
Response plain_text(unsigned status, std::string_view text);    // text/plain; charset=utf-8

// A reply that carries a file's bytes is never a live document of this origin: a script inside an SVG
// or HTML file opened as a page would otherwise drive the whole API.
void protect_content(Response& r);
// The interface's own pages may not be framed by another page.
void protect_page(Response& r);

}  // namespace panel_server::http
