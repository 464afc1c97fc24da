// Opens arbitrary bytes as a zip and reads every member it can open, whole and through a window.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client-archives/zip_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zip = client_archives::zip;
  client_archives::MemorySource src(std::string_view(reinterpret_cast<const char*>(data), size));
  auto ar = zip::Archive::open(src);
  if (!ar) return 0;
  for (std::size_t i = 0; i < ar->size(); ++i) {
    (void)ar->entries()[i].unix_mode();
    auto m = ar->open_member(i);
    if (!m) continue;
    std::uint64_t total = 0;
    client_archives::Sink sink = [&total](std::string_view piece) -> client_archives::ArchiveResult<void> {
      total += piece.size();
      return {};
    };
    (void)ar->read_to(*m, sink);
    // A window picked from the input, as ranged reads of members take it.
    client_archives::WindowSink window(size > 0 ? data[0] * 97u : 0, size > 1 ? data[1] * 13u : 0);
    auto r = ar->read_to(*m, window.sink());
    if (window.take().size() > (size > 1 ? data[1] * 13u : 0)) __builtin_trap();
    (void)r;
  }
  return 0;
}
