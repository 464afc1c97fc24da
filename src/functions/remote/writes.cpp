/*
 * Yields a file as views into one reused buffer, each valid only until the next call.
 */
#include "functions/remote/writes.hpp"

namespace zandrel_functions::remote {

std::optional<std::string_view> FilePieces::operator()() {
  auto n = file_.read(buffer_.data(), buffer_.size());
  if (!n)
    failure = std::move(n).error();
  else if (*n == 0)
    failure = file_.changed();
  // A failure ends the pieces with nothing; a clean end yields an empty piece.
  if (!failure.empty()) return std::nullopt;
  return std::string_view(buffer_.data(), *n);
}

}  // namespace zandrel_functions::remote
