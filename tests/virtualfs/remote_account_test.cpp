/*
 * Checks how remote entries are identified. normal_path folds repeated slashes, "." and ".." but
 * treats backslashes and trailing spaces as parts of names. webdav_account splits a base URL into
 * protocol, lowercased host, port, user and a decoded share path. same_remote_entry, applied to
 * providers built by make_provider, counts two paths as one entry only when protocol, host, port,
 * user and normalized path agree; protocol and host may differ in case.
 */
#include "virtualfs/remote/account.hpp"

#include <gtest/gtest.h>

#include "virtualfs/ftp/ftp_rpc.hpp"
#include "virtualfs/local/local_rpc.hpp"
#include "virtualfs/remote_registry.hpp"

namespace virtualfs::remote {
namespace {

TEST(RemoteAccount, NormalPaths) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/", "/"},
      {"", "/"},
      {"/a/b", "/a/b"},
      {"a/b/", "/a/b"},
      {"//a///b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/x/../b", "/a/b"},
      {"/../a", "/a"},
      {"/a\\b", "/a\\b"},
      {"/..\\x", "/..\\x"},
      {"/a /b ", "/a /b "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normal_path(in), want) << in;
}

TEST(RemoteAccount, WebDavAccountsFromBaseUrls) {
  // The user written in the URL is used when the given user is empty. Only the host is lowercased,
  // "%20" becomes a space, and the trailing slash is dropped.
  const auto a = webdav_account("HTTPS://Alice:pw@Share.Example:443/Dav/My%20Files/", "");
  EXPECT_EQ(a, (Account{"WEBDAV https", "share.example", 443, "Alice", "/Dav/My Files"}));
  // The IPv6 host keeps its brackets, and "bob" is used because the URL names no user.
  EXPECT_EQ(webdav_account("http://[::1]:8080/dav", "bob"), (Account{"WEBDAV http", "[::1]", 8080, "bob", "/dav"}));
  EXPECT_EQ(webdav_account("http://h", "bob").port, 80);
  EXPECT_EQ(webdav_account("https://h", "bob").port, 443);
}

// The same entry through two providers: only the same account and path on one server is.
TEST(RemoteAccount, SameEntryNeedsTheSameAccountAndPath) {
  auto settings = [](std::string protocol, std::string host, std::uint16_t port, std::string user, std::string name) {
    RemoteSettings s;
    s.name = std::move(name);
    s.protocol = std::move(protocol);
    s.host = std::move(host);
    s.port = port;
    s.user = std::move(user);
    s.pass = "pw";
    // value() expects every settings set below to build a provider.
    return make_provider(s).value();
  };
  const auto one = settings("ftp", "box", 21, "u", "one");
  struct Case {
    const char* what;
    fm_core::rpc::FileSystemHandle other;
    const char* path;
    const char* other_path;
    bool same;
  };
  const std::vector<Case> cases = {
      {"another saved name", settings("FTP", "BOX", 21, "u", "two"), "/d/f.txt", "/d/f.txt", true},
      {"another spelling of the path", settings("ftp", "box", 21, "u", "two"), "/d/f.txt", "//d/./f.txt", true},
      {"another path", settings("ftp", "box", 21, "u", "two"), "/d/f.txt", "/e/f.txt", false},
      {"a name holding a backslash", settings("ftp", "box", 21, "u", "two"), "/d/f.txt", "/d\\f.txt", false},
      {"another user", settings("ftp", "box", 21, "v", "two"), "/d/f.txt", "/d/f.txt", false},
      {"another port", settings("ftp", "box", 2121, "u", "two"), "/d/f.txt", "/d/f.txt", false},
      {"another protocol", settings("sftp", "box", 21, "u", "two"), "/d/f.txt", "/d/f.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_remote_entry(*one, c.path, *c.other, c.other_path), c.same) << c.what;

  // Shares at /dav and /dav/sub reach /dav/sub/f as /sub/f and /f.
  const auto dav = settings("webdav", "http://h/dav", 0, "u", "a");
  // An explicit ":80" equals the http default, so both shares sit on one account. The path "/f"
  // under "/dav/sub" is "/sub/f" under "/dav".
  const auto sub = settings("webdav", "http://h:80/dav/sub/", 0, "u", "b");
  EXPECT_TRUE(same_remote_entry(*dav, "/sub/f", *sub, "/f"));
  // Here the paths resolve to "/dav/f" and "/dav/sub/f", which differ.
  EXPECT_FALSE(same_remote_entry(*dav, "/f", *sub, "/f"));

  // A local provider is no remote account.
  auto local = std::make_shared<local_rpc::LocalFileSystemRpc>();
  EXPECT_FALSE(same_remote_entry(*one, "/d/f.txt", *local, "/d/f.txt"));
}

}  // namespace
}  // namespace virtualfs::remote
