#include "common/error.hpp"

#include <cstring>

namespace common::error {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = ::strerror_r(errnum, buf, sizeof buf);
  std::string out(msg);
  out += " (os error ";
  out += std::to_string(errnum);
  out += ')';
  return out;
}

AppError AppError::from_errno(int errnum) { return io(os_error_text(errnum)); }

AppError AppError::from_io(std::errc kind, std::string text) {
  if (kind == std::errc::interrupted) return cancelled();
  return io(std::move(text));
}

}  // namespace common::error
