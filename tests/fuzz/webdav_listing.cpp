// PROPFIND replies and names from a WebDAV server: every reply gives a listing, never a crash; names are
// never empty and never hold "/"; the bounded decoder keeps its bound; request URLs never carry a line
// break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "functions/webdav/fs_webdav_text.hpp"

namespace dav = zandrel_functions::fs_webdav;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  static const char* types[] = {"application/xml",
                                "text/xml; charset=utf-8",
                                "text/xml; charset=ISO-8859-1",
                                "text/xml; charset=utf-16le",
                                "text/xml; charset=\"UTF-16\"",
                                "text/xml; charset=x"};
  const auto selector = static_cast<unsigned char>(all[0]);
  const std::string_view body = all.substr(1);

  const auto text = dav::decode_body(body, types[selector % 6]);
  if (!common::text::is_valid_utf8(text)) std::abort();
  // The bounded decoder gives the same text, or nothing exactly when the text is longer than its bound.
  const std::size_t limit = (selector >> 3) * body.size() / 16;
  const auto bounded = dav::decode_body_within(std::string(body), types[selector % 6], limit);
  if (bounded ? *bounded != text : text.size() <= limit) std::abort();
  const auto listing = dav::scan_listing(text, selector & 0x80 ? "http://h/dav/docs" : "https://h:1/");
  for (const auto& f : listing.folders)
    if (f.name.empty() || f.name.find('/') != std::string::npos) std::abort();
  for (const auto& f : listing.files)
    if (f.name.empty() || f.name.find('/') != std::string::npos) std::abort();

  if (!common::text::is_valid_utf8(dav::percent_decode(body))) std::abort();
  (void)dav::extract_tag_content(body, "href");
  (void)dav::modification_text(body);
  if (auto url = dav::webdav_url("http://h/dav/", body))
    if (url->find_first_of("\r\n") != std::string::npos || url->find('\0') != std::string::npos) std::abort();
  (void)dav::url_for_display(body);
  return 0;
}
