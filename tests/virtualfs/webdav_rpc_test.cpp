// The WebDAV provider: what it sends and how it maps replies (against a stub), and names that need
// encoding round-tripping through apache2 and rclone.
#include <gtest/gtest.h>

#include "support/peers.hpp"

#include <cstdlib>
#include <set>

#include "common/runtime.hpp"
#include "platform/time.hpp"
#include "support/http_stub.hpp"
#include "support/webdav_server.hpp"
#include "virtualfs/remote_registry.hpp"
#include "virtualfs/webdav/webdav_rpc.hpp"

namespace {

namespace rpc = fm_core::rpc;
using common::runtime::run_sync;
using test_support::http_reply;
using test_support::HttpStub;
using test_support::StubReply;
using test_support::StubRequest;
using virtualfs::webdav_rpc::LocalWebDavRpc;

// The name is what display_name shows when it is not empty; user, password and the last option are
// all left unset.
std::shared_ptr<LocalWebDavRpc> provider(const std::string& url, std::string name = "share") {
  return std::make_shared<LocalWebDavRpc>(std::move(name), url, std::nullopt, std::nullopt, std::nullopt);
}

// Builds one PROPFIND response element: a folder gets a collection resourcetype, a file an empty
// one, and extra is placed inside prop, e.g. a getcontentlength or getlastmodified.
std::string item(const std::string& href, bool folder, const std::string& extra = "") {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" +
         (folder ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>") + extra +
         "</D:prop></D:propstat></D:response>";
}

TEST(WebDavProvider, ListsFoldersFirstWithTheirTimes) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // Central Europe, without tzdata
  // reset_time_zone must follow every TZ change so the provider's conversion sees the new zone;
  // the listing runs under CET and the zone is set back to UTC before the asserts.
  platform::reset_time_zone();
  const std::string body =
      "<D:multistatus xmlns:D=\"DAV:\">" + item("/dav/", true) +
      item("/dav/f1", false, "<D:getcontentlength>1</D:getcontentlength>") +
      item("/dav/d1/", true,
           "<D:getcontentlength>4096</D:getcontentlength><D:getlastmodified>Mon, 01 Jan 2024 10:00:00 "
           "GMT</D:getlastmodified>") +
      item("/dav/f2", false, "<D:getcontentlength>2</D:getcontentlength>") + item("/dav/d2/", true) +
      // 02:30 local twice on the night clocks go back: each keeps the instant the server gave.
      item("/dav/f3", false, "<D:getlastmodified>Sun, 27 Oct 2024 00:30:00 GMT</D:getlastmodified>") +
      item("/dav/f4", false, "<D:getlastmodified>Sun, 27 Oct 2024 01:30:00 GMT</D:getlastmodified>") +
      // A time the server wrote as local text is read back; one in the repeated hour as its earlier instant.
      item("/dav/f5", false, "<D:getlastmodified>2024-10-27 02:30:00</D:getlastmodified>") +
      item("/dav/f6", false, "<D:getlastmodified>2024-03-31 02:30</D:getlastmodified>") + "</D:multistatus>";
  // Every request gets the same 207 body, so the listing depends only on how the provider parses
  // it.
  HttpStub stub([&](const StubRequest&) -> StubReply { return {http_reply(207, "Multi-Status", body)}; });
  auto listed = run_sync(provider(stub.url() + "/dav/")->list_dir("/"));
  ::setenv("TZ", "UTC", 1);
  platform::reset_time_zone();
  ASSERT_TRUE(listed) << listed.error().display();
  // The listed folder /dav/ itself is left out; folders come first and files after, each in name
  // order. Folders get size 0 even where the server gives 4096, and an entry with no time gets 0.
  // d1's 10:00 GMT is 1704103200. f6's 02:30 falls in the spring gap and reads as 01:30 UTC,
  // 1711848600.
  const std::vector<rpc::RemoteFileEntry> want = {
      {"d1", true, 0, 1704103200, std::nullopt},  {"d2", true, 0, 0, std::nullopt},
      {"f1", false, 1, 0, std::nullopt},          {"f2", false, 2, 0, std::nullopt},
      {"f3", false, 0, 1729989000, std::nullopt}, {"f4", false, 0, 1729992600, std::nullopt},
      {"f5", false, 0, 1729989000, std::nullopt}, {"f6", false, 0, 1711848600, std::nullopt},
  };
  EXPECT_EQ(*listed, want);
}

// These values hold with the zone at UTC, where the previous test leaves it, so local 10:00 gives
// the same 1704103200 as 10:00 GMT. Seconds may be left out, while a T separator, empty text and
// the RFC 1123 form all give 0.
TEST(WebDavProvider, ParseDateStr) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2024-01-01 10:00:00", 1704103200},  {"2024-01-01 10:00", 1704103200}, {"2024-01-01T10:00:00", 0}, {"", 0},
      {"Mon, 01 Jan 2024 10:00:00 GMT", 0},
  };
  for (const auto& [text, unix] : cases) EXPECT_EQ(virtualfs::webdav_rpc::parse_date_str(text), unix) << text;
}

TEST(WebDavProvider, PathsOfCreateDeleteAndRename) {
  // Only DELETE of /dav/a fails; every other request, including the PROPFINDs, gets 201.
  HttpStub stub([](const StubRequest& r) -> StubReply {
    if (r.method == "DELETE" && r.target == "/dav/a") return {http_reply(404, "Not Found", "")};
    return {http_reply(201, "Created", "")};
  });
  auto fs = provider(stub.url() + "/dav/");
  ASSERT_TRUE(run_sync(fs->create_directory("/docs", "new", std::nullopt)));
  // A parent of "/" and one of "" both land at the base folder, and each MKCOL target ends in a
  // slash.
  ASSERT_TRUE(run_sync(fs->create_directory("/", "new", std::nullopt)));
  ASSERT_TRUE(run_sync(fs->create_directory("", "new", std::nullopt)));
  ASSERT_TRUE(run_sync(fs->rename_entry("/a.txt", "/b.txt")));
  // The first failing DELETE ends the batch: /b is never sent, and the 404 comes back as a Remote
  // error with the status in its text.
  auto del = run_sync(fs->delete_entries({"/a", "/b"}));
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().display(), "WebDAV returned error status: 404 Not Found");
  EXPECT_EQ(del.error().kind(), common::AppError::Kind::Remote);
  // An empty list succeeds without sending anything, as the recorded requests below show.
  ASSERT_TRUE(run_sync(fs->delete_entries({})));

  std::vector<std::string> seen;
  for (const auto& r : stub.requests()) seen.push_back(r.method + " " + r.target);
  // A MOVE or DELETE asks first what the entry is (here nothing tells: a file's request).
  EXPECT_EQ(seen,
            (std::vector<std::string>{"MKCOL /dav/docs/new/", "MKCOL /dav/new/", "MKCOL /dav/new/",
                                      "PROPFIND /dav/a.txt", "MOVE /dav/a.txt", "PROPFIND /dav/a", "DELETE /dav/a"}));
  // Destination carries the stub's full URL, not only the path.
  EXPECT_EQ(stub.requests()[4].header("Destination"), stub.url() + "/dav/b.txt");
}

TEST(WebDavProvider, WriteReportsTheFirstChunkAndReadFailuresKeepTheirText) {
  HttpStub stub([](const StubRequest& r) -> StubReply {
    if (r.method == "PUT" || r.method == "MOVE") return {http_reply(201, "Created", "")};
    // HEAD reports 40000, the size written, both for the temporary name and for the target, so
    // each read-back size matches.
    if (r.method == "HEAD") return {"HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n"};
    return {http_reply(404, "Not Found", "")};
  });
  auto fs = provider(stub.url());
  std::vector<std::uint64_t> reports;
  auto w = run_sync(
      fs->write_file("/f", std::string(40000, 'x'), std::nullopt, [&](std::uint64_t n) { reports.push_back(n); }));
  ASSERT_TRUE(w) << w.error().display();
  ASSERT_FALSE(reports.empty());
  // The first report counts one chunk, 16384 bytes; the chunked body opens with that size in hex,
  // 4000.
  EXPECT_EQ(reports.front(), 16384u);
  EXPECT_EQ(stub.requests()[0].body.find("4000\r\n"), 0u);  // chunked: the first 16 KiB chunk
  // Sent under a temporary name beside the file, its size read back, the file's name asked for, then moved
  // over the file, and its size read back there.
  ASSERT_EQ(stub.requests().size(), 5u);
  EXPECT_EQ(stub.requests()[0].method, "PUT");
  EXPECT_TRUE(stub.requests()[0].target.starts_with("/.~f.")) << stub.requests()[0].target;
  EXPECT_EQ(stub.requests()[1].method + " " + stub.requests()[1].target, "HEAD " + stub.requests()[0].target);
  EXPECT_EQ(stub.requests()[2].method + " " + stub.requests()[2].target, "HEAD /f");
  EXPECT_EQ(stub.requests()[3].method, "MOVE");
  EXPECT_EQ(stub.requests()[3].target, stub.requests()[0].target);
  EXPECT_EQ(stub.requests()[3].header("Destination"), stub.url() + "/f");
  EXPECT_EQ(stub.requests()[3].header("Overwrite"), "T");
  EXPECT_EQ(stub.requests()[4].method + " " + stub.requests()[4].target, "HEAD /f");
  auto r = run_sync(fs->read_file("/missing", nullptr));
  ASSERT_FALSE(r);
  // A GET failure keeps its own wording, distinct from the generic status text of other requests.
  EXPECT_EQ(r.error().display(), "WebDAV GET returned error status: 404 Not Found");
}

TEST(WebDavProvider, NamesIconsAndDefaults) {
  // Credentials in the URL are dropped from the display name, which falls back to the URL when the
  // name is empty; connection_id has nothing before the @, since no user was given.
  auto fs = provider("https://bob:pw@dav.example/share/", "");
  EXPECT_EQ(fs->display_name(), "https://dav.example/share/");
  EXPECT_EQ(provider("http://h", "Work")->display_name(), "Work");
  EXPECT_EQ(fs->connection_id(), "webdav://@https://dav.example/share/");
  // The empty path, "/" and "\\" all count as the root and get the drive icon; any other path gets
  // the folder icon.
  for (const char* root : {"", "/", "\\"}) EXPECT_EQ(fs->get_icon(root), "/com/zandrel/gtk/netdrive.svg") << root;
  EXPECT_EQ(fs->get_icon("/docs"), "/com/zandrel/gtk/folder.svg");
  auto dup = run_sync(fs->duplicate_entry("/a", "/b"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "Not implemented");
  EXPECT_FALSE(fs->is_local() || fs->is_root_fs() || fs->is_aux_fs());
}

TEST(WebDavProvider, RegistryMakesItFromASavedConnection) {
  HttpStub stub([](const StubRequest&) -> StubReply { return {http_reply(207, "Multi-Status", "<multistatus/>")}; });
  virtualfs::RemoteSettings s;
  s.name = "Saved";
  s.protocol = "WEBDAV";
  s.host = stub.url();
  s.user = "";  // an empty user name sends no credentials, whatever the password
  s.pass = "pw";
  // make_provider picks the WebDAV provider from protocol WEBDAV and takes the whole base URL from
  // host.
  auto made = virtualfs::make_provider(s);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->display_name(), "Saved");
  ASSERT_TRUE(run_sync((*made)->list_dir("/")));
  EXPECT_EQ(stub.requests().at(0).header("Authorization"), "");
}

// Names that a raw URL would send to another resource, through a real server and back.
class WebDavNames : public ::testing::TestWithParam<test_support::WebDavServer::Kind> {};

TEST_P(WebDavNames, RoundTripThroughListReadRenameAndDelete) {
  std::string why;
  auto* server = test_support::shared_webdav_server(GetParam(), &why);
  // Skips when the apache2 or rclone server of this kind cannot be started; why holds the reason.
  if (!server) VARNOLT_SKIP_MISSING_PEER(why);
  auto fs = std::make_shared<LocalWebDavRpc>("", server->base_url(), server->user, server->pass, std::nullopt);
  const std::string dir = "/names_" + std::to_string(::getpid());
  // create_directory takes the new folder's name without the leading slash.
  ASSERT_TRUE(run_sync(fs->create_directory("/", dir.substr(1), std::nullopt)));
  // Each name holds a character with a meaning in a URL path or query, or non-ASCII text, so it
  // must be percent-encoded when sent and decoded from the listing's hrefs; "%41.txt" must come
  // back as itself, not as A.txt.
  const std::string names[] = {"a#b.txt", "50%.txt", "x?y", "with blank.txt", "Grüße ünd €.txt", "Tom & Jerry;=+.txt",
                               "%41.txt"};
  for (const auto& n : names) {
    auto w = run_sync(fs->write_file(dir + "/" + n, "content of " + n, std::nullopt, nullptr));
    ASSERT_TRUE(w) << n << ": " << w.error().display();
  }
  auto listed = run_sync(fs->list_dir(dir));
  ASSERT_TRUE(listed) << listed.error().display();
  std::set<std::string> seen;
  for (const auto& e : *listed) seen.insert(e.name);
  EXPECT_EQ(seen, std::set<std::string>(std::begin(names), std::end(names)));
  for (const auto& n : names) {
    EXPECT_EQ(run_sync(fs->read_file(dir + "/" + n, nullptr)).value(), "content of " + n);
    ASSERT_TRUE(run_sync(fs->rename_entry(dir + "/" + n, dir + "/renamed " + n))) << n;
    EXPECT_EQ(run_sync(fs->read_file(dir + "/renamed " + n, nullptr)).value(), "content of " + n);
    ASSERT_TRUE(run_sync(fs->delete_entries({dir + "/renamed " + n}))) << n;
  }
  // After every rename and delete the folder lists empty, so no entry was left behind under a
  // mis-encoded name.
  EXPECT_TRUE(run_sync(fs->list_dir(dir)).value().empty());
  ASSERT_TRUE(run_sync(fs->delete_entries({dir})));
}

INSTANTIATE_TEST_SUITE_P(Servers, WebDavNames,
                         ::testing::Values(test_support::WebDavServer::Kind::Apache,
                                           test_support::WebDavServer::Kind::Rclone),
                         [](const auto& info) {
                           // Gives each instance a readable suffix in the test name.
                           return info.param == test_support::WebDavServer::Kind::Apache ? "Apache" : "Rclone";
                         });

}  // namespace
