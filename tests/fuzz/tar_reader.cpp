// Reads arbitrary bytes as a tar stream, through the gzip decoder when they carry its magic; member data
// whole, skipped, or through a window.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "client-archives/tar_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ca = client_archives;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ca::MemoryInput raw(bytes);
  std::optional<ca::GzipInput> gz;
  ca::InputStream* in = &raw;
  if (ca::has_gzip_magic(bytes)) in = &gz.emplace(raw);
  ca::tar::Reader reader(*in);
  // Alternate between reading a member's data and letting next() skip it.
  for (int i = 0;; ++i) {
    auto next = reader.next();
    if (!next || !*next) break;
    if (i % 3 == 0) {
      ca::Sink sink = [](std::string_view) -> ca::ArchiveResult<void> { return {}; };
      if (!reader.read_data_to(sink)) break;
    } else if (i % 3 == 1) {
      // A window picked from the input, as ranged reads of members take it; the reader stops at it.
      const std::uint64_t length = size > 1 ? data[1] * 13u : 0;
      ca::WindowSink window(size > 0 ? data[0] * 97u : 0, length);
      auto r = reader.read_data_to(window.sink());
      if (window.take().size() > length) __builtin_trap();
      if (!r && !window.full()) break;
      break;  // a reader stopped by the window is done
    }
  }
  return 0;
}
