/*
 * Tests how saved connection records are read, written and checked. Request text goes through
 * read_connection_text, whose errors carry a line and column. Stored JSON values go through
 * connection_to_value and connection_from_value, whose errors carry no position. One test puts a
 * list into the client settings store and reads it back, and shows the whole list fails when one
 * entry is bad. The last test drives check_connection_fields over control characters and the
 * per-field byte limit.
 */
#include "panel-server/saved_connection.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "client-config/config.hpp"

namespace panel_server {
namespace {

// The smallest record the reader accepts: only the five fields whose absence is refused.
constexpr const char* kMinimal = R"({"name":"n","protocol":"SFTP","host":"h","port":22,"user":"u"})";

// Folds success or the displayed error into one string, so a case compares a single value.
std::string read_error(std::string_view text) {
  auto r = read_connection_text(text);
  return r ? "ok" : r.error().display();
}
// Same as read_error for stored values, whose error is already a plain string.
std::string stored_error(const nlohmann::json& v) {
  auto r = connection_from_value(v);
  return r ? "ok" : r.error();
}

TEST(ApiConnection, MinimalRecordWritesAllKeysInOrder) {
  auto c = read_connection_text(kMinimal);
  ASSERT_TRUE(c) << c.error().display();
  // Optional fields missing from the input stay unset rather than taking a default.
  EXPECT_FALSE(c->pass || c->use_tunnel || c->tunnel_port || c->remote_path);
  std::string out;
  // write_json emits every key in field order and writes null for each unset optional, so the
  // output has a fixed shape.
  write_json(out, *c);
  EXPECT_EQ(out, R"({"name":"n","protocol":"SFTP","host":"h","port":22,"user":"u","pass":null,"auth_type":null,)"
                 R"("key_path":null,"passphrase":null,"remote_path":null,"use_tunnel":null,"tunnel_host":null,)"
                 R"("tunnel_port":null,"tunnel_user":null,"tunnel_auth_type":null,"tunnel_pass":null,)"
                 R"("tunnel_key_path":null,"tunnel_passphrase":null})");
  EXPECT_EQ(to_json_text(std::vector<ApiConnection>{}), "[]");
}

TEST(ApiConnection, StoredFormIsSortedAndRoundTrips) {
  ApiConnection c;
  c.name = "n";
  c.protocol = "ftp";
  c.host = "h";
  c.port = 65535;
  c.user = "u";
  c.pass = "";
  c.use_tunnel = false;
  c.tunnel_port = 0;
  // The stored value is a nlohmann::json object, whose default object type keeps keys in sorted
  // order; this is why the key list below is alphabetical.
  const auto v = connection_to_value(c);
  std::string keys;
  for (const auto& [k, _] : v.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "auth_type,host,key_path,name,pass,passphrase,port,protocol,remote_path,tunnel_auth_type,tunnel_host,"
            "tunnel_key_path,tunnel_pass,tunnel_passphrase,tunnel_port,tunnel_user,use_tunnel,user,");
  // An explicit false and an empty password are kept as values, unlike the unset auth_type, which
  // becomes null.
  EXPECT_EQ(v["use_tunnel"], false);
  EXPECT_EQ(v["pass"], "");
  EXPECT_TRUE(v["auth_type"].is_null());
  // Both forms read back to the same record; false and absent stay apart.
  EXPECT_EQ(connection_from_value(v).value(), c);
  std::string text;
  write_json(text, c);
  EXPECT_EQ(read_connection_text(text).value(), c);
  // Unsetting use_tunnel shows that absent is written as null and read back as absent, not as
  // false.
  c.use_tunnel.reset();
  EXPECT_TRUE(connection_to_value(c)["use_tunnel"].is_null());
  EXPECT_EQ(connection_from_value(connection_to_value(c)).value(), c);
}

// Each case pairs input text with the exact error, position included. For the duplicate host, the
// second "host" key ends at column 44, so the error points there.
TEST(ApiConnection, RequestTextRefusals) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"Name":"n","protocol":"p","host":"h","port":1,"user":"u"})", "missing field `name` at line 1 column 58"},
      {R"({"user":"u","name":"n","host":"h","port":1})", "missing field `protocol` at line 1 column 43"},
      {R"({"name":"n","protocol":"p","host":"h","host":"x","port":1,"user":"u"})",
       "duplicate field `host` at line 1 column 44"},
      {R"({"name":"n","protocol":"p","host":"h","port":65536,"user":"u"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 50"},
      {R"({"name":"n","protocol":"p","host":"h","port":-1,"user":"u"})",
       "invalid value: integer `-1`, expected u16 at line 1 column 47"},
      {R"({"name":"n","protocol":"p","host":"h","port":"22","user":"u"})",
       "invalid type: string \"22\", expected u16 at line 1 column 49"},
      {R"({"name":"n","protocol":"p","host":"h","port":22.5,"user":"u"})",
       "invalid type: floating point `22.5`, expected u16 at line 1 column 49"},
      {R"({"name":null,"protocol":"p","host":"h","port":1,"user":"u"})",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"(["n","p","h",1])", "invalid length 4, expected struct ApiConnection with 18 elements at line 1 column 15"},
      {"[]", "invalid length 0, expected struct ApiConnection with 18 elements at line 1 column 2"},
      {R"(["n","p","h",1,"u",null,null,null,null,null,null,null,null,null,null,null,null,null,1])",
       "trailing characters at line 1 column 85"},
      {R"("x")", "invalid type: string \"x\", expected struct ApiConnection at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct ApiConnection at line 1 column 4"},
      {R"({"name":"n","protocol":"p","host":"h","port":1,"user":"u","use_tunnel":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 76"},
  };
  // The offending text is printed with any mismatch.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

// Unknown keys are skipped even when they nest objects and arrays, and an explicit null reads the
// same as a missing optional. The array form may also be shorter than the 18 fields, provided the
// five required ones are present.
TEST(ApiConnection, RequestTextAcceptsExtrasNullsAndShortArrays) {
  auto c = read_connection_text(
      R"({"x":{"a":[1,2]},"name":"n","protocol":"p","host":"h","port":65535,"user":"u","pass":null,"key_path":"",)"
      R"("use_tunnel":false,"tunnel_port":null})");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->port, 65535);
  EXPECT_FALSE(c->pass.has_value());
  EXPECT_EQ(c->key_path, std::optional<std::string>(""));
  EXPECT_EQ(c->use_tunnel, std::optional<bool>(false));
  // Array elements fill fields by position, so five elements cover name through user.
  auto five = read_connection_text(R"(["n","p","h",1,"u"])");
  ASSERT_TRUE(five);
  EXPECT_EQ(five->user, "u");
  // The sixth position is pass.
  auto six = read_connection_text(R"(["n","p","h",1,"u","secret"])");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->pass, std::optional<std::string>("secret"));
}

// Stored values are refused with the same wording as text, minus the position. An over-long array
// gets a different message from the text form's "trailing characters".
TEST(ApiConnection, StoredValueRefusals) {
  auto nineteen = nlohmann::json::array({"n", "p", "h", 1, "u"});
  // 5 required values plus 14 nulls gives 19 elements, one more than the 18 fields.
  for (int i = 0; i < 14; ++i) nineteen.push_back(nullptr);
  const struct {
    nlohmann::json value;
    const char* expected;
  } cases[] = {
      {nineteen, "invalid length 19, expected fewer elements in array"},
      {nlohmann::json::array({"n", "p", "h", 1}), "invalid length 4, expected struct ApiConnection with 18 elements"},
      {nlohmann::json::object({{"name", "n"}, {"host", "h"}, {"port", 1}}), "missing field `protocol`"},
      {nlohmann::json::object({{"name", "n"}, {"protocol", "p"}, {"host", "h"}, {"port", 70000}, {"user", "u"}}),
       "invalid value: integer `70000`, expected u16"},
      {nlohmann::json::object({{"name", "n"}, {"protocol", "p"}, {"host", "h"}, {"port", -2}, {"user", "u"}}),
       "invalid value: integer `-2`, expected u16"},
      {nlohmann::json("x"), "invalid type: string \"x\", expected struct ApiConnection"},
      {nlohmann::json(nullptr), "invalid type: null, expected struct ApiConnection"},
      {nlohmann::json(5), "invalid type: integer `5`, expected struct ApiConnection"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_error(c.value), c.expected) << c.value.dump();
}

// Round-trips a list through the settings store, then corrupts one entry to show the read is all
// or nothing.
TEST(ApiConnection, SettingsStoreReadsWholeListOrNothing) {
  // The directory name includes the process id, and is cleared first so a leftover from an earlier
  // run cannot affect this one.
  const auto dir = std::filesystem::temp_directory_path() / ("conn-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto cfg = client_config::AppConfig::create_in(dir, "varnolt");
  ApiConnection a;
  a.name = "a";
  a.protocol = "FTP";
  a.host = "h";
  a.port = 21;
  a.user = "u";
  ApiConnection b = a;
  b.name = "b";
  // b differs from a by name and by an explicit false, so equality after the round trip shows
  // false survives storage.
  b.use_tunnel = false;
  cfg.set("ui.ftp_connections", std::vector<ApiConnection>{a, b});
  auto back = cfg.get<std::vector<ApiConnection>>("ui.ftp_connections");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<ApiConnection>{a, b}));

  auto raw = *cfg.get_json("ui.ftp_connections");
  // Removing a required field from only the second entry.
  raw[1].erase("host");
  cfg.set_json("ui.ftp_connections", raw);
  // The store gives nothing at all, not a one-entry list.
  EXPECT_FALSE(cfg.get<std::vector<ApiConnection>>("ui.ftp_connections"));
  // The list converter refuses the same value directly.
  EXPECT_FALSE(connections_from_value(raw));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace panel_server

namespace panel_server {
namespace {

// Each case edits one field of a valid record and compares check_connection_fields' error; an
// empty expectation means the record must pass.
TEST(ApiConnection, FieldChecksRefuseControlCharactersAndOversizedTexts) {
  auto base = [] {
    return read_connection_text(R"({"name":"n","protocol":"FTP","host":"h","port":21,"user":"u"})").value();
  };
  // Exactly kConnectionFieldLimit bytes is accepted and one byte more is refused; the messages
  // show the limit as 4096.
  const std::string at_limit(kConnectionFieldLimit, 'a');
  const std::string over(kConnectionFieldLimit + 1, 'a');
  struct Case {
    const char* what;
    void (*change)(ApiConnection&, const std::string& at_limit, const std::string& over);
    std::string want;  // "" when accepted
  } cases[] = {
      {"plain texts, non-ASCII letters and both limits",
       [](ApiConnection& c, const std::string& a, const std::string&) {
         // Multi-byte UTF-8 letters pass, so bytes at or above 0x80 are not refused on their own.
         c.name = "Caf\xC3\xA9 \xE2\x86\x92 x";
         c.pass = a;
         c.key_path = a;
         // An empty text is accepted.
         c.tunnel_pass = "";
       },
       ""},
      {"NUL in the name",
       [](ApiConnection& c, const std::string&, const std::string&) { c.name = std::string("a\0b", 3); },
       "the field `name` holds a control character"},
      {"a line break in the password",
       [](ApiConnection& c, const std::string&, const std::string&) { c.pass = "x\r\nDELE y"; },
       "the field `pass` holds a control character"},
      {"DEL in the host", [](ApiConnection& c, const std::string&, const std::string&) { c.host = "h\x7F"; },
       "the field `host` holds a control character"},
      {"a C1 control in the jump user",
       [](ApiConnection& c, const std::string&, const std::string&) { c.tunnel_user = "u\xC2\x85"; },
       "the field `tunnel_user` holds a control character"},
      {"a tab in the last field",
       [](ApiConnection& c, const std::string&, const std::string&) { c.tunnel_passphrase = "\t"; },
       "the field `tunnel_passphrase` holds a control character"},
      {"a name one byte too long", [](ApiConnection& c, const std::string&, const std::string& o) { c.name = o; },
       "the field `name` is longer than 4096 bytes"},
      {"a remote path one byte too long",
       [](ApiConnection& c, const std::string&, const std::string& o) { c.remote_path = o; },
       "the field `remote_path` is longer than 4096 bytes"},
      {"a key path one byte too long",
       [](ApiConnection& c, const std::string&, const std::string& o) { c.tunnel_key_path = o; },
       "the field `tunnel_key_path` is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh record, so one case's edit cannot leak into the next.
    auto conn = base();
    c.change(conn, at_limit, over);
    auto r = check_connection_fields(conn);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace panel_server
