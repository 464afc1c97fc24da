// The WebDAV client's requests against a stub for replies no real server gives, and against apache2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/peers.hpp"

#include <fstream>
#include <functional>
#include <mutex>

#include "common/own_server.hpp"
#include "common/runtime.hpp"
#include "functions/remote/reads.hpp"
#include "functions/webdav/fs_webdav.hpp"
#include "support/http_stub.hpp"
#include "support/webdav_server.hpp"

namespace {

namespace dav = zandrel_functions::fs_webdav;
using common::runtime::run_sync;
using test_support::http_reply;
using test_support::HttpStub;
using test_support::StubReply;
using test_support::StubRequest;

// What a download put on its sink, in order.
struct Recorded {
  std::mutex m;
  std::vector<std::string> data;
  std::optional<std::string> failure;
  bool ended = false;
  bool closed = false;
};

class RecordingSink : public dav::DownloadSink {
 public:
  explicit RecordingSink(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  ~RecordingSink() override {
    std::lock_guard lk(r_->m);
    r_->closed = true;
  }
  bool data(std::string bytes) override {
    std::lock_guard lk(r_->m);
    r_->data.push_back(std::move(bytes));
    return true;
  }
  void failed(std::string text) override {
    std::lock_guard lk(r_->m);
    r_->failure = std::move(text);
  }
  void end() override {
    std::lock_guard lk(r_->m);
    r_->ended = true;
  }

 private:
  std::shared_ptr<Recorded> r_;
};

bool wait_closed(Recorded& r) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(r.m);
      if (r.closed) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A whole file written through store_webdav_file, in pieces of `piece` bytes.
dav::TextResult<void> store(const dav::WebDAVConfig& config, const std::string& path, const std::string& bytes,
                            std::size_t piece = 16384) {
  std::size_t at = 0;
  const zandrel_functions::remote::PieceSource source = [&]() -> std::optional<std::string_view> {
    const auto n = std::min(piece, bytes.size() - at);
    const std::string_view out(bytes.data() + at, n);
    at += n;
    return out;
  };
  dav::Leftovers leftovers;
  return dav::store_webdav_file(config, path, source, leftovers);
}

dav::WebDAVConfig at(const std::string& url, dav::TimeLimits limits = {}) {
  return {url, std::nullopt, std::nullopt, std::nullopt, {}, limits};
}

// A refused MOVE renamed nothing; one left without an answer may have renamed.
TEST(WebDavClient, AMoveWithoutAnAnswerMayHaveRenamed) {
  HttpStub stub([](const StubRequest& r) -> StubReply {
    if (r.target.starts_with("/refused")) return {http_reply(403, "Forbidden", "")};
    return {""};  // the connection closed without a reply
  });
  for (const auto& [from, cut] : {std::pair{"/refused", false}, std::pair{"/cut", true}}) {
    auto may_have_renamed = std::make_shared<bool>(!cut);
    EXPECT_FALSE(run_sync(dav::rename_webdav_entry(at(stub.url()), from, "/y", may_have_renamed))) << from;
    EXPECT_EQ(*may_have_renamed, cut) << from;
  }
}

TEST(WebDavClient, StatusFailuresCarryTheReasonPhrase) {
  HttpStub stub([](const StubRequest& r) -> StubReply {
    if (r.method == "MKCOL") return {http_reply(405, "Method Not Allowed", "")};
    if (r.method == "DELETE") return {http_reply(423, "Locked", "")};
    if (r.method == "MOVE") return {http_reply(599, "Whatever", "")};
    return {http_reply(404, "Not Found", "gone")};
  });
  auto made = run_sync(dav::create_webdav_directory(at(stub.url()), "/x"));
  EXPECT_EQ(made.error(), "WebDAV returned error status: 405 Method Not Allowed");
  auto gone = run_sync(dav::delete_webdav_entry(at(stub.url()), "/x"));
  EXPECT_EQ(gone.error(), "WebDAV returned error status: 423 Locked");
  auto moved = run_sync(dav::rename_webdav_entry(at(stub.url()), "/x", "/y"));
  EXPECT_EQ(moved.error(), "WebDAV returned error status: 599 <unknown status code>");
  auto listed = run_sync(dav::list_webdav_directory(at(stub.url()), "/x"));
  EXPECT_EQ(listed.error(), "WebDAV returned error status: 404 Not Found");

  // A refused GET puts nothing on the channel and closes it.
  auto rec = std::make_shared<Recorded>();
  auto got = run_sync(dav::start_webdav_download(at(stub.url()), "/x", std::make_unique<RecordingSink>(rec)));
  EXPECT_EQ(got.error(), "WebDAV GET returned error status: 404 Not Found");
  ASSERT_TRUE(wait_closed(*rec));
  EXPECT_TRUE(rec->data.empty());
  EXPECT_FALSE(rec->ended || rec->failure);
}

TEST(WebDavClient, AListingThatDeclaresMoreThanTheBoundIsRefusedAtOnce) {
  // The stub sends a few bytes and then closes: only the declared length tells this apart from a cut body.
  HttpStub stub([](const StubRequest&) -> StubReply {
    return {"HTTP/1.1 207 Multi-Status\r\nContent-Length: 300000000\r\n\r\n<multistatus>"};
  });
  auto listed = run_sync(dav::list_webdav_directory(at(stub.url()), "/x"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Failed to read XML body: Listing too large: more than 256 MiB");
}

TEST(WebDavClient, RequestsCarryEncodedPathsAndTheirHeaders) {
  HttpStub stub([](const StubRequest& r) -> StubReply {
    // A HEAD without a length: the stored size cannot be told. The stub closes every connection, which it
    // says: a PUT that went out on a connection closed unannounced could not send its pieces again.
    if (r.method == "HEAD") return {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"};
    return {http_reply(201, "Created", "")};
  });
  const auto base = stub.url() + "/dav/";
  ASSERT_TRUE(run_sync(dav::create_webdav_directory(at(base), "/docs/new dir")));
  ASSERT_TRUE(run_sync(dav::rename_webdav_entry(at(base), "/a#1.txt", "/50% b?.txt")));
  ASSERT_TRUE(run_sync(dav::delete_webdav_entry(at(base), "/")));
  dav::WebDAVConfig cfg{base, "bob", "", std::nullopt};
  const auto stored = store(cfg, "/u.txt", "hello");
  ASSERT_TRUE(stored) << stored.error();
  dav::WebDAVConfig no_pass{base, "bob", std::nullopt, std::nullopt};
  const auto empty = store(no_pass, "/v.txt", "");
  ASSERT_TRUE(empty) << empty.error();

  const auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 15u);
  EXPECT_EQ(seen[0].method, "MKCOL");
  EXPECT_EQ(seen[0].target, "/dav/docs/new%20dir/");
  // A MOVE or DELETE first asks what the entry is (this stub tells nothing: a file), a folder then going
  // with its "/".
  EXPECT_EQ(seen[1].method, "PROPFIND");
  EXPECT_EQ(seen[1].target, "/dav/a%231.txt");
  EXPECT_EQ(seen[1].header("Depth"), "0");
  EXPECT_EQ(seen[2].method, "MOVE");
  EXPECT_EQ(seen[2].target, "/dav/a%231.txt");
  EXPECT_EQ(seen[2].header("Destination"), base + "50%25%20b%3F.txt");
  EXPECT_EQ(seen[2].header("Overwrite"), "");
  EXPECT_EQ(seen[3].method, "PROPFIND");
  EXPECT_EQ(seen[4].method, "DELETE");
  EXPECT_EQ(seen[4].target, "/dav");
  // A file goes chunked to a hidden name beside it, its size is read back there, the name is asked for,
  // then MOVE over the name.
  EXPECT_EQ(seen[5].method, "PUT");
  EXPECT_TRUE(seen[5].target.starts_with("/dav/.~u.txt.")) << seen[5].target;
  EXPECT_EQ(seen[5].body, "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(seen[5].header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(seen[5].header("Authorization"), "Basic Ym9iOg==");  // an empty password is still sent
  EXPECT_EQ(seen[5].header("Expect"), "");
  EXPECT_EQ(seen[6].method, "HEAD");
  EXPECT_EQ(seen[6].target, seen[5].target);
  EXPECT_EQ(seen[7].method, "HEAD");
  EXPECT_EQ(seen[7].target, "/dav/u.txt");
  EXPECT_EQ(seen[8].method, "MOVE");
  EXPECT_EQ(seen[8].target, seen[5].target);
  EXPECT_EQ(seen[8].header("Destination"), base + "u.txt");
  EXPECT_EQ(seen[8].header("Overwrite"), "T");
  // The size is read back under the name.
  EXPECT_EQ(seen[9].method, "HEAD");
  EXPECT_EQ(seen[9].target, "/dav/u.txt");
  EXPECT_EQ(seen[10].header("Authorization"), "");  // a user without a password sends none
  for (const auto& r : seen) EXPECT_EQ(r.header("Accept"), "*/*");
}

TEST(WebDavClient, ListingRepliesInOtherEncodings) {
  const std::string xml =
      "<?xml version=\"1.0\"?><multistatus xmlns=\"DAV:\"><response><href>/d/</href></response>"
      "<response><href>/d/caf\xC3\xA9.txt</href><propstat><prop><getcontentlength>3</getcontentlength></prop></"
      "propstat>"
      "</response></multistatus>";
  std::string utf16 = "\xFF\xFE";
  for (unsigned char c :
       std::string("<?xml?><multistatus xmlns=\"DAV:\"><response><href>/d/x.txt</href></response></multistatus>")) {
    utf16 += static_cast<char>(c);
    utf16 += '\0';
  }
  std::string latin1 = xml;
  latin1.replace(latin1.find("\xC3\xA9"), 2, "\xE9");
  struct Case {
    std::string body;
    std::string type;
    std::string name;
  } cases[] = {
      {xml, "application/xml", "caf\u00E9.txt"},
      {latin1, "text/xml; charset=ISO-8859-1", "caf\u00E9.txt"},
      {utf16, "text/xml", "x.txt"},
  };
  for (const auto& c : cases) {
    HttpStub stub([&](const StubRequest& r) -> StubReply {
      EXPECT_EQ(r.header("Depth"), "1");
      EXPECT_EQ(r.header("Content-Type"), "application/xml");
      return {http_reply(207, "Multi-Status", c.body, "Content-Type: " + c.type + "\r\n")};
    });
    auto l = run_sync(dav::list_webdav_directory(at(stub.url()), "/d"));
    ASSERT_TRUE(l) << l.error();
    ASSERT_EQ(l->files.size(), 1u) << c.type;
    EXPECT_EQ(l->files[0].name, c.name);
  }
}

TEST(WebDavClient, TransportFailuresNameTheUrlWithoutCredentials) {
  const int closed = test_support::free_port();
  const auto base = "http://bob:hunter2@127.0.0.1:" + std::to_string(closed) + "/dav";
  auto l = run_sync(dav::list_webdav_directory(at(base), "/a b"));
  ASSERT_FALSE(l);
  const std::string prefix =
      "HTTP PROPFIND failed: error sending request for url (http://127.0.0.1:" + std::to_string(closed) +
      "/dav/a%20b/): ";
  EXPECT_EQ(l.error().substr(0, prefix.size()), prefix) << l.error();
  EXPECT_EQ(l.error().find("hunter2"), std::string::npos);

  auto no_scheme = store(at("example/dav"), "/a", "x");
  EXPECT_EQ(no_scheme.error(), "HTTP PUT failed: builder error: relative URL without a base");
  auto bad_name = run_sync(dav::delete_webdav_entry(at("http://127.0.0.1:1"), "/a\nb"));
  EXPECT_EQ(bad_name.error(),
            "HTTP DELETE failed: builder error for url (http://127.0.0.1:1): the path holds a line break or NUL");
}

// A share may redirect a GET or HEAD within its own scheme, host and port, with the credentials; any
// other method, and any redirect elsewhere, fails without a request past it: a share must not steer a
// request (a DELETE above all) into another service, this program's own API included.
TEST(WebDavClient, RedirectsStayWithinTheShare) {
  HttpStub other([](const StubRequest&) -> StubReply { return {http_reply(200, "OK", "other")}; });
  HttpStub stub([&](const StubRequest& r) -> StubReply {
    if (r.target.starts_with("/loop")) return {http_reply(302, "Found", "", "Location: /loop\r\n")};
    if (r.target.starts_with("/away"))
      return {http_reply(307, "Temporary Redirect", "", "Location: " + other.url() + "/x\r\n")};
    if (r.target.starts_with("/tls"))
      return {http_reply(302, "Found", "", "Location: https://127.0.0.1:" + std::to_string(other.port()) + "/x\r\n")};
    if (r.target.starts_with("/here")) return {http_reply(302, "Found", "moved", "Location: /there\r\n")};
    if (r.target == "/there" && r.method == "GET") return {http_reply(200, "OK", "there")};
    if (r.target == "/there" && r.method == "HEAD")
      return {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"};
    return {http_reply(207, "Multi-Status", "<multistatus/>")};
  });
  const auto cfg = [&] { return dav::WebDAVConfig{stub.url(), "bob", "pw", std::nullopt}; };
  const std::string refused = "error following redirect for url (" + stub.url();

  auto size = run_sync(dav::webdav_file_size(cfg(), "/here"));
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, 5u);
  auto body = run_sync(dav::read_webdav_range(cfg(), "/here", 0, 100));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "there");
  EXPECT_EQ(stub.requests().back().header("Authorization"), "Basic Ym9iOnB3");

  const auto before_loop = stub.requests().size();
  auto loop = run_sync(dav::webdav_file_size(cfg(), "/loop"));
  EXPECT_EQ(loop.error(), "HTTP HEAD failed: " + refused + "/loop): more than 10 redirects");
  // The PROPFIND asked first (its redirect not followed), then HEAD's.
  EXPECT_EQ(stub.requests().size() - before_loop, 12u);

  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string error;
    std::size_t sent = 1;  // a DELETE, MOVE or stamp asks PROPFIND of the entry first
  } cases[] = {
      {"GET elsewhere", [&] { return run_sync(dav::read_webdav_range(cfg(), "/away", 0, 10)).error(); },
       "HTTP GET failed: " + refused + "/away): the share redirected the request to another server (" + other.url() +
           "/x); only its own scheme, host and port are followed"},
      {"HEAD to another scheme", [&] { return run_sync(dav::webdav_file_size(cfg(), "/tls")).error(); },
       "HTTP HEAD failed: " + refused +
           "/tls): the share redirected the request to another server (https://127.0.0.1:" +
           std::to_string(other.port()) + "/x); only its own scheme, host and port are followed",
       2},
      {"DELETE elsewhere", [&] { return run_sync(dav::delete_webdav_entry(cfg(), "/away")).error(); },
       "HTTP DELETE failed: " + refused + "/away): the share redirected the request to another server (" + other.url() +
           "/x); only its own scheme, host and port are followed",
       2},
      {"DELETE within the share", [&] { return run_sync(dav::delete_webdav_entry(cfg(), "/here")).error(); },
       "HTTP DELETE failed: " + refused + "/here): the share redirected a DELETE request (to " + stub.url() +
           "/there); only GET and HEAD are sent again",
       2},
      {"MOVE within the share", [&] { return run_sync(dav::rename_webdav_entry(cfg(), "/here", "/b")).error(); },
       "HTTP MOVE failed: " + refused + "/here): the share redirected a MOVE request (to " + stub.url() +
           "/there); only GET and HEAD are sent again",
       2},
      {"PROPFIND within the share", [&] { return run_sync(dav::list_webdav_directory(cfg(), "/here")).error(); },
       "HTTP PROPFIND failed: " + refused + "/here/): the share redirected a PROPFIND request (to " + stub.url() +
           "/there); only GET and HEAD are sent again"},
  };
  for (const auto& c : cases) {
    const auto before = stub.requests().size();
    EXPECT_EQ(c.run(), c.error) << c.what;
    EXPECT_EQ(stub.requests().size(), before + c.sent) << c.what;
  }
  EXPECT_TRUE(other.requests().empty());
  for (const auto& r : stub.requests()) EXPECT_TRUE(r.method == "GET" || r.method == "HEAD" || r.target != "/there");
}

// Only a 207 Multi-Status reply is a listing: a page a redirect led to, or an empty success, is a failure
// shown as such, never an empty folder.
TEST(WebDavClient, AListingIsOnlyAMultiStatusReply) {
  HttpStub stub([](const StubRequest& r) -> StubReply {
    if (r.target == "/page/") return {http_reply(200, "OK", "<html><body>Index of /</body></html>")};
    if (r.target == "/none/") return {"HTTP/1.1 204 No Content\r\n\r\n"};
    if (r.target == "/gone/") return {http_reply(301, "Moved Permanently", "", "Location: http://elsewhere.test/\r\n")};
    return {http_reply(207, "Multi-Status", "<multistatus/>")};
  });
  const auto cfg = [&] { return dav::WebDAVConfig{stub.url(), "", std::nullopt, std::nullopt}; };
  const std::pair<const char*, std::string> cases[] = {
      {"/page", "WebDAV PROPFIND answered 200 OK instead of 207 Multi-Status"},
      {"/none", "WebDAV PROPFIND answered 204 No Content instead of 207 Multi-Status"},
      {"/gone", "HTTP PROPFIND failed: error following redirect for url (" + stub.url() +
                    "/gone/): the share redirected the request to another server (http://elsewhere.test/); only its "
                    "own scheme, host and port are followed"},
  };
  for (const auto& [path, error] : cases) {
    auto listed = run_sync(dav::list_webdav_directory(cfg(), path));
    ASSERT_FALSE(listed) << path;
    EXPECT_EQ(listed.error(), error) << path;
  }
  auto empty = run_sync(dav::list_webdav_directory(cfg(), "/empty"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->folders.empty() && empty->files.empty());
}

// A folder asked for without its "/" is answered with a redirect to the same URL plus "/" by stock servers
// (mod_dir): that one redirect is followed once for any method without a body; every other stays refused.
TEST(WebDavClient, AFolderRedirectedToItsSlashIsAskedAgainOnce) {
  HttpStub stub([](const StubRequest& r) -> StubReply {
    const auto slash = [&](const std::string& to) {
      return StubReply{http_reply(301, "Moved Permanently", "", "Location: " + to + "\r\n")};
    };
    if (r.target == "/f" || r.target == "/twice") return slash(r.target + "/");
    if (r.target == "/twice/") return slash("/twice//");
    if (r.target == "/query") return slash("/query/?x=1");
    if (r.target == "/other") return slash("/elsewhere/");
    if (r.target == "/named") return slash("http://localhost:" + r.header("Host").substr(10) + "/named/");
    if (r.method == "PROPFIND") return {http_reply(207, "Multi-Status", "<multistatus/>")};
    return {http_reply(201, "Created", "")};
  });
  const auto cfg = [&] { return dav::WebDAVConfig{stub.url(), "bob", "pw", std::nullopt}; };
  const auto refused = [&](const std::string& verb, const std::string& path, const std::string& to) {
    return "HTTP " + verb + " failed: error following redirect for url (" + stub.url() + path +
           "): the share redirected a " + verb + " request (to " + to + "); only GET and HEAD are sent again";
  };
  struct Case {
    std::string what;
    std::function<dav::TextResult<void>()> run;
    std::string error;  // empty: succeeds
    std::vector<std::string> sent;
  };
  const auto done = [](auto result) -> dav::TextResult<void> {
    if (!result) return common::err(std::move(result).error());
    return {};
  };
  const std::vector<Case> cases = {
      // What the entry is, asked first, tells nothing here: the request goes as a file's, and is asked again.
      {"DELETE",
       [&] { return done(run_sync(dav::delete_webdav_entry(cfg(), "/f"))); },
       "",
       {"PROPFIND /f", "PROPFIND /f/", "DELETE /f", "DELETE /f/"}},
      {"MOVE",
       [&] { return done(run_sync(dav::rename_webdav_entry(cfg(), "/f", "/g"))); },
       "",
       {"PROPFIND /f", "PROPFIND /f/", "MOVE /f", "MOVE /f/"}},
      // A stamp asks PROPFIND first; this one tells no file, and HEAD is asked.
      {"HEAD",
       [&] { return done(run_sync(dav::webdav_file_stamp(cfg(), "/f"))); },
       "",
       {"PROPFIND /f", "PROPFIND /f/", "HEAD /f", "HEAD /f/"}},
      // A listing asks for the folder with its "/" at once.
      {"PROPFIND", [&] { return done(run_sync(dav::list_webdav_directory(cfg(), "/f"))); }, "", {"PROPFIND /f/"}},
      {"a second redirect",
       [&] { return done(run_sync(dav::delete_webdav_entry(cfg(), "/twice"))); },
       refused("DELETE", "/twice/", stub.url() + "/twice//"),
       {"PROPFIND /twice", "PROPFIND /twice/", "DELETE /twice", "DELETE /twice/"}},
      {"a query added",
       [&] { return done(run_sync(dav::delete_webdav_entry(cfg(), "/query"))); },
       refused("DELETE", "/query", stub.url() + "/query/?x=1"),
       {"PROPFIND /query", "DELETE /query"}},
      {"another path",
       [&] { return done(run_sync(dav::delete_webdav_entry(cfg(), "/other"))); },
       refused("DELETE", "/other", stub.url() + "/elsewhere/"),
       {"PROPFIND /other", "DELETE /other"}},
      {"another host name",
       [&] { return done(run_sync(dav::delete_webdav_entry(cfg(), "/named"))); },
       "HTTP DELETE failed: error following redirect for url (" + stub.url() +
           "/named): the share redirected the request to another server (http://localhost:" +
           std::to_string(stub.port()) + "/named/); only its own scheme, host and port are followed",
       {"PROPFIND /named", "DELETE /named"}},
  };
  for (const auto& c : cases) {
    const auto before = stub.requests().size();
    const auto result = c.run();
    if (c.error.empty())
      EXPECT_TRUE(result) << c.what << ": " << result.error();
    else
      EXPECT_EQ(result ? std::string("ok") : result.error(), c.error) << c.what;
    const auto all = stub.requests();
    std::vector<std::string> sent;
    for (auto i = before; i < all.size(); ++i) sent.push_back(all[i].method + " " + all[i].target);
    EXPECT_EQ(sent, c.sent) << c.what;
  }
}

// A connection that reaches this program's own server is ended before a byte is sent, whatever the URL
// looked like.
TEST(WebDavClient, NeverTalksToThisProgramsOwnServer) {
  HttpStub own([](const StubRequest&) -> StubReply { return {http_reply(200, "OK", "secrets")}; });
  common::own_server::set_port(own.port());
  auto listed = run_sync(dav::list_webdav_directory(at("http://127.1:" + std::to_string(own.port()) + "/api"), "/"));
  auto read = run_sync(dav::read_webdav_range(at(own.url()), "/connections", 0, 100));
  common::own_server::set_port(0);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().rfind("HTTP PROPFIND failed: error sending request for url (http://127.", 0), 0u)
      << listed.error();
  EXPECT_TRUE(listed.error().ends_with("/api/): a WebDAV share cannot be this program's own server")) << listed.error();
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("cannot be this program's own server"), std::string::npos) << read.error();
  // Connections were made and dropped before a byte of a request went out.
  for (const auto& r : own.requests()) EXPECT_EQ(r.head, "");
}

TEST(WebDavClient, StalledRepliesEndWithTheTimeLimit) {
  const dav::TimeLimits limits{2'000, 1'000, 1};
  // One stub per request: a stub serves one connection at a time.
  HttpStub stub([](const StubRequest&) -> StubReply {
    return {"HTTP/1.1 207 Multi-Status\r\nContent-Length: 100\r\n\r\n<multi", 4000};
  });
  HttpStub body_stub([](const StubRequest&) -> StubReply {
    return {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + std::string(500, 'x'), 5000};
  });
  auto l = run_sync(dav::list_webdav_directory(at(stub.url(), limits), "/"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "Failed to read XML body: request or response body error for url (" + stub.url() +
                           "/): operation timed out");

  auto rec = std::make_shared<Recorded>();
  auto got =
      run_sync(dav::start_webdav_download(at(body_stub.url(), limits), "/f", std::make_unique<RecordingSink>(rec)));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 100000u);
  ASSERT_TRUE(wait_closed(*rec));
  std::size_t total = 0;
  for (const auto& d : rec->data) total += d.size();
  EXPECT_EQ(total, 500u);
  EXPECT_FALSE(rec->ended);
  EXPECT_EQ(rec->failure.value_or(""),
            "request or response body error for url (" + body_stub.url() + "/f): operation timed out");
}

class WebDavApache : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = test_support::shared_webdav_server(test_support::WebDavServer::Kind::Apache, &why);
    if (!server_) VARNOLT_SKIP_MISSING_PEER(why);
    cfg_ = {server_->base_url(), server_->user, server_->pass, std::nullopt};
  }
  test_support::WebDavServer* server_ = nullptr;
  dav::WebDAVConfig cfg_;
};

TEST_F(WebDavApache, DownloadStreamsTheWholeBodyThenTheEndMarker) {
  const std::string content(40000, 'q');
  std::ofstream(server_->data() / "forty.bin", std::ios::binary) << content;
  test_support::open_up(server_->data());
  auto rec = std::make_shared<Recorded>();
  auto got = run_sync(dav::start_webdav_download(cfg_, "/forty.bin", std::make_unique<RecordingSink>(rec)));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 40000u);
  ASSERT_TRUE(wait_closed(*rec));
  std::string joined;
  for (const auto& d : rec->data) {
    EXPECT_FALSE(d.empty());
    joined += d;
  }
  EXPECT_TRUE(joined == content);
  EXPECT_TRUE(rec->ended);
  EXPECT_FALSE(rec->failure);
}

TEST_F(WebDavApache, StoredFilesReplaceWholeAndRangesReadSlices) {
  std::string content(40000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(store(cfg_, "/up.bin", "old"));
  auto up = store(cfg_, "/up.bin", content, 7000);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(run_sync(dav::webdav_file_size(cfg_, "/up.bin")).value(), 40000u);
  EXPECT_TRUE(run_sync(dav::read_webdav_range(cfg_, "/up.bin", 100, 1000)).value() == content.substr(100, 1000));
  EXPECT_TRUE(run_sync(dav::read_webdav_range(cfg_, "/up.bin", 39990, 100)).value() == content.substr(39990));
  EXPECT_EQ(run_sync(dav::read_webdav_range(cfg_, "/up.bin", 50000, 10)).value(), "");
  EXPECT_EQ(run_sync(dav::webdav_file_size(cfg_, "/nope.bin")).error(),
            "WebDAV GET returned error status: 404 Not Found");

  dav::WebDAVConfig wrong{server_->base_url(), server_->user, "wrong", std::nullopt};
  EXPECT_EQ(run_sync(dav::list_webdav_directory(wrong, "/")).error(), "WebDAV returned error status: 401 Unauthorized");
}

// A rewrite of the same size within the same second keeps the size and Last-Modified; apache's ETag (made of
// the size and the time in microseconds) tells it, and a read asked with the stamp's tag refuses the new file.
TEST_F(WebDavApache, TheTagTellsARewriteWithinItsSecondAndReadsAskForIt) {
  const auto file = server_->data() / "same-second.bin";
  const auto write_at = [&](char fill, long ns) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(5000, fill);
    const timespec times[2] = {{1577836800, ns}, {1577836800, ns}};  // 2020-01-01, within one second
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  write_at('a', 100'000'000);
  test_support::open_up(server_->data());
  const auto before = run_sync(dav::webdav_file_stamp(cfg_, "/same-second.bin")).value();
  write_at('b', 600'000'000);
  const auto after = run_sync(dav::webdav_file_stamp(cfg_, "/same-second.bin")).value();
  EXPECT_EQ(before.size, after.size);
  EXPECT_EQ(before.modified, after.modified);
  ASSERT_FALSE(before.tag.empty());
  EXPECT_NE(before.tag, after.tag);

  const std::string changed = zandrel_functions::remote::kChangedWhileRead;
  struct Case {
    std::string what;
    std::string tag;
    std::string read;  // what the range gives, or the failure
  };
  const std::vector<Case> cases = {
      {"the stamp's tag", after.tag, std::string(10, 'b')},
      {"an older tag", before.tag, changed},
      {"no tag", "", std::string(10, 'b')},
      // A weak tag promises no equal bytes: never asked with.
      {"a weak tag", "W/" + before.tag, std::string(10, 'b')},
  };
  for (const auto& c : cases) {
    auto part = run_sync(dav::read_webdav_range(cfg_, "/same-second.bin", 100, 10, c.tag));
    EXPECT_EQ(part ? *part : part.error(), c.read) << c.what;
    auto rec = std::make_shared<Recorded>();
    auto got =
        run_sync(dav::start_webdav_download(cfg_, "/same-second.bin", std::make_unique<RecordingSink>(rec), c.tag));
    EXPECT_EQ(got ? std::string("started") : got.error(), c.read == changed ? changed : "started") << c.what;
    ASSERT_TRUE(wait_closed(*rec));
  }
}

}  // namespace
