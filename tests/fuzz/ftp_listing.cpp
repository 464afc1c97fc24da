// A LIST reply from an untrusted server: every input gives a listing, never a crash, and what it gives
// keeps the parser's own promises (no empty or dot names in any form, names without line breaks, the
// delete's names the same entries).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "functions/ftp/ftp_listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ftp = zandrel_functions::fs_ftp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto listing = ftp::parse_listing(text);
  const auto bad = [](const std::string& name) {
    return name.empty() || name == "." || name == ".." || name.find('\n') != std::string::npos;
  };
  for (const auto& d : listing.folders)
    if (bad(d.name)) std::abort();
  for (const auto& f : listing.files)
    if (bad(f.name)) std::abort();
  for (const auto& l : listing.links)
    if (bad(l.name)) std::abort();
  const auto names = ftp::listing_names(text);
  if (names.folders.size() != listing.folders.size()) std::abort();
  if (names.files.size() != listing.files.size() + listing.links.size()) std::abort();
  return 0;
}
