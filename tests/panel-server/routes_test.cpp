/*
 * Runs the HTTP routes end to end against a TestServer on a loopback port, with a FakeBackend
 * behind it that records calls and can be told to fail or to return set values. Requests go
 * through the fixture's send, get, post_json, raw and read_reply helpers. Backend state is read
 * and changed only inside t.on_main, which returns the lambda's result. The tests pin status
 * codes, exact bodies and headers for refusals, limits, range streaming, the web page and held
 * work, and check that refused requests never reach the backend.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "server_fixture.hpp"

namespace panel_server::testing {
namespace {

using namespace std::chrono_literals;
using bhttp::field;
using bhttp::verb;

template <class Pred>
bool eventually(Pred p) {
  // Polls every 10 ms for up to 500 tries, about five seconds, then checks once more so a
  // condition met during the last sleep still counts.
  for (int i = 0; i < 500; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

TEST(Routes, UnknownPathOrMethodIs404EmptyAndHealthAnswers) {
  TestServer t;
  // A wrong path, a known path with the wrong method, and a side with no action all get 404 with
  // no body and no Content-Type.
  for (auto [m, target] :
       {std::pair{verb::get, "/api/nothing"}, {verb::delete_, "/api/health"}, {verb::get, "/api/panel/left"}}) {
    auto r = send(t.port(), {m, target});
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has(field::content_type));
  }
  // Health answers a plain GET with a small JSON body.
  auto h = get(t.port(), "/api/health");
  EXPECT_EQ(h.status, 200u);
  EXPECT_EQ(h.body, R"({"status":"ok"})");
  EXPECT_EQ(h.header(field::content_type), "application/json");
}

TEST(Routes, HostAndOriginOfLocalPagesOnly) {
  TestServer t;
  const std::string port = std::to_string(t.port());
  struct Case {
    verb method;
    std::string host, origin;
    unsigned want;
  };
  const Case cases[] = {
      {verb::get, "127.0.0.1:" + port, "", 200},
      {verb::get, "localhost:" + port, "", 200},
      {verb::get, "[::1]:" + port, "", 200},
      {verb::get, "evil.example:" + port, "", 403},
      {verb::get, "127.0.0.1:1", "", 403},
      {verb::get, "", "", 403},
      {verb::get, "127.0.0.1:" + port, "http://evil.example", 200},  // reads: Host guards against rebinding
      {verb::post, "127.0.0.1:" + port, "http://evil.example", 403},
      {verb::post, "127.0.0.1:" + port, "null", 403},
      {verb::post, "127.0.0.1:" + port, "http://localhost:" + port, 200},
      {verb::post, "127.0.0.1:" + port, "https://127.0.0.1:" + port, 403},
  };
  for (const auto& c : cases) {
    // The GET targets health and the POST targets the favourites switch with a valid body, so only
    // the headers decide the status.
    Req q{c.method, c.method == verb::get ? "/api/health" : "/api/favorites/only", R"({"value":true})", {}, true,
          false};
    if (!c.host.empty()) q.headers.emplace_back("Host", c.host);
    if (!c.origin.empty()) q.headers.emplace_back("Origin", c.origin);
    auto r = send(t.port(), q);
    EXPECT_EQ(r.status, c.want) << c.host << " " << c.origin;
    if (c.want == 403) EXPECT_EQ(r.body, "");
    // No case, allowed or refused, gets a CORS header.
    EXPECT_FALSE(r.has(field::access_control_allow_origin));
  }
  // A WebSocket upgrade from a foreign page is refused before any registration.
  beast::websocket::stream<tcp::socket> ws(connect(t.port()));
  // The decorator puts a foreign Origin on the upgrade request.
  ws.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::request_type& req) { req.set(field::origin, "http://evil.example"); }));
  beast::websocket::response_type res;
  beast::error_code ec;
  // The handshake takes an error code, so the refused upgrade shows as ec while res keeps the 403.
  ws.handshake(res, "127.0.0.1:" + port, "/api/ws", ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(res.result_int(), 403u);
  // The registry is locked while it is read; next_id still at 0 shows the refusal came before any
  // registration.
  std::lock_guard lk(t.registry->mutex);
  EXPECT_TRUE(t.registry->registry.clients.empty());
  EXPECT_EQ(t.registry->registry.next_id, 0u);
}

TEST(Routes, ExtractionRefusalsInOrder) {
  TestServer t;
  struct Case {
    Req req;
    unsigned status;
    std::string body;
  };
  // Refusals follow this order: the side in the path (404, text), then the content type, then the
  // JSON body. Numeric path segments that overflow u32 or u64 get 404, and a repeated or missing
  // query key gets 400. The view-mode rows show text-side routes reading the body before the side.
  const Case cases[] = {
      {{verb::post, "/api/panel/middle/enter", "", {}, false},
       404,
       "unknown variant `middle`, expected `left` or `right`"},
      {{verb::post, "/api/panel/left/enter", R"({"name":"a"})", {}, false}, 400, "Content type error"},
      {{verb::post, "/api/panel/left/enter", "{}", {}, true},
       400,
       "Json deserialize error: missing field `name` at line 1 column 2"},
      {{verb::post, "/api/panel/left/enter", "", {}, true},
       400,
       "Json deserialize error: EOF while parsing a value at line 1 column 0"},
      {{verb::post, "/api/panel/left/tabs/x/close"}, 404, "can not parse \"x\" to a u32"},
      {{verb::post, "/api/operations/18446744073709551616/cancel"},
       404,
       "can not parse \"18446744073709551616\" to a u64"},
      {{verb::get, "/api/panel/left/file?path=x&path=y"}, 400, "Query deserialize error: duplicate field `path`"},
      {{verb::get, "/api/panel/left/file"}, 400, "Query deserialize error: missing field `path`"},
      // Text-side routes read the body first, then the side.
      {{verb::post, "/api/panel/middle/view-mode", "{}", {}, true},
       400,
       "Json deserialize error: missing field `mode` at line 1 column 2"},
      {{verb::post, "/api/panel/middle/view-mode", R"({"mode":"list"})", {}, true},
       400,
       R"({"error":"unknown side: middle"})"},
      {{verb::post, "/api/panel/left/view-mode", R"({"mode":"List"})", {}, true},
       400,
       R"({"error":"bad view mode \"List\""})"},
      {{verb::post, "/api/panel/up/sort", R"({"column":"size"})", {}, true}, 400, R"({"error":"unknown side: up"})"},
      {{verb::post, "/api/panel/left/sort", R"({"column":"Size"})", {}, true},
       400,
       R"({"error":"bad sort column \"Size\""})"},
      {{verb::post, "/api/panel/Left/view", R"({"path":"a","mode":"x"})", {}, true}, 400, R"({"error":"bad side"})"},
      {{verb::post, "/api/panel/left/view", R"({"path":"a","mode":"View"})", {}, true},
       400,
       R"({"error":"bad mode \"View\""})"},
      {{verb::post, "/api/panel/up/open-native", R"({"path":"a"})", {}, true}, 400, R"({"error":"unknown side: up"})"},
      {{verb::post, "/api/panel/Left/activate", R"({"key":"root"})", {}, true},
       400,
       R"({"error":"unknown side: Left"})"},
      {{verb::post, "/api/panel/%6Ceft/terminal/expand", "[]", {}, true},
       400,
       "Json deserialize error: invalid length 0, expected struct TerminalExpandBody with 1 element at line 1 column "
       "2"},
      {{verb::post, "/api/connections", R"({"name":"  ","protocol":"ftp","host":"h","port":21,"user":"u"})", {}, true},
       400,
       R"({"error":"name and host are required"})"},
      {{verb::post,
        "/api/connections",
        R"({"name":"n","protocol":"WEBDAV ","host":"h","port":21,"user":"u"})",
        {},
        true},
       400,
       R"({"error":"unknown protocol: WEBDAV "})"},
      {{verb::post, "/api/panel/left/copy", R"({"src_side":"Left","paths":[]})", {}, true},
       400,
       "Json deserialize error: unknown variant `Left`, expected `left` or `right` at line 1 column 18"},
  };
  for (const auto& c : cases) {
    auto r = send(t.port(), c.req);
    EXPECT_EQ(r.status, c.status) << c.req.target << " " << c.req.body;
    EXPECT_EQ(r.body, c.body) << c.req.target << " " << c.req.body;
    // Every reply except a 400 carrying a JSON error object is plain text with a charset.
    if (c.status != 400 || c.body.front() != '{') EXPECT_EQ(r.header(field::content_type), "text/plain; charset=utf-8");
  }
  // None of these requests reached the backend.
  EXPECT_TRUE(t.on_main([&] { return t.backend.calls.empty(); }));
}

TEST(Routes, BodyLimitsAndCompressedBodies) {
  TestServer t;
  const std::string host = "Host: " + t.host() + "\r\n";
  // By Content-Length, before any byte of the body.
  auto json413 = raw(t.port(), "POST /api/panel/left/enter HTTP/1.1\r\n" + host +
                                   "Content-Type: application/json\r\nContent-Length: 3000000\r\n\r\n");
  // A Content-Length of 3000000 is over the 2097152-byte JSON limit, so the 413 comes from the
  // header alone and quotes both numbers.
  EXPECT_EQ(json413.status, 413u);
  EXPECT_EQ(json413.body, "JSON payload (3000000 bytes) is larger than allowed (limit: 2097152 bytes).");
  auto raw413 =
      raw(t.port(), "POST /api/panel/left/upload?path=/x HTTP/1.1\r\n" + host + "Content-Length: 600000000\r\n\r\n");
  // The upload route refuses 600000000 with its own wording.
  EXPECT_EQ(raw413.status, 413u);
  EXPECT_EQ(raw413.body, "payload reached size limit");
  // A chunked body that grows past the limit.
  std::string chunked = "POST /api/panel/left/enter HTTP/1.1\r\n" + host +
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(1 << 20, ' ');
  // Three chunks of 0x100000 = 1048576 bytes each make 3 MiB, past the 2 MiB limit during the
  // third. The refusal comes mid-body and quotes no total.
  for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  auto over = raw(t.port(), chunked);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "JSON payload has exceeded limit (2097152 bytes).");
  // A small gzip body that inflates past the limit.
  const std::string bomb = gzip("{\"name\":\"" + std::string(8u << 20, 'a') + "\"}");
  auto b = send(t.port(), {verb::post, "/api/panel/left/enter", bomb, {{"Content-Encoding", "gzip"}}, true});
  EXPECT_EQ(b.status, 413u);
  EXPECT_EQ(b.body, "JSON payload has exceeded limit (2097152 bytes).");
  // A compressed body reads like the plain one; a broken one is a reading failure.
  auto ok =
      send(t.port(),
           {verb::post, "/api/panel/left/enter", gzip(R"({"name":"docs"})"), {{"Content-Encoding", "gzip"}}, true});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  // Bytes that are not gzip under Content-Encoding gzip get a 400 whose body starts with the
  // reading-payload prefix.
  auto bad = send(t.port(), {verb::post, "/api/panel/left/enter", "garbage", {{"Content-Encoding", "gzip"}}, true});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body.rfind("Error that occur during reading payload: ", 0), 0u) << bad.body;
  // Only the valid compressed request reached the backend: one enter on left with docs.
  EXPECT_TRUE(t.on_main([&] {
    return t.backend.calls == std::vector<FakeBackend::Call>{{"enter", {"left", "docs"}}};
  }));
}

TEST(Routes, ExpectContinueGetsTheBodyRead) {
  TestServer t;
  auto s = connect(t.port());
  // The head declares 13 body bytes and expects to continue, so the server must send the interim
  // reply before the client writes more.
  const std::string head = "POST /api/panel/right/enter HTTP/1.1\r\nHost: " + t.host() +
                           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 13\r\n\r\n";
  asio::write(s, asio::buffer(head));
  char buf[25];
  // Reads exactly the 25 bytes of the interim reply, so none of the final reply is consumed here.
  asio::read(s, asio::buffer(buf, 25));
  EXPECT_EQ(std::string(buf, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  // 12 bytes of JSON plus a space make the declared 13; the trailing whitespace is accepted.
  asio::write(s, asio::buffer(std::string(R"({"name":"x"})") + " "));
  auto r = read_reply(s);
  EXPECT_EQ(r.status, 200u);
}

TEST(Routes, ReplyMappingAndValues) {
  TestServer t;
  // Set up before any request: activate_source fails with the given text, and drives returns one
  // root entry.
  t.on_main([&] {
    t.backend.failures["activate_source"] = "unknown source key: nowhere";
    t.backend.drives = {ApiDrive{"Root", "root", "/", "home.svg", "root", "", false, true}};
    return 0;
  });
  auto fail = post_json(t.port(), "/api/panel/left/activate", R"({"key":"nowhere"})");
  // A backend failure becomes a 500 with the message as {"error": ...}.
  EXPECT_EQ(fail.status, 500u);
  EXPECT_EQ(fail.body, R"({"error":"unknown source key: nowhere"})");
  auto drives = get(t.port(), "/api/drives");
  EXPECT_EQ(
      drives.body,
      R"([{"name":"Root","key":"root","path":"/","icon":"home.svg","kind":"root","subtitle":"","is_favorite":false,"is_online":true}])");
  // Kinds the backend hands back are dropped unanswered: 503 with an empty body.
  for (auto [m, target, body] : {std::tuple{verb::get, "/api/windows", ""},
                                 {verb::post, "/api/windows/close-extra", ""},
                                 {verb::post, "/api/network/graph", R"({"peers":[]})"},
                                 {verb::post, "/api/panel/left/sort", R"({"column":"size"})"},
                                 {verb::post, "/api/panel/left/open-native", R"({"path":"/a"})"}}) {
    auto r = send(t.port(), {m, target, body, {}, true});
    EXPECT_EQ(r.status, 503u) << target;
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has(field::content_type));
  }
  auto fav = get(t.port(), "/api/favorites/only");
  EXPECT_EQ(fav.body, R"({"value":false})");
  // The first delete runs with no failure set and its reply is replaced. The second meets the
  // configured failure and gets 404, not the 500 of activate.
  auto del = send(t.port(), {verb::delete_, "/api/connections/a%20b"});
  t.on_main([&] {
    t.backend.failures["delete_connection"] = "no saved connection named \"a b\"";
    return 0;
  });
  del = send(t.port(), {verb::delete_, "/api/connections/a%20b"});
  EXPECT_EQ(del.status, 404u);
  EXPECT_EQ(del.body, R"({"error":"no saved connection named \"a b\""})");
  EXPECT_EQ(get(t.port(), "/api/operations").body, "[]");
  // Leading zeros are accepted, so "003" names operation 3; with no operations listed, the reply
  // is 404.
  auto cancel = send(t.port(), {verb::post, "/api/operations/003/cancel"});
  EXPECT_EQ(cancel.status, 404u);
  EXPECT_EQ(cancel.body, R"({"error":"no operation 3"})");
  // A leading + is accepted too, and the backend sees tab 7.
  auto tab = send(t.port(), {verb::post, "/api/panel/left/tabs/+7/close"});
  EXPECT_EQ(tab.body, R"({"ok":true})");
  EXPECT_TRUE(t.on_main([&] {
    for (const auto& c : t.backend.calls)
      if (c == FakeBackend::Call{"close_tab", {"left", "7"}}) return true;
    return false;
  }));
}

// The state reply is sent as pieces shared with the panel's cached text: whatever the pieces, the body is
// the state's compact text, framed by its own Content-Length, and a kept-alive connection stays usable.
TEST(Routes, StateReplyIsTheStateTextWhateverItsPieces) {
  TestServer t;
  std::vector<ApiFileEntry> many;
  for (int i = 0; i < 3000; ++i)
    many.push_back({"f" + std::to_string(i), "/d/f" + std::to_string(i), i % 7 == 0, 10u * i, "2024-01-01T00:00:00Z"});
  struct Case {
    const char* name;
    ApiPanelState state;
  };
  ApiPanelState empty_listing;
  empty_listing.path = "/";
  ApiPanelState one;
  one.levels = {ApiLevel{"root", false, std::nullopt, std::nullopt}};
  one.path = "/d";
  one.entries = {{"a\"b", "/d/a\"b", false, std::nullopt, std::nullopt}};
  one.selected = "a\"b";
  ApiPanelState large = one;
  large.entries = many;
  ApiPanelState large_changed = large;
  // Dropping the first entry changes the whole listing, so text from the previous case must not be
  // served again.
  large_changed.entries = std::vector<ApiFileEntry>(many.begin() + 1, many.end());
  const Case cases[] = {{"empty listing", empty_listing},
                        {"one entry", one},
                        {"3,000 entries", large},
                        {"the listing changed", large_changed}};
  for (const auto& c : cases) {
    t.on_main([&] {
      // The left state route reads slot 0 here.
      t.backend.state[0] = c.state;
      return 0;
    });
    const std::string want = to_json_text(c.state);
    auto s = connect(t.port());
    const std::string ask = "GET /api/panel/left/state HTTP/1.1\r\nHost: " + t.host() + "\r\n\r\n";
    // Two rounds on one connection check that the first reply's framing left the stream in step
    // and that the repeat matches.
    for (int round = 0; round < 2; ++round) {
      asio::write(s, asio::buffer(ask));
      auto r = read_reply(s);
      EXPECT_EQ(r.status, 200u) << c.name;
      EXPECT_EQ(r.header(field::content_type), "application/json") << c.name;
      EXPECT_EQ(r.header(field::content_length), std::to_string(want.size())) << c.name;
      EXPECT_EQ(r.body, want) << c.name << " round " << round;
    }
  }
}

TEST(Routes, StreamingServesTheFirstRange) {
  TestServer t;
  std::string bytes(1000, '\0');
  // Values modulo 251 make each slice depend on where it starts, so a shifted range would not
  // match.
  for (int i = 0; i < 1000; ++i) bytes[i] = static_cast<char>(i % 251);
  t.on_main([&] {
    t.backend.file_bytes = bytes;
    return 0;
  });
  auto whole = get(t.port(), "/api/panel/left/file/stream?path=/a/Movie.MP4");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header(field::content_type), "video/mp4");
  EXPECT_EQ(whole.header(field::accept_ranges), "bytes");
  // A suffix of 100 on 1000 bytes is 900-999, answered with 206.
  auto part = send(t.port(), {verb::get, "/api/panel/left/file/stream?path=/x.png", "", {{"Range", "bytes=-100"}}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.header(field::content_range), "bytes 900-999/1000");
  EXPECT_EQ(part.body, bytes.substr(900));
  // The unit name is case-sensitive, so "Bytes=" gets 416 with the total size, no type and no
  // body.
  auto bad = send(t.port(), {verb::get, "/api/panel/left/file/stream?path=/x.png", "", {{"Range", "Bytes=0-1"}}});
  EXPECT_EQ(bad.status, 416u);
  EXPECT_EQ(bad.header(field::content_range), "bytes */1000");
  EXPECT_FALSE(bad.has(field::content_type));
  EXPECT_EQ(bad.body, "");
  // A Range value with non-ASCII bytes counts as absent, so the whole file comes back with 200.
  auto nonascii = send(t.port(), {verb::get, "/api/panel/left/file/stream?path=/x", "", {{"Range", "bytes=\xc3\xa9"}}});
  EXPECT_EQ(nonascii.status, 200u);
  t.on_main([&] {
    t.backend.failures["stream_file"] = "file too large to stream (100 MB max)";
    return 0;
  });
  // A stream failure is a 500 carrying the error object.
  auto big = get(t.port(), "/api/panel/left/file/stream?path=/x");
  EXPECT_EQ(big.status, 500u);
  EXPECT_EQ(big.body, R"x({"error":"file too large to stream (100 MB max)"})x");
}

TEST(Routes, WebInterfaceRoutesOnlyWithTheFlag) {
  {
    // The flag turns the web interface on. The fixture's style is body{}, and its script has
    // start-up code before the lazy marker.
    TestServer t(true);
    auto page = get(t.port(), "/?demo=1");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header(field::cache_control), "no-store");
    EXPECT_EQ(page.header(field::content_type), "text/html; charset=utf-8");
    // The page inlines only the start-up code; the carried code stays in the script's own route.
    EXPECT_EQ(page.body, webui_page("body{}", "console.log(1)\n"));
    // 13 line breaks: 12 from the template and 1 ending the inlined script.
    EXPECT_EQ(std::count(page.body.begin(), page.body.end(), '\n'), 12 + 1);  // the template's, the script's
    auto js = get(t.port(), "/webui/bundle.js");
    // The script route serves the whole file, carried code included, cacheable for an hour, while
    // the page is never stored.
    EXPECT_EQ(js.body, "console.log(1)\n/*varnolt:lazy-code*/\n/*editor 1f\nlazy()*/\n");
    EXPECT_EQ(js.header(field::cache_control), "public, max-age=3600");
    EXPECT_EQ(get(t.port(), "/webui/style.css").header(field::content_type), "text/css; charset=utf-8");
    EXPECT_EQ(send(t.port(), {verb::post, "/"}).status, 404u);
  }
  // Without the flag every web route is 404, but the API still answers.
  TestServer t(false);
  EXPECT_EQ(get(t.port(), "/").status, 404u);
  EXPECT_EQ(get(t.port(), "/webui/bundle.js").status, 404u);
  EXPECT_EQ(get(t.port(), "/api/health").status, 200u);
  // A byte in the script that is not UTF-8 is inlined as U+FFFD.
  EXPECT_NE(webui_page("a", "\xff").find("<script>\xef\xbf\xbd</script>"), std::string::npos);
}

TEST(Routes, PageInlinesTheScriptUpToTheCarriedCode) {
  // inlined is what webui_startup_script must return, early what webui_early_script must return.
  const struct {
    std::string_view js, inlined, early;
  } cases[] = {
      {"", "", ""},
      {"a();", "a();", ""},  // no carried code: all of it
      {"a();\n/*varnolt:lazy-code*/\n/*x 1\nb()*/\n", "a();\n", ""},
      {"/*varnolt:lazy-code*/b()", "", ""},
      // only the first marker counts: carried code may hold the text again
      {"a();/*varnolt:lazy-code*/b();/*varnolt:lazy-code*/", "a();", ""},
      // a near miss is ordinary code
      {"a();/*varnolt:lazy-cod*/b();", "a();/*varnolt:lazy-cod*/b();", ""},
      // the page's first script leads, up to its marker; the line break after the marker belongs to neither
      {"e();/*varnolt:page-code*/\na();/*varnolt:lazy-code*/b()", "a();", "e();"},
      {"e();/*varnolt:page-code*/a();", "a();", "e();"},
      {"/*varnolt:page-code*/\na();", "a();", ""},
      // a marker among the carried code is no page marker
      {"a();/*varnolt:lazy-code*/b();/*varnolt:page-code*/c()", "a();", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webui_startup_script(c.js), c.inlined) << c.js;
    EXPECT_EQ(webui_early_script(c.js), c.early) << c.js;
  }
  // The first script has a line of its own in the head, before the style sheet; without one the page is
  // the template's 13 lines.
  const auto with_early = webui_page("css", "app()", "early()");
  EXPECT_NE(with_early.find("<title>Varnolt \u2014 Web UI</title>\n  <script>early()</script>\n  <style>css</style>\n"),
            std::string::npos);
  EXPECT_EQ(std::count(with_early.begin(), with_early.end(), '\n'), 13);
  auto plain = webui_page("css", "app()");
  // The early script adds exactly one line, inserted before the plain page's style line.
  EXPECT_EQ(with_early, plain.insert(plain.find("  <style>"), "  <script>early()</script>\n"));
}

TEST(Routes, SaveConnectionChecksTrimAndCaseButSendsItUnchanged) {
  TestServer t;
  // The name is padded with Unicode space and the protocol is not the plain lower-case word, yet
  // both pass the checks and the save succeeds.
  auto r = post_json(t.port(), "/api/connections",
                     "{\"name\":\"\\u00a0n \",\"protocol\":\"\xc5\xbf"
                     "ftp\",\"host\":\"h\",\"port\":22,\"user\":\"u\"}");
  EXPECT_EQ(r.status, 200u) << r.body;
  // Unicode spaces are removed from both ends, and inner spaces stay.
  EXPECT_EQ(trim_unicode_space("\xe3\x80\x80 a b\xc2\xa0"), "a b");
  // A field that could never be stored or sent safely is refused before any command.
  t.on_main([&] {
    t.backend.calls.clear();
    return 0;
  });
  // The carriage return and line feed inside pass are control characters, refused with the field
  // named.
  auto control = post_json(t.port(), "/api/connections",
                           R"({"name":"n","protocol":"FTP","host":"h","port":21,"user":"u","pass":"a\r\nDELE b"})");
  EXPECT_EQ(control.status, 400u);
  EXPECT_EQ(control.body, R"({"error":"the field `pass` holds a control character"})");
  auto big =
      post_json(t.port(), "/api/connections",
                R"({"name":")" + std::string(5000, 'n') + R"(","protocol":"FTP","host":"h","port":21,"user":"u"})");
  EXPECT_EQ(big.status, 400u);
  // 5000 bytes exceed the 4096-byte field limit.
  EXPECT_EQ(big.body, R"({"error":"the field `name` is longer than 4096 bytes"})");
  // The same checks run on the connection nested in a connect body, so an escaped NUL in host is
  // refused.
  auto connect =
      post_json(t.port(), "/api/connect",
                R"({"side":"left","connection":{"name":"n","protocol":"FTP","host":"h\u0000","port":21,"user":"u"}})");
  EXPECT_EQ(connect.status, 400u);
  EXPECT_EQ(connect.body, R"({"error":"the field `host` holds a control character"})");
  // calls was cleared after the first save, so none of the three refused requests reached the
  // backend.
  EXPECT_TRUE(t.on_main([&] { return t.backend.calls.empty(); }));
  EXPECT_EQ(trim_unicode_space(" \t"), "");
}

TEST(Routes, ClientGoneWhileWaitingForRoomNeverQueues) {
  // Starts the server with its loop held, so the requests below get no reply until start_loop.
  TestServer t(true, {}, /*start_loop_now=*/false);
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 64; ++i) {
    waiting.push_back(connect(t.port()));
    const std::string body = "{\"name\":\"n" + std::to_string(i) + "\"}";
    const std::string req = "POST /api/panel/left/enter HTTP/1.1\r\nHost: " + t.host() +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    asio::write(waiting.back(), asio::buffer(req));
  }
  // Waits until t.rx has grown to 64 before the late client comes.
  ASSERT_TRUE(eventually([&] { return t.rx.size() == 64; }));
  {
    // A 65th request waits for room, and its socket is closed at the end of this block.
    auto late = connect(t.port());
    const std::string body = R"({"name":"late"})";
    asio::write(late, asio::buffer("POST /api/panel/left/enter HTTP/1.1\r\nHost: " + t.host() +
                                   "\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n" + body));
    std::this_thread::sleep_for(200ms);  // it now waits for room
  }                                      // and goes away
  std::this_thread::sleep_for(200ms);
  // Starting the loop answers the 64 held requests.
  t.start_loop();
  for (auto& s : waiting) EXPECT_EQ(read_reply(s).status, 200u);
  std::this_thread::sleep_for(200ms);
  const auto calls = t.on_main([&] { return t.backend.calls; });
  EXPECT_EQ(calls.size(), 64u);
  // The departed client's request never became a backend call: there are 64 calls, and none is for
  // "late".
  for (const auto& c : calls) EXPECT_NE(c.args.at(1), "late");
}

}  // namespace
}  // namespace panel_server::testing
