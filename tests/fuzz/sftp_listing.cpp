// The names of an SFTP listing from an untrusted server, as records of one length byte and its name:
// every input gives a listing, never a crash; a listed name is one entry of the folder (never empty, "."
// or "..", never holding "/" or a zero byte), and a listing with fewer records than the bound passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "functions/sftp/listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sftp = zandrel_functions::fs_sftp;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A small bound so that inputs reach it too.
  sftp::ListingBounds bounds(64, 4096);
  std::size_t records = 0, bytes = 0;
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t len = static_cast<std::uint8_t>(input[at]);
    const auto name = input.substr(at + 1, len);
    at += 1 + len;
    ++records;
    bytes += name.size();
    const auto counted = bounds.add(name.size(), 0);
    if (counted.has_value() != (records <= 64 && bytes <= 4096)) std::abort();
    if (!counted) break;
    const auto listed = sftp::listed_name(name);
    if (!listed) continue;
    if (listed->empty() || *listed == "." || *listed == "..") std::abort();
    if (listed->find('/') != std::string_view::npos || listed->find('\0') != std::string_view::npos) std::abort();
    // The name listed is the record's own bytes, less the "/" after a folder's name.
    if (name.substr(0, listed->size()) != *listed) std::abort();
    if (name.substr(listed->size()).find_first_not_of('/') != std::string_view::npos) std::abort();
  }
  return 0;
}
