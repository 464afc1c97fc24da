#pragma once
// The one error type of every provider operation and of the panel navigation state.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "common/expected.hpp"

namespace common::error {

class AppError {
 public:
  enum class Kind : std::uint8_t { Cancelled, Io, Remote, Spare, Message };

  AppError() = default;  // a Message with no text
  AppError(Kind kind, std::string text)
      : kind_(kind), text_(kind == Kind::Cancelled ? std::string() : std::move(text)) {}

  static AppError cancelled() { return {Kind::Cancelled, {}}; }
  static AppError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static AppError remote(std::string text) { return {Kind::Remote, std::move(text)}; }
  static AppError spare(std::string text) { return {Kind::Spare, std::move(text)}; }
  static AppError message(std::string text) { return {Kind::Message, std::move(text)}; }

  // An OS error code: always Io, with "{strerror} (os error {errno})".
  static AppError from_errno(int errnum);
  // An I/O failure known only by its kind: interrupted becomes Cancelled, the rest Io with the text.
  static AppError from_io(std::errc kind, std::string text);

  Kind kind() const noexcept { return kind_; }
  // The display form: "Cancelled", or the text exactly.
  std::string display() const { return kind_ == Kind::Cancelled ? std::string("Cancelled") : text_; }
  std::string into_text() && { return kind_ == Kind::Cancelled ? std::string("Cancelled") : std::move(text_); }
  const std::string& text() const noexcept { return text_; }
  // The one path of several that an operation failed on, when it tells (empty otherwise).
  const std::string& path() const noexcept { return path_; }
  AppError at_path(std::string path) && {
    path_ = std::move(path);
    return std::move(*this);
  }

  friend bool operator==(const AppError&, const AppError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const AppError& e) { return os << e.display(); }

 private:
  Kind kind_ = Kind::Message;
  std::string text_;
  std::string path_;
};

// "{strerror} (os error {errno})", the one form of OS error texts everywhere.
std::string os_error_text(int errnum);
// That text as the failure of a TextResult.
inline Unexpected<std::string> os_fail(int errnum) { return err(os_error_text(errnum)); }

}  // namespace common::error

namespace common {
using error::AppError;

template <class T>
using Result = Expected<T, AppError>;

inline Unexpected<AppError> fail(AppError e) { return {std::move(e)}; }
inline Unexpected<AppError> fail_message(std::string text) { return {AppError::message(std::move(text))}; }
inline Unexpected<AppError> fail_errno(int errnum) { return {AppError::from_errno(errnum)}; }
}  // namespace common
