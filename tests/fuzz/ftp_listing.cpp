// fuzz-sources: src/functions/ftp/ftp_listing.cpp src/common/text.cpp
// A LIST reply from an untrusted server: every input gives a listing, never a crash, and what it gives
// keeps the parser's own promises (no dot names from Unix lines, names without line breaks).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "functions/ftp/ftp_listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ftp = zandrel_functions::fs_ftp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto listing = ftp::parse_listing(text);
  for (const auto& d : listing.folders) {
    if (d.name.empty() || d.name == "." || d.name == "..") std::abort();
    if (d.name.find('\n') != std::string::npos) std::abort();
  }
  for (const auto& f : listing.files)
    if (f.name.empty() || f.name.find('\n') != std::string::npos) std::abort();
  const auto names = ftp::listing_names(text);
  if (names.folders.size() != listing.folders.size()) std::abort();
  return 0;
}
