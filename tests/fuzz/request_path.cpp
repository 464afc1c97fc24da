// A path or name a request carries, read as this disk and as a server would: every input is read or
// refused, never a crash; what is read holds no empty, "." or ".." name, reads back the same from its
// provider form, and lies within itself; what the routes let through some reading takes; a name that
// passes is one component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/request_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace path = common::path;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  bool taken = false;
  for (const auto reading : {path::Reading::disk, path::Reading::server}) {
    const auto read = path::read_request_path(input, reading);
    if (!read) continue;
    taken = true;
    if (reading == path::Reading::server && read->drive) std::abort();
    for (const auto& name : read->names)
      if (name.empty() || path::is_dot_name(name) || name.find_first_of(std::string_view("/\0", 2)) != name.npos)
        std::abort();
    const auto again = path::read_request_path(read->text(), reading);
    if (!again || again->drive != read->drive || again->names != read->names) std::abort();
    if (!read->within(*read)) std::abort();
  }
  if (path::check_request_path(input) && !taken) std::abort();
  if (path::check_name(input) &&
      (input.empty() || path::is_dot_name(input) || input.find_first_of(std::string_view("/\\\0", 3)) != input.npos))
    std::abort();
  return 0;
}
