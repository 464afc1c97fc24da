// Requests as an attacker writes them: foreign media types, NUL bytes, stacked encodings, broken heads,
// and clients that stall or never read.
#include <gtest/gtest.h>

#include <chrono>

#include "server_fixture.hpp"

namespace panel_server::testing {
namespace {

using namespace std::chrono_literals;
using bhttp::field;
using bhttp::verb;

// Starts with no headers, so each case adds only the ones it tests. The json flag is passed
// through unchanged.
Req request(verb m, std::string target, std::string body = {}, bool json = false) {
  Req q;
  q.method = m;
  q.target = std::move(target);
  q.body = std::move(body);
  q.json = json;
  return q;
}

// Reads until the server closes; false when it is still open after `limit`.
bool closed_by_server(tcp::socket& s, std::chrono::milliseconds limit) {
  // Non-blocking reads let the loop poll against the deadline instead of blocking forever in
  // read_some.
  s.non_blocking(true);
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    beast::error_code ec;
    const auto n = s.read_some(asio::buffer(buf), ec);
    // would_block only means nothing has arrived yet, so the loop sleeps 10 ms and polls again.
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // Any other error, end of stream included, counts as a close by the server. Bytes that do
    // arrive are read and thrown away.
    if (ec) return true;
    (void)n;
  }
  return false;
}

TEST(HostileClient, JsonContentTypeByTheMediaTypeGrammar) {
  TestServer t;
  struct Case {
    std::optional<std::string> type;
    bool json;
  };
  // Accepted: any letter case, parameters with or without quotes and spaces, and a +json suffix.
  // Refused: spaces inside the type or subtype, a bare "+json" subtype, a parameter without a
  // value, an unterminated quote, "jsonx" or "json+xml" subtypes, an empty header and no header at
  // all.
  const Case cases[] = {
      {"application/json", true},
      {"application/problem+json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json ; charset=utf-8 ; q=1", true},
      {"APPLICATION/JSON", true},
      {"Application/Vnd.Api+JSON", true},
      {"text/json", true},
      {"appli cation/json", false},
      {"application /json", false},
      {"application/ json", false},
      {"application/+json", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"text/plain", false},
      {"json", false},
      {"", false},
      {std::nullopt, false},
  };
  // Each case posts the same valid enter body, so only the Content-Type header decides between 200
  // and 400.
  for (const auto& c : cases) {
    auto q = request(verb::post, "/api/panel/left/enter", R"({"name":"a"})");
    if (c.type) q.headers.emplace_back("Content-Type", *c.type);
    auto r = send(t.port(), q);
    const std::string shown = c.type.value_or("(none)");
    if (c.json) {
      EXPECT_EQ(r.status, 200u) << shown << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 400u) << shown;
      EXPECT_EQ(r.body, "Content type error") << shown;
    }
  }
}

TEST(HostileClient, StackedContentEncodingsAreBounded) {
  TestServer t;
  struct Case {
    int layers;
    unsigned status;
  };
  // 700 layers once overflowed a worker's stack in a recursive decoder.
  for (const Case c : {Case{4, 200}, Case{5, 400}, Case{700, 400}}) {
    std::string body = R"({"name":"deep"})";
    std::string coding;
    for (int i = 0; i < c.layers; ++i) {
      body = gzip(body);
      // Builds a comma-separated list with one token per layer. Four layers give "gzip, gzip,
      // gzip, gzip".
      coding += i ? ", gzip" : "gzip";
    }
    auto q = request(verb::post, "/api/panel/left/enter", body, true);
    q.headers.emplace_back("Content-Encoding", coding);
    auto r = send(t.port(), q);
    EXPECT_EQ(r.status, c.status) << c.layers;
    if (c.status == 400)
      EXPECT_EQ(r.body, "Error that occur during reading payload: unsupported content encoding: too many codings");
  }
  // A plain health request afterwards shows the server is still serving after the refusals.
  EXPECT_EQ(get(t.port(), "/api/health").status, 200u);
}

TEST(HostileClient, MalformedHeadsGetAStatusBeforeTheClose) {
  TestServer t;
  const std::string host = "Host: " + t.host() + "\r\n";
  struct Case {
    std::string name, bytes;
    unsigned status;
  };
  // Each case is sent as raw bytes, so heads a well-formed client could not produce reach the
  // parser. Building the strings with an explicit length keeps the embedded NUL, which a plain
  // char pointer would end at. The 70000-byte header value draws 431; every other case draws 400.
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"bad version", "GET /api/health HTTP/9\r\n" + host + "\r\n", 400},
      {"NUL in a header value", "GET /api/health HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"NUL in a header name", "GET /api/health HTTP/1.1\r\n" + host + std::string("X\0A: b\r\n\r\n", 10), 400},
      {"oversize header block",
       "GET /api/health HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"length then chunked",
       "POST /api/panel/left/enter HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 12\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"chunked then length",
       "POST /api/panel/left/enter HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nContent-Length: 12\r\n\r\n",
       400},
      {"two Host headers", "GET /api/health HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400},
      {"the same Host twice", "GET /api/health HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"transfer coding without chunked",
       "POST /api/panel/left/enter HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    auto r = raw(t.port(), c.bytes);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header(field::connection), "close") << c.name;
  }
  // No case may reach the backend: each one is refused while its head is still being read.
  EXPECT_TRUE(t.on_main([&] { return t.backend.calls.empty(); }));
}

TEST(HostileClient, FileContentIsNeverALiveDocumentOfThisOrigin) {
  TestServer t;
  t.on_main([&] {
    // The file body is an SVG carrying a script. If the reply were treated as a page of this
    // origin, that script would run.
    t.backend.file_bytes = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>fetch('/api/connections')</script></svg>";
    return 0;
  });
  const std::string csp =
      "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'";
  auto range = request(verb::get, "/api/panel/left/file/stream?path=a.svg");
  range.headers.emplace_back("Range", "bytes=0-3");
  auto unsatisfiable = request(verb::get, "/api/panel/left/file/stream?path=a.svg");
  unsatisfiable.headers.emplace_back("Range", "bytes=9999-");
  // The cases cover a full stream, a satisfiable range, an unsatisfiable range, a NUL-bearing
  // path, a missing path, the plain file read and the view route. Every one of these replies must
  // carry the same sandbox policy, whatever its status.
  const Req content[] = {
      request(verb::get, "/api/panel/left/file/stream?path=a.svg"),
      range,
      unsatisfiable,
      request(verb::get, "/api/panel/left/file/stream?path=a.svg%00.png"),
      request(verb::get, "/api/panel/left/file/stream"),
      request(verb::get, "/api/panel/left/file?path=a.svg"),
      request(verb::post, "/api/panel/left/view", R"({"path":"a.svg"})", true),
  };
  for (const auto& q : content) {
    auto r = send(t.port(), q);
    EXPECT_EQ(r.headers["Content-Security-Policy"], csp) << q.target << " " << r.status;
    EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff") << q.target;
    EXPECT_EQ(r.headers["Cross-Origin-Resource-Policy"], "same-origin") << q.target;
  }
  // Application pages are checked separately. They must refuse being framed, through both
  // X-Frame-Options and frame-ancestors.
  for (const char* page : {"/", "/webui/bundle.js", "/webui/style.css"}) {
    auto r = get(t.port(), page);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers["X-Frame-Options"], "DENY") << page;
    EXPECT_EQ(r.headers["Content-Security-Policy"], "frame-ancestors 'none'") << page;
  }
}

TEST(HostileClient, APathHoldingNulIsRefusedOnEveryRoute) {
  TestServer t;
  const std::string nul = "\\u0000";
  const Req cases[] = {
      request(verb::get, "/api/panel/left/file?path=%2Fetc%2Fhostname%00.txt"),
      request(verb::get, "/api/panel/left/file/stream?path=%2Fetc%2Fhostname%00.svg"),
      request(verb::post, "/api/panel/left/upload?path=%2Ftmp%2Fa%00b", "data"),
      request(verb::put, "/api/panel/left/file", R"({"path":"/tmp/a)" + nul + R"(.txt","content":"x"})", true),
      request(verb::post, "/api/panel/left/enter", R"({"name":"a)" + nul + R"(b"})", true),
      request(verb::post, "/api/panel/left/delete", R"({"paths":["/ok","/tmp/a)" + nul + R"(b"]})", true),
      request(verb::post, "/api/panel/left/mkdir", R"({"name":"a)" + nul + R"(b"})", true),
      request(verb::post, "/api/panel/left/rename", R"({"old_path":"/a","new_name":"b)" + nul + R"(c"})", true),
      request(verb::post, "/api/panel/left/copy", R"({"src_side":"right","paths":["/a)" + nul + R"("]})", true),
      request(verb::post, "/api/panel/left/move", R"({"src_side":"right","paths":["/a)" + nul + R"("]})", true),
      request(verb::post, "/api/panel/left/view", R"({"path":"/a)" + nul + R"(.png"})", true),
      request(verb::post, "/api/panel/left/open-native", R"({"path":"/a)" + nul + R"("})", true),
      request(verb::post, "/api/panel/left/activate", R"({"key":"/a)" + nul + R"("})", true),
      request(verb::post, "/api/favorites/toggle", R"({"path":"/a)" + nul + R"("})", true),
      request(verb::post, "/api/connections",
              R"({"name":"n","protocol":"sftp","host":"h","port":22,"user":"u","key_path":"/k)" + nul + R"("})", true),
  };
  // Every route must give the same 400 and the same JSON error. The backend check after the loop
  // shows none of these requests reached it.
  for (const auto& q : cases) {
    auto r = send(t.port(), q);
    EXPECT_EQ(r.status, 400u) << q.target << " " << q.body;
    EXPECT_EQ(r.body, R"({"error":"invalid path: it holds a NUL character"})") << q.target;
  }
  EXPECT_TRUE(t.on_main([&] { return t.backend.calls.empty(); }));
}

// 300 ms for the head, body and write stalls, short enough that the 3 s waits below have about ten
// times that margin.
http::ServerOptions short_limits() {
  http::ServerOptions o;
  o.head_timeout = 300ms;
  o.body_stall_timeout = 300ms;
  o.write_stall_timeout = 300ms;
  return o;
}

TEST(HostileClient, SilentSlowAndIdleClientsAreDropped) {
  TestServer t(true, short_limits());
  // The silent client never sends, the dripping one sends only a request line, and the stalled one
  // sends a head and 4 of its 100 declared body bytes. Each must be closed within 3 s.
  auto silent = connect(t.port());
  EXPECT_TRUE(closed_by_server(silent, 3s));
  auto dripping = connect(t.port());
  asio::write(dripping, asio::buffer(std::string("GET /api/health HTTP/1.1\r\n")));
  EXPECT_TRUE(closed_by_server(dripping, 3s));
  // A body that stops half way.
  auto stalled = connect(t.port());
  asio::write(stalled, asio::buffer("POST /api/panel/left/enter HTTP/1.1\r\nHost: " + t.host() +
                                    "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"na"));
  EXPECT_TRUE(closed_by_server(stalled, 3s));
  // Kept alive after an answer, then idle.
  auto idle = connect(t.port());
  asio::write(idle, asio::buffer("GET /api/health HTTP/1.1\r\nHost: " + t.host() + "\r\n\r\n"));
  // After a full reply the connection is kept alive. The next request's head limit then cuts it
  // while it sits idle.
  EXPECT_EQ(read_reply(idle).status, 200u);
  EXPECT_TRUE(closed_by_server(idle, 3s));
  // The stalled enter body never completed, so the backend must show no calls at all.
  EXPECT_TRUE(t.on_main([&] { return t.backend.calls.empty(); }));
}

// The head limit counts from each request's head, not from the connection's start: a client that keeps
// asking on one connection is served past it.
TEST(HostileClient, AKeptAliveClientIsServedPastTheHeadLimit) {
  TestServer t(true, short_limits());
  auto s = connect(t.port());
  const auto start = std::chrono::steady_clock::now();
  // Sends a request about every 50 ms for 900 ms, three times the 300 ms head limit. Each request
  // must still be served.
  while (std::chrono::steady_clock::now() - start < 900ms) {
    asio::write(s, asio::buffer("GET /api/health HTTP/1.1\r\nHost: " + t.host() + "\r\n\r\n"));
    ASSERT_EQ(read_reply(s).status, 200u);
    std::this_thread::sleep_for(50ms);
  }
  // Then idle, it is cut as before.
  EXPECT_TRUE(closed_by_server(s, 3s));
}

// Sends a GET for `target` and waits up to 20 s for the reply's first bytes, reading none of them.
tcp::socket ask_and_wait_for_reply(TestServer& t, const std::string& target) {
  auto s = connect(t.port());
  asio::write(s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: " + t.host() + "\r\n\r\n"));
  // Polls up to 400 times at 50 ms, which is 20 s, until reply bytes are waiting. It returns with
  // those bytes unread.
  for (int i = 0; i < 400 && s.available() == 0; ++i) std::this_thread::sleep_for(50ms);
  return s;
}

TEST(HostileClient, AClientThatNeverReadsLosesItsReply) {
  auto o = short_limits();
  o.write_stall_timeout = 1s;  // a steady reader on a busy machine must not trip it
  TestServer t(true, o);
  t.on_main([&] {
    // 32u << 20 is 33554432 bytes. That is more than the socket buffers hold, so the server's
    // write must stall once nothing reads.
    t.backend.file_bytes.assign(32u << 20, 'x');
    return 0;
  });
  // The reply starts once the backend has the bytes; from then on nothing reads it.
  auto s = ask_and_wait_for_reply(t, "/api/panel/left/file/stream?path=/a.bin");
  ASSERT_GT(s.available(), 0u);
  // Three seconds without reading is three times the 1 s write stall limit.
  std::this_thread::sleep_for(3s);
  std::size_t got = 0;
  char buf[65536];
  beast::error_code ec;
  while (!ec) got += s.read_some(asio::buffer(buf), ec);
  EXPECT_LT(got, 32u << 20);
  // A steady reader gets all of it.
  auto whole = get(t.port(), "/api/panel/left/file/stream?path=/a.bin");
  EXPECT_EQ(whole.body.size(), 32u << 20);
}

TEST(HostileClient, AClientThatNeverReadsLosesItsStateReply) {
  auto o = short_limits();
  o.write_stall_timeout = 1s;
  TestServer t(true, o);
  // About 24 MB of entries: more than the socket buffers on both sides hold.
  std::vector<ApiFileEntry> many;
  // 200000 entries, each with a long path, so the serialized state far exceeds the socket buffers.
  for (int i = 0; i < 200000; ++i)
    many.push_back({"file-" + std::to_string(i), "/a/long/folder/name/file-" + std::to_string(i), false, 1u * i,
                    "2024-01-01T00:00:00Z"});
  ApiPanelState state;
  state.path = "/a/long/folder/name";
  state.entries = std::move(many);
  const std::string want = to_json_text(state);
  t.on_main([&] {
    t.backend.state[0] = state;
    return 0;
  });
  auto s = ask_and_wait_for_reply(t, "/api/panel/left/state");
  ASSERT_GT(s.available(), 0u);
  std::this_thread::sleep_for(3s);
  // Only what the socket buffers took arrives; then the connection is closed in place of the rest.
  std::size_t got = 0;
  char buf[65536];
  beast::error_code ec;
  s.non_blocking(true);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    got += s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block)
      std::this_thread::sleep_for(10ms);
    else if (ec)
      break;
  }
  // The loop must end on a real error, not on would_block at the 10 s deadline. That is how the
  // test tells a close from a merely slow reply.
  EXPECT_TRUE(ec && ec != asio::error::would_block) << ec.message();
  EXPECT_LT(got, want.size());
  // A steady reader gets all of it.
  auto whole = get(t.port(), "/api/panel/left/state");
  EXPECT_EQ(whole.body.size(), want.size());
  // Compared with EXPECT_TRUE so that a mismatch does not print both multi-megabyte bodies.
  EXPECT_TRUE(whole.body == want);
}

TEST(HostileClient, ConnectionCapKeepsRoomAndFreesItself) {
  // Pins connection_cap at three points: 1024 gives 768, 20 gives 16, and 1 << 30 is capped at
  // 65536.
  EXPECT_EQ(http::connection_cap(1024), 768u);
  EXPECT_EQ(http::connection_cap(20), 16u);
  EXPECT_EQ(http::connection_cap(1u << 30), 65536u);
  auto o = short_limits();
  o.head_timeout = 1s;
  o.max_connections = 4;
  TestServer t(true, o);
  std::vector<tcp::socket> silent;
  // Eight silent sockets, twice the cap of 4, each held past the 1 s head timeout.
  for (int i = 0; i < 8; ++i) silent.push_back(connect(t.port()));
  const auto start = std::chrono::steady_clock::now();
  auto r = get(t.port(), "/api/health");
  EXPECT_EQ(r.status, 200u);
  // The health request must be answered within 5 s, so the silent sockets must be cut and free
  // their slots in that time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace panel_server::testing
