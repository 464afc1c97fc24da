/*
 * Checks read_body against JSON request bodies. It compares each refusal's display text word for
 * word and each success's fields. A body may come as an object keyed by field name or as an array
 * that gives the fields in order. Unknown keys are skipped, and optional fields that are left out
 * read as empty or default. outcome flattens a read into one string so tables of cases share one
 * comparison; the depth and UTF-8 tests check that bad input is refused before it is read whole.
 */
#include "panel-server/json_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "panel-server/bodies.hpp"

namespace panel_server {
namespace {

// The display text of a failed read, or "ok".
template <class Body>
std::string outcome(std::string_view text) {
  // read_body returns a value-or-error result whose bool is true on success; error() is read only
  // when it is false.
  auto r = read_body<Body>(text);
  return r ? "ok" : r.error().display();
}

// One row of the refusal table: a label for the failure message, the reader instantiated for the
// body type under test, the input, and the exact text expected.
struct Case {
  const char* what;
  std::string (*read)(std::string_view);
  std::string body;
  std::string expected;
};

TEST(JsonReader, RefusesMalformedBodiesWithTheirTexts) {
  const Case cases[] = {
      {"empty object", outcome<EnterBody>, "{}", "missing field `name` at line 1 column 2"},
      {"empty body", outcome<EnterBody>, "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", outcome<EnterBody>, " \n ", "EOF while parsing a value at line 2 column 1"},
      {"duplicate", outcome<EnterBody>, R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {"bare number", outcome<EnterBody>, "5",
       "invalid type: integer `5`, expected struct EnterBody at line 1 column 1"},
      {"bare string", outcome<EnterBody>, R"("x")",
       "invalid type: string \"x\", expected struct EnterBody at line 1 column 3"},
      {"null", outcome<EnterBody>, "null", "invalid type: null, expected struct EnterBody at line 1 column 4"},
      {"array too long", outcome<EnterBody>, R"(["docs","x"])", "trailing characters at line 1 column 9"},
      {"array trailing comma", outcome<EnterBody>, R"(["docs",])", "trailing comma at line 1 column 9"},
      {"text after value", outcome<EnterBody>, R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {"wrong field type", outcome<EnterBody>, R"({"name":5})",
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"null field", outcome<EnterBody>, R"({"name":null})",
       "invalid type: null, expected a string at line 1 column 12"},
      {"short array", outcome<RenameBody>, R"(["a"])",
       "invalid length 1, expected struct RenameBody with 3 elements at line 1 column 5"},
      {"empty array", outcome<EnterBody>, "[]",
       "invalid length 0, expected struct EnterBody with 1 element at line 1 column 2"},
      {"negative level", outcome<BreadcrumbBody>, R"({"level":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 11"},
      {"fractional level", outcome<BreadcrumbBody>, R"({"level":1.0})",
       "invalid type: floating point `1.0`, expected usize at line 1 column 12"},
      {"level 1.5", outcome<BreadcrumbBody>, R"({"level":1.5})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 12"},
      {"level as text", outcome<BreadcrumbBody>, R"({"level":"1"})",
       "invalid type: string \"1\", expected usize at line 1 column 12"},
      {"level too large", outcome<BreadcrumbBody>, R"({"level":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected usize at line 1 column 29"},
      {"capital side", outcome<TransferBody>, R"({"src_side":"Left","paths":[]})",
       "unknown variant `Left`, expected `left` or `right` at line 1 column 18"},
      {"side as number", outcome<TransferBody>, R"({"src_side":1,"paths":[]})", "expected value at line 1 column 13"},
      {"side as list", outcome<TransferBody>, R"({"src_side":["right"],"paths":[]})",
       "expected value at line 1 column 13"},
      {"side map to number", outcome<TransferBody>, R"({"src_side":{"right":1},"paths":[]})",
       "expected value at line 1 column 22"},
      {"side map to text", outcome<TransferBody>, R"({"src_side":{"right":"x"},"paths":[]})",
       "expected value at line 1 column 22"},
      {"side map to list", outcome<TransferBody>, R"({"src_side":{"right":[]},"paths":[]})",
       "expected value at line 1 column 22"},
      {"paths not a list", outcome<DeleteBody>, R"({"paths":"a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 12"},
      {"path element not text", outcome<DeleteBody>, R"({"paths":["a",2]})",
       "invalid type: integer `2`, expected a string at line 1 column 15"},
      {"flag as text", outcome<TerminalExpandBody>, R"({"expanded":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 17"},
      {"unclosed object", outcome<EnterBody>, R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {"unclosed string", outcome<EnterBody>, R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {"missing colon", outcome<EnterBody>, R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {"cut literal", outcome<EnterBody>, "tru", "EOF while parsing a value at line 1 column 3"},
      {"bad literal", outcome<EnterBody>, "trux", "expected ident at line 1 column 4"},
      {"second line", outcome<EnterBody>, "{\n  \"nam\": 1\n}", "missing field `name` at line 3 column 1"},
      {"connection missing host", outcome<ConnectToBody>,
       R"({"side":"left","connection":{"name":"n","protocol":"FTP","port":21,"user":"u"}})",
       "missing field `host` at line 1 column 78"},
  };
  // Runs every row and tags a mismatch with its label and input, since one table holds cases for
  // several body types.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.what << ": " << c.body;
}

TEST(JsonReader, ReadsBothFormsAndSkipsUnknownKeys) {
  auto e = read_body<EnterBody>(R"({"name":"docs","extra":[1,{"a":[null,true,-2.5e3,"\u00e9"]}]})");
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->name, "docs");
  // An unknown key's value only has to be well-formed: no number is too large to skip.
  for (const char* body : {R"({"name":"zz","x":1e400})", R"({"name":"zz","x":-1e400})",
                           R"({"name":"zz","x":[123456789012345678901234567890]})"}) {
    // 1e400 and -1e400 lie beyond a double's range and the 30-digit integer beyond 64 bits, yet
    // each read is expected to succeed.
    auto big = read_body<EnterBody>(body);
    EXPECT_TRUE(big) << body << ": " << big.error().display();
  }
  // An exponent with no digits is malformed, so even an ignored value makes the whole body fail.
  auto bad = read_body<EnterBody>(R"({"name":"zz","x":1e})");
  EXPECT_FALSE(bad);
  // The array form: the first element fills name, and whitespace on either side of the array is
  // allowed.
  auto a = read_body<EnterBody>(R"(  ["docs"]  )");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "docs");

  // Escapes are decoded; keys compare after decoding.
  auto esc = read_body<EnterBody>(R"({"n\u0061me":"a\"b\\c\/\n\ud83d\ude00"})");
  ASSERT_TRUE(esc) << esc.error().display();
  EXPECT_EQ(esc->name, "a\"b\\c/\n\xF0\x9F\x98\x80");

  // Keys are case-sensitive: a capitalised key is just an unknown key.
  EXPECT_EQ(outcome<EnterBody>(R"({"Name":"x"})"), "missing field `name` at line 1 column 12");
}

TEST(JsonReader, OptionalAndDefaultedFields) {
  // The object form leaves out descending, so it takes false.
  auto s1 = read_body<SortBody>(R"({"column":"size"})");
  ASSERT_TRUE(s1);
  EXPECT_FALSE(s1->descending);
  // A one-element array leaves the trailing field at its default too, while a second element sets
  // it, as s3 shows.
  auto s2 = read_body<SortBody>(R"(["date"])");
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->column, "date");
  EXPECT_FALSE(s2->descending);
  auto s3 = read_body<SortBody>(R"(["date",true])");
  ASSERT_TRUE(s3);
  EXPECT_TRUE(s3->descending);

  // Null, a missing key, a short array and an explicit null in the array all leave mode empty.
  for (const char* body : {R"({"path":"/a","mode":null})", R"({"path":"/a"})", R"(["/a"])", R"(["/a",null])"}) {
    auto v = read_body<OpenViewerBody>(body);
    ASSERT_TRUE(v) << body;
    EXPECT_FALSE(v->mode.has_value()) << body;
  }
  // An empty string is a present value, not none: the optional holds "".
  auto v = read_body<OpenViewerBody>(R"({"path":"/a","mode":""})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->mode, std::optional<std::string>(""));

  // The target folder a copy was asked for: left out or null is none, a list of names is kept as sent.
  using Levels = std::optional<std::vector<std::string>>;
  // Each row pairs a body with the dst_levels it must yield. The last row shows that an empty list
  // stays an engaged empty vector, distinct from none.
  const std::pair<const char*, Levels> transfers[] = {
      {R"({"src_side":"left","paths":["/a"]})", std::nullopt},
      {R"({"src_side":"left","paths":["/a"],"dst_levels":null})", std::nullopt},
      {R"(["left",["/a"],["This PC","D:","w"]])", Levels{{"This PC", "D:", "w"}}},
      {R"({"src_side":"left","paths":["/a"],"dst_levels":[]})", Levels{std::vector<std::string>{}}},
  };
  for (const auto& [body, levels] : transfers) {
    auto t = read_body<TransferBody>(body);
    ASSERT_TRUE(t) << body << ": " << t.error().display();
    EXPECT_EQ(t->dst_levels, levels) << body;
  }
  // dst_levels must be null or a list of strings, so a bare string or a list holding a number is
  // refused.
  EXPECT_NE(outcome<TransferBody>(R"({"src_side":"left","paths":[],"dst_levels":"w"})"), "ok");
  EXPECT_NE(outcome<TransferBody>(R"({"src_side":"left","paths":[],"dst_levels":[1]})"), "ok");

  // A new folder's place and a save's stamp the same way: optional, null is none.
  const std::pair<const char*, Levels> mkdirs[] = {{R"({"name":"n"})", std::nullopt},
                                                   {R"({"name":"n","levels":null})", std::nullopt},
                                                   {R"(["n",["C:","w"]])", Levels{{"C:", "w"}}}};
  for (const auto& [body, levels] : mkdirs) {
    auto m = read_body<MkdirBody>(body);
    ASSERT_TRUE(m) << body << ": " << m.error().display();
    EXPECT_EQ(m->name, "n") << body;
    EXPECT_EQ(m->levels, levels) << body;
  }
  // levels follows the same rule as dst_levels, so a bare string is refused.
  EXPECT_NE(outcome<MkdirBody>(R"({"name":"n","levels":"w"})"), "ok");
  const std::pair<const char*, std::optional<std::string>> writes[] = {
      {R"({"path":"/a","content":"x"})", std::nullopt},
      {R"({"path":"/a","content":"x","stamp":null})", std::nullopt},
      {R"({"path":"/a","content":"x","stamp":"1-2"})", "1-2"}};
  for (const auto& [body, stamp] : writes) {
    auto w = read_body<WriteFileBody>(body);
    ASSERT_TRUE(w) << body << ": " << w.error().display();
    EXPECT_EQ(w->content, "x") << body;
    EXPECT_EQ(w->stamp, stamp) << body;
  }
  // stamp must be a string when present; a number is refused, not turned into text.
  EXPECT_NE(outcome<WriteFileBody>(R"({"path":"/a","content":"x","stamp":1})"), "ok");
}

// src_side may be the bare name, or an object whose single key is the name and whose value is
// null, in either body form.
TEST(JsonReader, SideInBodyAsStringOrUnitObject) {
  for (const char* body :
       {R"({"src_side":"right","paths":[]})", R"({"src_side":{"right":null},"paths":[]})", R"([{"right":null},[]])"}) {
    auto t = read_body<TransferBody>(body);
    ASSERT_TRUE(t) << body << ": " << t.error().display();
    EXPECT_EQ(t->src_side, PanelSide::Right);
    EXPECT_TRUE(t->paths.empty());
  }
  // Refused: the single key mapping to anything but null, and an object that names two sides.
  EXPECT_NE(outcome<TransferBody>(R"({"src_side":{"right":1},"paths":[]})"), "ok");
  EXPECT_NE(outcome<TransferBody>(R"({"src_side":{"right":null,"left":null},"paths":[]})"), "ok");
}

// level takes every unsigned 64-bit value: 18446744073709551615 is read exactly. One more, in the
// refusal table, is reported as a floating point.
TEST(JsonReader, LevelAcceptsFullUnsignedRange) {
  auto b = read_body<BreadcrumbBody>(R"({"level":18446744073709551615})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->level, 18446744073709551615ull);
  // "-0" is reported as the floating point -0.0, a type refusal. "-1" instead gets an out-of-range
  // integer value refusal.
  EXPECT_EQ(outcome<BreadcrumbBody>(R"({"level":-0})"),
            "invalid type: floating point `-0.0`, expected usize at line 1 column 11");
}

TEST(JsonReader, RecursionLimitCountsSkippedValues) {
  // The body's own object is level 1; 126 more nested arrays reach level 127, which is allowed.
  auto nest = [](int depth) { return R"({"name":"a","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  EXPECT_EQ(outcome<EnterBody>(nest(126)), "ok");
  const std::string deep = nest(127);
  // With 127 arrays the deepest reaches level 128, and its bracket is the 127th after the
  // 16-character prefix {"name":"a","x":, at column 16 + 127 = 143. In the next case the prefix
  // {"x": is 5 characters, so the limit hits at column 5 + 127 = 132 even though 100000 brackets
  // follow and none is closed.
  EXPECT_EQ(outcome<EnterBody>(deep), "recursion limit exceeded at line 1 column " + std::to_string(16 + 127));
  // Very deep input is refused without exhausting the stack.
  EXPECT_EQ(outcome<EnterBody>("{\"x\":" + std::string(100000, '[')), "recursion limit exceeded at line 1 column 132");
}

// Inside a string the reader refuses a byte that cannot start UTF-8, an escaped lone low
// surrogate, and an unescaped control character.
TEST(JsonReader, InvalidUtf8InsideStringsIsRefused) {
  EXPECT_NE(outcome<EnterBody>("{\"name\":\"\xff\"}"), "ok");
  EXPECT_NE(outcome<EnterBody>(R"({"name":"\udc00"})"), "ok");
  EXPECT_NE(outcome<EnterBody>("{\"name\":\"a\x01\"}"), "ok");
}

}  // namespace
}  // namespace panel_server
