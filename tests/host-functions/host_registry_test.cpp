/*
 * Tests the registry host functions against an in-memory platform::registry::RegistryHive.
 * convert_value turns a stored type code and raw bytes into a RegistryValueData variant.
 * read_registry_keys lists the sub-keys and values of a slash-separated path, and
 * set_registry_value, create_registry_key and delete_registry_entry change the hive. Each fixture
 * test starts from a fresh hive in which SetUp has created HKCU\Software\A\B and
 * HKLM\SOFTWARE\Classes, and the path cases depend on those keys. Failures are checked by their
 * exact text, which follows OS error messages such as "No such file or directory (os error 2)".
 */
#include <gtest/gtest.h>

#include "host-functions/registry.hpp"

namespace {
namespace reg = platform::registry;
using namespace zandrel_functions::registry;
using Data = RegistryValueData;

// Emits each UTF-16 unit as two bytes, low byte first, so u"ab" becomes {'a', 0, 'b', 0}. A view
// built with an explicit length keeps its embedded NUL units.
std::vector<std::uint8_t> utf16(std::u16string_view s) {
  std::vector<std::uint8_t> out;
  for (char16_t u : s) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// Per these cases, trailing NUL units are trimmed but inner ones are kept, and a dangling odd byte
// is ignored. Multi-strings split on NUL and drop empty pieces. DWORD and QWORD are read
// little-endian from the first 4 or 8 bytes and give NoData when shorter, and each other listed
// type code gives NoData.
TEST(RegistryValues, EveryKindConverts) {
  struct Case {
    const char* what;
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
    Data expected;
  } cases[] = {
      {"sz trailing NULs dropped", reg::REG_SZ, utf16(std::u16string_view(u"ab\0\0", 4)), {Data::String{"ab"}}},
      {"sz inner NUL kept",
       reg::REG_SZ,
       utf16(std::u16string_view(u"a\0b", 3)),
       {Data::String{std::string("a\0b", 3)}}},
      {"sz odd byte dropped", reg::REG_SZ, {'h', 0, 'i'}, {Data::String{"h"}}},
      {"sz lone surrogate", reg::REG_SZ, utf16(u"\xD800x"), {Data::String{"\xEF\xBF\xBDx"}}},
      {"sz pair", reg::REG_SZ, utf16(u"\xD83D\xDE00"), {Data::String{"\xF0\x9F\x98\x80"}}},
      {"expand", reg::REG_EXPAND_SZ, utf16(std::u16string_view(u"%PATH%\0", 7)), {Data::ExpandString{"%PATH%"}}},
      {"multi drops empty pieces",
       reg::REG_MULTI_SZ,
       utf16(std::u16string_view(u"a\0\0b\0\0", 6)),
       {Data::MultiString{{"a", "b"}}}},
      {"multi empty", reg::REG_MULTI_SZ, {}, {Data::MultiString{}}},
      {"dword", reg::REG_DWORD, {0x78, 0x56, 0x34, 0x12}, {Data::Dword{0x12345678}}},
      {"dword of 6 bytes reads 4", reg::REG_DWORD, {1, 0, 0, 0, 9, 9}, {Data::Dword{1}}},
      {"dword of 2 bytes", reg::REG_DWORD, {1, 0}, {Data::NoData{}}},
      {"qword", reg::REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 0x80}, {Data::Qword{0x8007060504030201ull}}},
      {"qword of 7 bytes", reg::REG_QWORD, {1, 2, 3, 4, 5, 6, 7}, {Data::NoData{}}},
      {"binary", reg::REG_BINARY, {0, 1, 255}, {Data::Binary{{0, 1, 255}}}},
      {"none", reg::REG_NONE, {1}, {Data::NoData{}}},
      {"big endian dword", reg::REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, {Data::NoData{}}},
      {"link", reg::REG_LINK, {}, {Data::NoData{}}},
      {"resource list", 8, {}, {Data::NoData{}}},
      {"unknown kind", 0xDEAD, {1, 2}, {Data::NoData{}}},
  };
  // The case description is streamed into the failure message so a failing row can be told apart
  // inside the loop.
  for (const auto& c : cases) EXPECT_EQ(convert_value(c.type, c.bytes), c.expected) << c.what;
}

// Every test gets its own hive member, so state written by one test never reaches another.
class RegistryFunctions : public ::testing::Test {
 protected:
  reg::RegistryHive hive;
  void SetUp() override {
    // The backslashes make one call create the whole chain Software, A, B; if it fails, the ASSERT
    // aborts the test before any case runs.
    ASSERT_TRUE(create_registry_key(hive, "HKCU", "Software\\A\\B"));
    ASSERT_TRUE(create_registry_key(hive, "HKLM", "SOFTWARE\\Classes"));
  }
};

// Root names match case-insensitively, but only as a whole segment, so "HKCUX" is unknown; key
// names also match in any case. Slashes around the path are tolerated, yet "//" alone is an
// unknown root, and an empty segment between two key names fails with the not-found text. HKU
// exists but has no sub-keys.
TEST_F(RegistryFunctions, ReadingPaths) {
  const std::vector<std::string> roots{"HKLM", "HKCU", "HKCR", "HKU", "HKCC"};
  struct Case {
    std::string path;
    std::vector<std::string> keys;
    std::optional<std::string> error;
  } cases[] = {
      {"", roots, std::nullopt},
      {"/", roots, std::nullopt},
      {"//", {}, "Unknown root key"},
      {"XYZ/Software", {}, "Unknown root key"},
      {"HKCUX", {}, "Unknown root key"},
      {"hkcu", {"Software"}, std::nullopt},
      {"/HKCU/", {"Software"}, std::nullopt},
      {"///hkcu/software//", {"A"}, std::nullopt},
      {"HKLM/SOFTWARE", {"Classes"}, std::nullopt},
      {"HKCU/Software//A", {}, "No such file or directory (os error 2)"},
      {"HKCU/Nope", {}, "No such file or directory (os error 2)"},
      {"HKU", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // On an error the result is expected to carry no keys; values stay empty throughout because
    // this test sets none.
    const auto l = read_registry_keys(hive, c.path);
    EXPECT_EQ(l.keys, c.keys) << c.path;
    EXPECT_EQ(l.error, c.error) << c.path;
    EXPECT_TRUE(l.values.empty()) << c.path;
  }
}

TEST_F(RegistryFunctions, WritingRoundTripsAndRefusals) {
  // The path's case does not matter for writes, and an empty value name is accepted as a name of
  // its own.
  ASSERT_TRUE(set_registry_value(hive, "HKCU/Software", "s", {Data::String{"héllo 😀"}}));
  ASSERT_TRUE(set_registry_value(hive, "hkcu/software", "d", {Data::Dword{0xFFFFFFFF}}));
  ASSERT_TRUE(set_registry_value(hive, "HKCU/Software", "q", {Data::Qword{0x0102030405060708ull}}));
  ASSERT_TRUE(set_registry_value(hive, "HKCU/Software", "", {Data::String{""}}));
  const auto l = read_registry_keys(hive, "HKCU/Software");
  // Values are listed in the order they were set, and the check below relies on "s" being
  // values[0]. "héllo 😀" is 6 single UTF-16 units plus a surrogate pair, 8 units, plus the NUL: 9
  // units or 18 bytes.
  EXPECT_EQ(l.values, (std::vector<RegistryValueInfo>{{"s", {Data::String{"héllo 😀"}}},
                                                      {"d", {Data::Dword{0xFFFFFFFF}}},
                                                      {"q", {Data::Qword{0x0102030405060708ull}}},
                                                      {"", {Data::String{""}}}}));
  // A string is stored as UTF-16 with its terminating NUL.
  EXPECT_EQ(hive.read_key(reg::Root::CurrentUser, "Software")->values[0].data.size(), 2u * 9);

  // Each call runs while the array is initialised, in declaration order, before the loop inspects
  // the results. Writing supports only String, Dword and Qword, and a missing parent key is
  // reported rather than created.
  struct Case {
    const char* what;
    common::TextResult<> got;
    const char* text;
  } cases[] = {
      {"root", set_registry_value(hive, "/", "v", {Data::Dword{1}}), "Cannot set value on root"},
      {"expand", set_registry_value(hive, "HKCU", "v", {Data::ExpandString{"x"}}), "Unsupported type for writing"},
      {"multi", set_registry_value(hive, "HKCU", "v", {Data::MultiString{}}), "Unsupported type for writing"},
      {"binary", set_registry_value(hive, "HKCU", "v", {Data::Binary{}}), "Unsupported type for writing"},
      {"nodata", set_registry_value(hive, "HKCU", "v", {Data::NoData{}}), "Unsupported type for writing"},
      {"missing key", set_registry_value(hive, "HKCU/Nope", "v", {Data::Dword{1}}),
       "No such file or directory (os error 2)"},
      {"create root", create_registry_key(hive, "/", "x"), "Cannot create root key"},
      {"create under missing", create_registry_key(hive, "HKCU/Nope", "x"), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // ASSERT_FALSE stops the test at an unexpected success, so error() is never called on a
    // successful result.
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error(), c.text) << c.what;
  }
}

// Unlike reads, writes whose first segment is not a known root go to HKCU. "XYZ/Software",
// "HK/Software" and "HKLMX/Software" all land in HKCU\Software, giving 3 values, and the empty
// path writes to HKCU itself, whereas "/" was refused earlier. Reading "XYZ/Software" still
// reports an unknown root.
TEST_F(RegistryFunctions, UnknownRootsWriteUnderTheCurrentUser) {
  ASSERT_TRUE(set_registry_value(hive, "XYZ/Software", "a", {Data::Dword{1}}));
  ASSERT_TRUE(set_registry_value(hive, "", "top", {Data::Dword{2}}));
  ASSERT_TRUE(set_registry_value(hive, "HK/Software", "b", {Data::Dword{3}}));
  ASSERT_TRUE(set_registry_value(hive, "HKLMX/Software", "c", {Data::Dword{4}}));
  EXPECT_EQ(read_registry_keys(hive, "HKCU/Software").values.size(), 3u);
  EXPECT_EQ(read_registry_keys(hive, "HKCU").values, (std::vector<RegistryValueInfo>{{"top", {Data::Dword{2}}}}));
  EXPECT_EQ(read_registry_keys(hive, "XYZ/Software").error, "Unknown root key");
}

// The parent is a slash path, and in the new name only "\\" separates levels, so "C\\D" makes C
// with child D while "x/y" is one key. Creating an existing key succeeds and leaves its children
// alone.
TEST_F(RegistryFunctions, CreatingKeys) {
  ASSERT_TRUE(create_registry_key(hive, "HKCU/Software", "A"));  // exists: nothing changes
  EXPECT_EQ(read_registry_keys(hive, "HKCU/Software/A").keys, std::vector<std::string>{"B"});
  ASSERT_TRUE(create_registry_key(hive, "HKCU/Software", "x/y"));  // "/" is part of a name here
  ASSERT_TRUE(create_registry_key(hive, "HKCU/Software", "C\\D"));
  EXPECT_EQ(read_registry_keys(hive, "HKCU/Software").keys, (std::vector<std::string>{"A", "C", "x/y"}));
  EXPECT_EQ(read_registry_keys(hive, "HKCU/Software/C").keys, std::vector<std::string>{"D"});
}

// The rows run in order on one hive, so each deletion shapes the later rows. "V" deletes the value
// set as "v", showing that value names match in any case. Once B is gone, A can be removed through
// a lower-case path, and then Software; HKLM is left untouched.
TEST_F(RegistryFunctions, Deleting) {
  ASSERT_TRUE(set_registry_value(hive, "HKCU/Software/A", "v", {Data::Dword{1}}));
  struct Case {
    const char* what;
    std::string path;
    bool is_key;
    std::optional<std::string> value;
    std::optional<std::string> error;
  } cases[] = {
      {"root path", "/", true, std::nullopt, "Cannot delete root key"},
      {"root path, value", "/", false, "v", "Cannot delete root key"},
      {"a root itself", "HKCU", true, std::nullopt, "Cannot delete root key"},
      {"a root with slashes", "//HKLM//", true, std::nullopt, "Cannot delete root key"},
      {"the empty path", "", true, std::nullopt, "Cannot delete root key"},
      {"no value name", "HKCU/Software/A", false, std::nullopt, "Value name not provided for value deletion"},
      {"missing value", "HKCU/Software/A", false, "w", "No such file or directory (os error 2)"},
      {"key with sub-keys", "HKCU/Software/A", true, std::nullopt, "Directory not empty (os error 39)"},
      {"missing parent", "HKCU/Nope/B", true, std::nullopt, "No such file or directory (os error 2)"},
      {"value", "HKCU/Software/A", false, "V", std::nullopt},
      {"leaf key", "HKCU/Software/A/B", true, "ignored", std::nullopt},
      {"key now empty", "hkcu/software/a", true, std::nullopt, std::nullopt},
      {"top-level key", "HKCU/Software", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = delete_registry_entry(hive, c.path, c.is_key, c.value);
    // Maps success to nullopt and failure to its text, so both outcomes compare against the single
    // error column.
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error()), c.error) << c.what;
  }
  EXPECT_TRUE(read_registry_keys(hive, "HKCU").keys.empty());
  EXPECT_EQ(read_registry_keys(hive, "HKLM/SOFTWARE").keys, std::vector<std::string>{"Classes"});
}

}  // namespace
