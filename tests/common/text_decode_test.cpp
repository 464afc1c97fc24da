#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"

namespace text = common::text;

namespace {

// Every code point of `s` and the offset after it, as decode_utf8 walks the text.
std::vector<std::pair<char32_t, std::size_t>> walk(std::string_view s) {
  std::vector<std::pair<char32_t, std::size_t>> out;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = text::decode_utf8(s, i);
    out.emplace_back(cp, i);
  }
  return out;
}

}  // namespace

TEST(Utf8Decode, WalksCodePointsAndReplacesIllFormedSequences) {
  using W = std::vector<std::pair<char32_t, std::size_t>>;
  struct Case {
    std::string in;
    W want;
  } cases[] = {
      {"a", {{U'a', 1}}},
      {"\xC3\xA9", {{0xE9, 2}}},
      {"\xE2\x82\xAC", {{0x20AC, 3}}},
      {"\xF0\x9F\x98\x80", {{0x1F600, 4}}},
      {"\xF4\x8F\xBF\xBF", {{0x10FFFF, 4}}},
      // Overlong forms are never their ASCII meaning (C0 A0 would otherwise be a space).
      {"\xC0\xA0", {{0xFFFD, 1}, {0xFFFD, 2}}},
      {"\xE0\x80\xAF", {{0xFFFD, 1}, {0xFFFD, 2}, {0xFFFD, 3}}},
      {"\xF0\x80\x80\xA0", {{0xFFFD, 1}, {0xFFFD, 2}, {0xFFFD, 3}, {0xFFFD, 4}}},
      // Surrogates and code points past U+10FFFF.
      {"\xED\xA0\x80", {{0xFFFD, 1}, {0xFFFD, 2}, {0xFFFD, 3}}},
      {"\xF4\x90\x80\x80", {{0xFFFD, 1}, {0xFFFD, 2}, {0xFFFD, 3}, {0xFFFD, 4}}},
      {"\xF5\x80", {{0xFFFD, 1}, {0xFFFD, 2}}},
      // A lone continuation byte, and a sequence cut short by the end or by another character: the
      // valid prefix is one replacement and the next character is kept.
      {"\x80"
       "a",
       {{0xFFFD, 1}, {U'a', 2}}},
      {"\xE2\x82", {{0xFFFD, 2}}},
      {"\xE2\x82"
       "a",
       {{0xFFFD, 2}, {U'a', 3}}},
      {"\xF0\x9F\x98", {{0xFFFD, 3}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.in), c.want) << text::quoted(c.in);
    // One replacement per ill-formed run, exactly as the lossy conversion writes it.
    std::string rebuilt;
    for (const auto& [cp, end] : walk(c.in)) text::append_utf8(rebuilt, cp);
    EXPECT_EQ(rebuilt, text::utf8_lossy(c.in)) << text::quoted(c.in);
  }
}

TEST(Utf8Decode, TrimDropsUnicodeWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xE3\x80\x80 a b\xC2\xA0", "a b"},
      {"\xE2\x80\xA8x\xE2\x80\x89", "x"},
      // Zero width space is no White_Space.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      // Ill-formed bytes are text, never space: an overlong space stays, as does a cut sequence.
      {"\xC0\xA0", "\xC0\xA0"},
      {" \xE2\x82 ", "\xE2\x82"},
      {"a\xFF ", "a\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim_unicode(c.in), c.want) << text::quoted(c.in);
  for (char32_t cp : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(text::is_white_space(cp)) << static_cast<unsigned>(cp);
  for (char32_t cp : {0x08, 0x0E, 0x21, 0x200B, 0xFEFF, 0xFFFD}) EXPECT_FALSE(text::is_white_space(cp));
}
