/*
 * Checks how AppError turns into text and classifies OS errors, and the text helpers for UTF-8
 * validity, lossy repair and quoting.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "common/error.hpp"
#include "common/text.hpp"

using common::AppError;
namespace text = common::text;

// display gives the stored text for every kind, even when empty, and the fixed word Cancelled for
// a cancelled error; into_text consumes the error.
TEST(AppError, DisplayIsTheTextOrCancelled) {
  EXPECT_EQ(AppError::message("").display(), "");
  EXPECT_EQ(AppError::cancelled().display(), "Cancelled");
  for (auto e : {AppError::io("a"), AppError::remote("a"), AppError::spare("a"), AppError::message("a")})
    EXPECT_EQ(std::move(e).into_text(), "a");
}

TEST(AppError, IoConversions) {
  // from_io maps an interrupted code to Cancelled, unlike from_errno below.
  EXPECT_EQ(AppError::from_io(std::errc::interrupted, "Interrupted").kind(), AppError::Kind::Cancelled);
  EXPECT_EQ(AppError::from_io(std::errc::interrupted, "Interrupted").display(), "Cancelled");
  // A raw OS code always becomes Io, even EINTR.
  EXPECT_EQ(AppError::from_errno(EINTR).kind(), AppError::Kind::Io);
  // OS error text is the system message followed by the code in parentheses.
  EXPECT_EQ(AppError::from_errno(ENOENT).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(common::error::os_error_text(EACCES), "Permission denied (os error 13)");
}

// Each input is checked for validity and for its repaired form; the expected lossy strings set how
// many replacements each invalid run gets.
TEST(Text, Utf8ValidityAndLossy) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                              // truncated sequence: one replacement
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(text::utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Text, QuotedForm) {
  EXPECT_EQ(text::quoted("a\"b\\c"), R"("a\"b\\c")");
  // The explicit length 8 keeps the trailing NUL in the string.
  EXPECT_EQ(text::quoted(std::string("t\tr\rn\nz\0", 8)), R"("t\tr\rn\nz\0")");
  EXPECT_EQ(text::quoted("\x1b[0m"), R"("\u{1b}[0m")");
  EXPECT_EQ(text::quoted("\x7f"), R"("\u{7f}")");
  EXPECT_EQ(text::quoted("caf\xC3\xA9 \xE2\x80\x8B"), "\"caf\xC3\xA9 \\u{200b}\"");
  EXPECT_EQ(text::quoted_simple("a\"b\\\n"), "\"a\\\"b\\\\\n\"");
}
