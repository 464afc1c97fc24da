// The SFTP client against a real sshd on loopback: connect texts, host keys, session operations, the
// cached session's probe and single retry, and the download pump.
#include <gtest/gtest.h>

#include "support/peers.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/error.hpp"
#include "functions/sftp/fs_sftp.hpp"
#include "functions/sftp/stripes.hpp"
#include "support/ftp_server.hpp"
#include "support/sshd_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace sftp = zandrel_functions::fs_sftp;
using sshd_test::TestUser;

class SftpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (sshd_test::is_root()) server_ = new sshd_test::SshdServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) VARNOLT_SKIP_MISSING_PEER(sshd_test::kNeedsRoot);
    dir_ = sshd_test::user_folder("client");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  sftp::Credentials password() const { return {TestUser::get().name, TestUser::get().password, {}, {}}; }
  sftp::Credentials key() const { return {TestUser::get().name, {}, TestUser::get().key.string(), {}}; }
  sftp::Target target() const { return {"127.0.0.1", server_->port(), {"127.0.0.1", server_->port()}}; }
  sftp::Connector via(const sftp::Credentials& c) const { return sftp::connector(target(), c); }
  sftp::SftpSession connect(const sftp::Credentials& c) {
    auto s = sftp::SftpSession::connect("127.0.0.1", server_->port(), c);
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
  }
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }
  void seed(const std::string& rel, const std::string& content) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }

  static inline sshd_test::SshdServer* server_ = nullptr;
  fs::path dir_;
};

TEST_F(SftpClient, ConnectFailuresGiveTheirTextsInStepOrder) {
  auto& u = TestUser::get();
  struct Case {
    const char* what;
    sftp::Credentials creds;
    std::uint16_t port;
    std::string prefix;
  };
  const auto closed = sshd_test::free_port();
  const Case cases[] = {
      {"closed port", password(), closed, "TCP Connect: Connection refused (os error 111)"},
      {"wrong password",
       {u.name, std::string("nope"), {}, {}},
       server_->port(),
       "SSH Password Auth failed: [Session(-18)] "},
      {"no method", {u.name, {}, {}, {}}, server_->port(), "No SSH authentication method specified"},
      {"empty key path picks keys", {u.name, u.password, std::string(), {}}, server_->port(), "SSH Key Auth failed: "},
      {"wrong passphrase",
       {u.name, {}, u.key_locked.string(), std::string("wrong")},
       server_->port(),
       "SSH Key Auth failed: [Session("},
  };
  for (const auto& c : cases) {
    auto s = sftp::SftpSession::connect("127.0.0.1", c.port, c.creds);
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(s.error().starts_with(c.prefix)) << c.what << ": " << s.error();
    EXPECT_EQ(s.error().find(u.password), std::string::npos) << c.what;
  }
}

TEST_F(SftpClient, PasswordKeyAndLockedKeyLogIn) {
  auto& u = TestUser::get();
  const sftp::Credentials ways[] = {password(), key(), {u.name, {}, u.key_locked.string(), u.passphrase}};
  for (const auto& c : ways) {
    auto s = sftp::SftpSession::connect("127.0.0.1", server_->port(), c);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->is_alive());
  }
}

TEST_F(SftpClient, ChangedHostKeyIsRefusedAndNamesHostAndType) {
  // Record the key under a name, then present another server's key under the same name.
  sshd_test::SshdServer other;
  const sftp::HostKeyName name{"changed.example", 2222};
  ASSERT_TRUE(sftp::SftpSession::connect("127.0.0.1", server_->port(), password(), name));
  auto s = sftp::SftpSession::connect("127.0.0.1", other.port(), password(), name);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("ssh-ed25519 host key of [changed.example]:2222 does not match"), std::string::npos)
      << s.error();
  // The first key stays trusted.
  EXPECT_TRUE(sftp::SftpSession::connect("127.0.0.1", server_->port(), password(), name));
}

TEST_F(SftpClient, OnceAHostHasAKeyOnlyThatKeyPassesWhateverItsType) {
  // Servers with the keys given, each checked under one name that starts with the first server's key.
  const auto ed = sshd_test::make_host_key("ed25519");
  const auto ec = sshd_test::make_host_key("ecdsa");
  const auto other_ed = sshd_test::make_host_key("ed25519");
  struct Case {
    std::string what;
    std::vector<fs::path> first;
    std::vector<fs::path> then;
    std::string refused;  // the offered key type named in the refusal, "" when it connects
  };
  const Case cases[] = {
      {"ecdsa offered, ed25519 known", {ed}, {ec}, "ecdsa-sha2-nistp256"},
      {"ed25519 offered, ecdsa known", {ec}, {other_ed}, "ssh-ed25519"},
      {"both offered, ed25519 known", {ed}, {ec, ed}, ""},
      {"both offered, ecdsa known", {ec}, {ed, ec}, ""},
      {"another ed25519 beside the known ecdsa", {ec}, {other_ed, ec}, ""},
  };
  int round = 0;
  for (const auto& c : cases) {
    const sftp::HostKeyName name{"kinds" + std::to_string(round++) + ".example", 2222};
    {
      sshd_test::SshdServer first("", c.first);
      ASSERT_TRUE(sftp::SftpSession::connect("127.0.0.1", first.port(), password(), name)) << c.what;
    }
    const auto recorded = sshd_test::read_text(sftp::known_hosts_path());
    sshd_test::SshdServer then("", c.then);
    auto s = sftp::SftpSession::connect("127.0.0.1", then.port(), password(), name);
    if (c.refused.empty()) {
      EXPECT_TRUE(s) << c.what << ": " << s.error();
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_NE(
          s.error().find("SSH Host Key: the " + c.refused + " host key of [" + name.host + "]:2222 does not match"),
          std::string::npos)
          << c.what << ": " << s.error();
    }
    EXPECT_EQ(sshd_test::read_text(sftp::known_hosts_path()), recorded) << c.what << ": nothing is added";
    EXPECT_TRUE(sftp::host_key_recorded(name)) << c.what;
  }
  EXPECT_FALSE(sftp::host_key_recorded({"never.example", 2222}));
}

TEST_F(SftpClient, ListingClassifiesEntriesAndKeepsServerOrder) {
  seed("f.txt", "12345");
  fs::create_directories(dir_ / "sub");
  fs::create_symlink(dir_ / "sub", dir_ / "link");
  fs::create_symlink(dir_ / "f.txt", dir_ / "file link");
  fs::create_symlink("nowhere", dir_ / "dangling");
  seed(std::string("bad\xff.txt"), "x");
  sshd_test::hand_over(dir_);
  auto s = connect(password());
  auto l = s.list_dir(dir_.string());
  ASSERT_TRUE(l) << l.error();
  std::map<std::string, sftp::DirRow> dirs;
  for (auto& d : l->dirs) dirs[d.name] = d;
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs["sub"].permissions & 0170000, 040000u);
  std::map<std::string, sftp::FileRow> files;
  for (auto& f : l->files) files[f.name] = f;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files["f.txt"].size, 5u);
  EXPECT_EQ(files["f.txt"].modified.size(), 19u);
  // Links list as what they point to; one that points nowhere stays a file.
  EXPECT_EQ(dirs["link"].permissions & 0170000, 040000u);
  EXPECT_EQ(files["file link"].size, 5u);
  EXPECT_EQ(*files["file link"].permissions & 0170000, 0100000u);
  EXPECT_EQ(*files["dangling"].permissions & 0170000, 0120000u);
  EXPECT_TRUE(files.count("bad\xEF\xBF\xBD.txt"));

  auto missing = s.list_dir(at("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "SFTP ReadDir: [SFTP(2)] no such file");
  EXPECT_EQ(s.list_dir(std::string("a\0b", 3)).error(), "SFTP ReadDir: [Session(-34)] path provided contains a 0 byte");
}

TEST_F(SftpClient, BackslashesAreNamesAndSessionOperations) {
  seed("a/b", "in the folder");
  sshd_test::hand_over(dir_);
  auto s = connect(key());
  // "\" is part of a name on the server, never a separator.
  auto made = s.create_dir(at("a\\b dir"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(dir_ / "a\\b dir"));
  ASSERT_TRUE(s.write_file(at("a\\b"), "beside the folder"));
  EXPECT_EQ(sshd_test::read_text(dir_ / "a/b"), "in the folder");
  EXPECT_EQ(sshd_test::read_text(dir_ / "a\\b"), "beside the folder");
  ASSERT_TRUE(s.create_dir(at("made")));
  EXPECT_TRUE(fs::is_directory(dir_ / "made"));
  auto again = s.create_dir(at("made"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "[SFTP(4)] failure");
  ASSERT_TRUE(s.write_file(at("made/a.bin"), std::string(40000, 'z')));
  ASSERT_TRUE(s.rename(at("made/a.bin"), at("made/b.bin")));
  EXPECT_EQ(fs::file_size(dir_ / "made/b.bin"), 40000u);
  EXPECT_EQ(s.rename(at("nope"), at("x")).error(), "[SFTP(2)] no such file");
  auto range = s.read_range(at("made/b.bin"), 39990, 100);
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, std::string(10, 'z'));
  auto st = s.stat(at("made"));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st->permissions & 0777, 0755u);
}

TEST_F(SftpClient, NamesThatAreNotUtf8ReachTheirOwnBytesOrAreRefused) {
  const std::string raw = "caf\xe9.txt";
  const std::string shown = "caf\xef\xbf\xbd.txt";  // raw's lossy form, and a valid name of its own
  const auto content = [&](const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  seed(raw, "raw bytes");
  seed(shown, "the other file");
  sshd_test::hand_over(dir_);
  auto s = connect(password());
  auto listed = s.list_dir(dir_.string());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->files.size(), 2u);
  EXPECT_EQ(listed->files[0].name, shown);
  EXPECT_EQ(listed->files[1].name, shown);

  // Both there: the shown name could mean either, so every operation on it is refused and both stay.
  const std::string refused = "could name more than one entry";
  const std::vector<std::pair<const char*, std::function<std::string()>>> ops = {
      {"stat",
       [&] {
         auto r = s.stat(at(shown));
         return r ? std::string() : r.error();
       }},
      {"read",
       [&] {
         auto r = s.read_range(at(shown), 0, 100);
         return r ? std::string() : r.error();
       }},
      {"delete",
       [&] {
         auto r = s.delete_entry(at(shown));
         return r ? std::string() : r.error();
       }},
      {"rename",
       [&] {
         auto r = s.rename(at(shown), at("moved.txt"));
         return r ? std::string() : r.error();
       }},
  };
  for (const auto& [what, op] : ops) EXPECT_NE(op().find(refused), std::string::npos) << what;
  EXPECT_EQ(content(raw), "raw bytes");
  EXPECT_EQ(content(shown), "the other file");

  // Alone, the raw name is reached by the name it is shown as, and nothing else is touched.
  fs::remove(dir_ / shown);
  auto read = s.read_range(at(shown), 0, 100);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "raw bytes");
  ASSERT_TRUE(s.rename(at(shown), at("moved.txt")));
  EXPECT_EQ(content("moved.txt"), "raw bytes");
  EXPECT_FALSE(fs::exists(dir_ / raw));
  ASSERT_TRUE(s.rename(at("moved.txt"), at(raw)));
  ASSERT_TRUE(s.delete_entry(at(shown)));
  EXPECT_FALSE(fs::exists(dir_ / raw));
}

TEST_F(SftpClient, RecursiveDeleteRemovesLinksNotTargets) {
  seed("keep/k.txt", "k");
  seed("tree/a/b/c.txt", "c");
  seed("tree/top.txt", "t");
  fs::create_symlink(dir_ / "keep", dir_ / "tree/to_keep");
  fs::create_symlink(dir_ / "keep", dir_ / "lonely_link");
  sshd_test::hand_over(dir_);
  auto s = connect(password());
  ASSERT_TRUE(s.delete_entry(at("tree")));
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  ASSERT_TRUE(s.delete_entry(at("lonely_link")));
  EXPECT_TRUE(fs::exists(dir_ / "keep/k.txt"));
  // A missing path reports the empty-folder removal's failure.
  EXPECT_EQ(s.delete_entry(at("missing")).error(), "[SFTP(2)] no such file");
}

TEST_F(SftpClient, CachedOperationsReuseTheSessionAndTakeARefusalAsTheAnswer) {
  seed("a/x", "1");
  seed("b/sub/y", "2");
  sshd_test::hand_over(dir_);
  auto slot = std::make_shared<sftp::SessionSlot>();
  ASSERT_TRUE(sftp::list_sftp_directory_cached(slot, via(password()), dir_.string()));
  ASSERT_TRUE(slot->session);
  const auto* first = &*slot->session;
  ASSERT_TRUE(sftp::create_sftp_directory_cached(slot, via(password()), at("new")));
  EXPECT_EQ(&*slot->session, first) << "the session is reused";

  // The server's refusal is the answer: nothing is tried again, and the session is dropped. Nothing was renamed.
  bool may_have_renamed = true;
  auto r = sftp::rename_sftp_entry_cached(slot, via(password()), at("nope"), at("x"), &may_have_renamed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "[SFTP(2)] no such file");
  EXPECT_FALSE(slot->session);
  EXPECT_FALSE(may_have_renamed);

  // a, b, c where b cannot go: a is gone, b's own failure is the answer and names b, c is not tried.
  seed("c", "3");
  sshd_test::hand_over(dir_);
  fs::permissions(dir_ / "b/sub", fs::perms::owner_read | fs::perms::owner_exec);
  std::string failed;
  auto d = sftp::delete_sftp_entries_cached(slot, via(password()), {at("a"), at("b"), at("c")}, &failed);
  fs::permissions(dir_ / "b/sub", fs::perms::owner_all);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error(), "[SFTP(2)] no such file");
  EXPECT_EQ(failed, at("b"));
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_TRUE(fs::exists(dir_ / "b/sub/y"));
  EXPECT_TRUE(fs::exists(dir_ / "c"));

  // Wrong password: the connect text at once, no second attempt, slot empty.
  auto fresh = std::make_shared<sftp::SessionSlot>();
  auto bad = sftp::list_sftp_directory_cached(fresh, via({TestUser::get().name, std::string("x"), {}, {}}), ".");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("SSH Password Auth failed: [Session(-18)]")) << bad.error();
  EXPECT_FALSE(fresh->session);
}

TEST_F(SftpClient, CachedOperationsAskForEveryConnectionAnew) {
  // A tunnel's loopback port is good for one connection: the retry must not reuse the first one's.
  seed("f.txt", "1");
  sshd_test::hand_over(dir_);
  auto slot = std::make_shared<sftp::SessionSlot>();
  int asked = 0;
  sftp::Connector counting = [&] {
    ++asked;
    return sftp::connect_sftp(target(), password());
  };
  struct Step {
    const char* what;
    std::function<sftp::TextResult<>()> run;
    bool ok;
    int asks;
  };
  const Step steps[] = {
      {"first use connects", [&] { return sftp::create_sftp_directory_cached(slot, counting, at("d")); }, true, 1},
      {"reuse asks nothing", [&] { return sftp::delete_sftp_entry_cached(slot, counting, at("d")); }, true, 0},
      {"a refusal asks nothing more", [&] { return sftp::rename_sftp_entry_cached(slot, counting, at("no"), at("x")); },
       false, 0},
      {"the session went with the refusal", [&] { return sftp::delete_sftp_entry_cached(slot, counting, at("no")); },
       false, 1},
      {"a closed connection is found by the probe",
       [&] {
         EXPECT_TRUE(sftp::create_sftp_directory_cached(slot, counting, at("e")));
         ::shutdown(slot->session->socket(), SHUT_RDWR);
         return sftp::delete_sftp_entry_cached(slot, counting, at("e"));
       },
       true, 2},
      {"write reuses",
       [&] { return sftp::write_sftp_file_cached(slot, counting, at("w.bin"), std::string(20000, 'w')); }, true, 0},
  };
  for (const auto& st : steps) {
    const int before = asked;
    auto r = st.run();
    EXPECT_EQ(static_cast<bool>(r), st.ok) << st.what << ": " << (r ? "" : r.error());
    if (!r) {
      EXPECT_EQ(r.error(), "[SFTP(2)] no such file") << st.what;
    }
    EXPECT_EQ(asked - before, st.asks) << st.what;
  }
  EXPECT_FALSE(fs::exists(dir_ / "d"));
  EXPECT_EQ(sshd_test::read_text(dir_ / "w.bin"), std::string(20000, 'w'));

  // A connector that fails ends the operation with its text, without a second ask.
  const int before = asked;
  sftp::Connector refusing = [&]() -> sftp::TextResult<sftp::SftpSession> {
    ++asked;
    return common::err(std::string("Tunnel host not configured"));
  };
  auto fresh = std::make_shared<sftp::SessionSlot>();
  auto r = sftp::write_sftp_file_cached(fresh, refusing, at("x"), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Tunnel host not configured");
  EXPECT_EQ(asked - before, 1);
}

TEST_F(SftpClient, CachedOperationsChangeTheTreeAndReportTheServersRefusals) {
  seed("tree/a/b.txt", "b");
  seed("tree/c.txt", "c");
  seed("one.txt", "1");
  seed("two.txt", "2");
  seed("ren.txt", "r");
  seed("sub/inner.txt", "12345");
  fs::create_directories(dir_ / "sub/folder");
  sshd_test::hand_over(dir_);
  auto slot = std::make_shared<sftp::SessionSlot>();
  const auto connect = via(key());

  ASSERT_TRUE(sftp::delete_sftp_entry_cached(slot, connect, at("tree")));
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  EXPECT_EQ(sftp::delete_sftp_entry_cached(slot, connect, at("tree")).error(), "[SFTP(2)] no such file");

  // The first failure is returned and the paths after it are not tried.
  std::string failed;
  auto several =
      sftp::delete_sftp_entries_cached(slot, connect, {at("one.txt"), at("missing"), at("two.txt")}, &failed);
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error(), "[SFTP(2)] no such file");
  EXPECT_EQ(failed, at("missing"));
  EXPECT_FALSE(fs::exists(dir_ / "one.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "two.txt"));
  ASSERT_TRUE(sftp::delete_sftp_entries_cached(slot, connect, {at("two.txt")}));

  ASSERT_TRUE(sftp::rename_sftp_entry_cached(slot, connect, at("ren.txt"), at("renamed.txt")));
  EXPECT_EQ(sshd_test::read_text(dir_ / "renamed.txt"), "r");
  EXPECT_EQ(sftp::rename_sftp_entry_cached(slot, connect, at("ren.txt"), at("x")).error(), "[SFTP(2)] no such file");

  ASSERT_TRUE(sftp::create_sftp_directory_cached(slot, connect, at("made")));
  EXPECT_EQ(fs::status(dir_ / "made").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_EQ(sftp::create_sftp_directory_cached(slot, connect, at("made")).error(), "[SFTP(4)] failure");

  auto listed = sftp::list_sftp_directory_cached(slot, connect, at("sub"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->dirs.size(), 1u);
  EXPECT_EQ(listed->dirs[0].name, "folder");
  EXPECT_EQ(listed->dirs[0].modified.size(), 19u);
  ASSERT_EQ(listed->files.size(), 1u);
  EXPECT_EQ(listed->files[0].name, "inner.txt");
  EXPECT_EQ(listed->files[0].size, 5u);
  auto by_password =
      sftp::list_sftp_directory_cached(std::make_shared<sftp::SessionSlot>(), via(password()), at("sub"));
  ASSERT_TRUE(by_password) << by_password.error();
  EXPECT_EQ(by_password->files.size(), 1u);
  EXPECT_EQ(sftp::list_sftp_directory_cached(slot, connect, at("nope")).error(),
            "SFTP ReadDir: [SFTP(2)] no such file");

  // Every operation passes a failed connection's text on unchanged.
  const sftp::Target closed{"127.0.0.1", sshd_test::free_port(), {"127.0.0.1", 1}};
  const auto nowhere = sftp::connector(closed, key());
  const auto fresh = [] { return std::make_shared<sftp::SessionSlot>(); };
  const std::string refused = "TCP Connect: Connection refused (os error 111)";
  const std::pair<const char*, std::function<std::string()>> unreachable[] = {
      {"delete", [&] { return sftp::delete_sftp_entry_cached(fresh(), nowhere, "x").error(); }},
      {"delete several", [&] { return sftp::delete_sftp_entries_cached(fresh(), nowhere, {"x"}).error(); }},
      {"rename", [&] { return sftp::rename_sftp_entry_cached(fresh(), nowhere, "x", "y").error(); }},
      {"create", [&] { return sftp::create_sftp_directory_cached(fresh(), nowhere, "x").error(); }},
      {"list", [&] { return sftp::list_sftp_directory_cached(fresh(), nowhere, "x").error(); }},
      {"upload", [&] { return sftp::upload_sftp_file(closed, key(), "x", "/etc/hostname").error(); }},
  };
  for (const auto& [what, run] : unreachable) EXPECT_EQ(run(), refused) << what;
}

TEST_F(SftpClient, UploadCopiesByteForByteAndLeavesTheTargetAloneOnALocalFailure) {
  seed("keep.txt", "remote content");
  fs::create_directories(dir_ / "folder");
  sshd_test::hand_over(dir_);
  const auto local = sshd_test::user_folder("upload-source");
  std::string big(3 * 16384 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(local / "big.bin", std::ios::binary) << big;
  std::ofstream(local / "empty", std::ios::binary);
  std::ofstream(local / "short", std::ios::binary) << "short";
  const auto creds = password();

  struct Case {
    const char* what;
    std::string local, remote;
    std::optional<std::string> error;  // nothing: success
    std::string remote_after;
  };
  const Case cases[] = {
      {"several blocks", (local / "big.bin").string(), at("big.bin"), std::nullopt, big},
      {"empty file", (local / "empty").string(), at("empty"), std::nullopt, ""},
      {"missing local file", (local / "missing").string(), at("keep.txt"), "No such file or directory (os error 2)",
       "remote content"},
      {"a local folder", local.string(), at("keep.txt"), "Is a directory (os error 21)", ""},
      {"remote folder missing", (local / "short").string(), at("nope/x"), "[SFTP(2)] no such file", ""},
      {"overwrite truncates", (local / "short").string(), at("keep.txt"), std::nullopt, "short"},
  };
  for (const auto& c : cases) {
    auto r = sftp::upload_sftp_file(target(), creds, c.remote, c.local);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
    }
    if (!c.remote_after.empty() || !c.error) {
      EXPECT_TRUE(sshd_test::read_text(c.remote) == c.remote_after) << c.what;
    }
  }
  fs::remove_all(local);
}

TEST_F(SftpClient, DeadCachedSessionIsReplacedWithoutAFailure) {
  sshd_test::hand_over(dir_);
  auto slot = std::make_shared<sftp::SessionSlot>();
  {
    sshd_test::SshdServer short_lived;
    sftp::Target t{"127.0.0.1", short_lived.port(), {"127.0.0.1", short_lived.port()}};
    ASSERT_TRUE(sftp::list_sftp_directory_cached(slot, sftp::connector(t, password()), "."));
  }
  // The old server is gone with its connections; the probe notices and the next call reconnects.
  EXPECT_FALSE(slot->session->is_alive());
  auto l = sftp::list_sftp_directory_cached(slot, via(password()), dir_.string());
  EXPECT_TRUE(l) << l.error();
}

TEST_F(SftpClient, DownloadPumpSendsBlocksThenEndOrFailure) {
  seed("big.bin", std::string(40000, 'q'));
  seed("empty", "");
  sshd_test::hand_over(dir_);
  struct Run {
    std::vector<sftp::SftpSession::Message> got;
    sftp::TextResult<std::uint64_t> size = std::uint64_t{0};
  };
  auto run = [&](const std::string& path, std::size_t stop_after = 1000) {
    Run r;
    std::thread pump;
    r.size = sftp::start_sftp_download_ext(
        target(), password(), path,
        [&r, stop_after](sftp::SftpSession::Message m) {
          r.got.push_back(std::move(m));
          return r.got.size() < stop_after;
        },
        [&pump](std::function<void()> job) { pump = std::thread(std::move(job)); });
    if (pump.joinable()) pump.join();
    return r;
  };
  auto big = run(at("big.bin"));
  ASSERT_TRUE(big.size);
  EXPECT_EQ(*big.size, 40000u);
  ASSERT_EQ(big.got.size(), 4u);
  EXPECT_EQ(big.got[0].data.size(), 16384u);
  EXPECT_TRUE(big.got.back().data.empty() && !big.got.back().failure);

  auto empty = run(at("empty"));
  EXPECT_EQ(*empty.size, 0u);
  ASSERT_EQ(empty.got.size(), 1u);

  auto missing = run(at("missing"));
  ASSERT_FALSE(missing.size);
  EXPECT_EQ(missing.size.error(), "SFTP Stat: [SFTP(2)] no such file");
  EXPECT_TRUE(missing.got.empty());

  auto folder = run(dir_.string());
  ASSERT_TRUE(folder.size);
  ASSERT_FALSE(folder.got.empty());
  EXPECT_TRUE(folder.got.back().failure.has_value());

  auto stopped = run(at("big.bin"), 1);
  EXPECT_EQ(stopped.got.size(), 1u) << "a reader that went away stops the pump";

  // The password-only start.
  std::vector<sftp::SftpSession::Message> got;
  std::thread pump;
  auto size = sftp::start_sftp_download(
      target(), TestUser::get().name, TestUser::get().password, at("big.bin"),
      [&got](sftp::SftpSession::Message m) {
        got.push_back(std::move(m));
        return true;
      },
      [&pump](std::function<void()> job) { pump = std::thread(std::move(job)); });
  if (pump.joinable()) pump.join();
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, 40000u);
  std::string joined;
  for (const auto& m : got) joined += m.data;
  EXPECT_EQ(joined, std::string(40000, 'q'));
}

TEST(SftpClientText, StatusMessagesAndKeyPaths) {
  EXPECT_EQ(sftp::sftp_status_message(2), "no such file");
  EXPECT_EQ(sftp::sftp_status_message(18), "directory not empty");
  EXPECT_EQ(sftp::sftp_status_message(21), "link loop");
  EXPECT_EQ(sftp::sftp_status_message(0), "unknown error");
  EXPECT_EQ(sftp::sftp_status_message(22), "unknown error");
  const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/someone", 1);
  const std::pair<const char*, const char*> keys[] = {
      {"~", "/home/someone"}, {"~/.ssh/id", "/home/someone/.ssh/id"}, {"~other/id", "~other/id"}, {"~\\id", "~\\id"},
      {"/abs/id", "/abs/id"},
  };
  for (const auto& [in, out] : keys) EXPECT_EQ(sftp::expand_key_path(in), out) << in;
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(sftp::modified_text(0), "1970-01-01 00:00:00");
}

// HMAC-SHA2-512 is asked for first (no weaker than SHA2-256, and cheaper per byte without SHA
// instructions); a server that refuses it gets the next one it offers.
TEST(SftpClientText, ServersThatRefuseTheFirstMacStillLogIn) {
  if (!sshd_test::is_root()) VARNOLT_SKIP_MISSING_PEER(sshd_test::kNeedsRoot);
  const std::pair<std::string, std::string> cases[] = {
      {"", "hmac-sha2-512"},
      {"MACs hmac-sha2-256", "hmac-sha2-256"},
      {"MACs hmac-sha2-512", "hmac-sha2-512"},
      {"MACs hmac-sha1", "hmac-sha1"},
      {"MACs hmac-sha1,hmac-sha2-256", "hmac-sha2-256"},
  };
  for (const auto& [config, agreed] : cases) {
    sshd_test::SshdServer server(config);
    auto s = sftp::SftpSession::connect("127.0.0.1", server.port(),
                                        {TestUser::get().name, TestUser::get().password, {}, {}});
    ASSERT_TRUE(s) << config << ": " << s.error();
    EXPECT_TRUE(s->stat("/")) << config;
    // sshd names what both directions agreed on.
    const auto log = server.log();
    for (const char* way : {"client->server", "server->client"}) {
      const auto at = log.find(std::string("kex: ") + way);
      ASSERT_NE(at, std::string::npos) << config << ": " << log;
      const auto line = log.substr(at, log.find('\n', at) - at);
      EXPECT_NE(line.find("MAC: " + agreed + " "), std::string::npos) << config << ": " << line;
    }
  }
}

TEST(SftpClientText, RsaKeyFailureNamesTheKeyType) {
  if (!sshd_test::is_root()) VARNOLT_SKIP_MISSING_PEER(sshd_test::kNeedsRoot);
  sshd_test::SshdServer server;
  const auto dir = sshd_test::user_folder("rsa");
  const auto key = dir / "id_rsa";
  sshd_test::sh("ssh-keygen -q -t rsa -b 2048 -N '' -f '" + key.string() + "'");
  auto s = sftp::SftpSession::connect("127.0.0.1", server.port(), {TestUser::get().name, {}, key.string(), {}});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("RSA key"), std::string::npos) << s.error();
  fs::remove_all(dir);
}

}  // namespace

namespace {

// A file's bytes unlike at every offset, so a stripe out of place shows.
std::string numbered(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

struct Run {
  std::string joined;
  std::optional<std::string> failure;
  std::size_t messages = 0, ends = 0, jobs = 0;
};

// A download with its pump and helpers on threads of their own, returned once all of them ended.
// `run_helpers` false: the pool never runs the extra readers; `on_first` acts once the first block is in.
Run download(const sftp::Target& to, const sftp::Credentials& c, const std::string& path,
             const sftp::ParallelReads& how, bool run_helpers = true, const std::function<bool()>& on_first = {}) {
  Run r;
  std::mutex mutex;
  std::vector<std::thread> jobs;
  auto size = sftp::start_sftp_download_ext(
      to, c, path,
      [&](sftp::SftpSession::Message m) {
        ++r.messages;
        if (m.failure) r.failure = m.failure;
        if (!m.failure && m.data.empty()) ++r.ends;
        r.joined += m.data;
        return r.messages == 1 && on_first ? on_first() : true;
      },
      [&](std::function<void()> job) {
        std::lock_guard lock(mutex);
        ++r.jobs;
        if (jobs.empty() || run_helpers) jobs.emplace_back(std::move(job));
      },
      {}, how);
  EXPECT_TRUE(size) << size.error();
  // The pump first: it starts the helpers, and ends only after they did.
  for (std::size_t i = 0;; ++i) {
    std::thread t;
    {
      std::lock_guard lock(mutex);
      if (i == jobs.size()) break;
      t = std::move(jobs[i]);
    }
    t.join();
  }
  return r;
}

}  // namespace

TEST_F(SftpClient, LargeDownloadsReadInStripesArriveWholeAndInOrder) {
  const auto content = numbered((1 << 20) + 12345);
  const sftp::ParallelReads striped{1, 64 << 10, 4};
  auto run = [&](const sftp::ParallelReads& how, bool run_helpers, const std::function<bool()>& on_first = {}) {
    return download(target(), password(), at("big.bin"), how, run_helpers, on_first);
  };

  struct Case {
    const char* what;
    sftp::ParallelReads how;
    bool run_helpers;
    std::size_t jobs;  // the pump and its helpers
  };
  for (const auto& c :
       {Case{"four streams", striped, true, 5}, Case{"helpers never started", striped, false, 5},
        Case{"one stripe", {1, 4 << 20, 4}, true, 1}, Case{"under the threshold", {2 << 20, 4096, 4}, true, 1},
        Case{"no streams", {1, 4096, 0}, true, 1}}) {
    seed("big.bin", content);
    sshd_test::hand_over(dir_);
    const auto r = run(c.how, c.run_helpers);
    EXPECT_FALSE(r.failure) << c.what << ": " << *r.failure;
    EXPECT_EQ(r.ends, 1u) << c.what;
    EXPECT_EQ(r.jobs, c.jobs) << c.what;
    EXPECT_TRUE(r.joined == content) << c.what << ": " << r.joined.size() << " bytes";
  }

  // A file that grows while it is read is read to its new end, as one stream would.
  seed("big.bin", content);
  sshd_test::hand_over(dir_);
  auto grown = run(striped, true, [&] {
    std::ofstream(dir_ / "big.bin", std::ios::binary | std::ios::app) << "tail";
    return true;
  });
  EXPECT_FALSE(grown.failure);
  EXPECT_TRUE(grown.joined == content + "tail") << grown.joined.size();

  // One that shrinks fails instead of leaving a gap.
  seed("big.bin", content);
  sshd_test::hand_over(dir_);
  auto shrunk = run(striped, true, [&] {
    fs::resize_file(dir_ / "big.bin", content.size() / 2);
    return true;
  });
  ASSERT_TRUE(shrunk.failure);
  EXPECT_EQ(*shrunk.failure, sftp::kChangedWhileRead);
  EXPECT_EQ(shrunk.ends, 0u);

  // A reader that went away stops every stream.
  seed("big.bin", content);
  sshd_test::hand_over(dir_);
  auto stopped = run(striped, true, [] { return false; });
  EXPECT_EQ(stopped.messages, 1u);
}

namespace {

// A download written at offsets into a buffer, its helpers on threads of their own; returned once the
// transfer reported its end. `on_write` sees each write first and may fail it (an errno). With `spread`,
// the first connection to write waits until another one wrote too (loopback is fast enough for one
// connection to read a small file whole while the others still log in).
struct OffsetsRun {
  std::string file;
  common::TextResult<std::uint64_t> outcome = 0;
  std::size_t jobs = 0, writers = 0;
};
OffsetsRun download_at_offsets(
    const std::function<common::TextResult<std::uint64_t>(const sftp::OffsetWriter&, const sftp::PumpStarter&)>&
        transfer,
    const std::function<int(std::uint64_t)>& on_write = {}, bool spread = false) {
  OffsetsRun r;
  std::mutex mutex;
  std::condition_variable wrote;
  std::set<std::thread::id> writers;
  std::vector<std::thread> jobs;
  const sftp::OffsetWriter write = [&](std::uint64_t at, std::string_view bytes) {
    std::unique_lock lock(mutex);
    writers.insert(std::this_thread::get_id());
    wrote.notify_all();
    if (spread) wrote.wait(lock, [&] { return writers.size() > 1; });
    if (on_write)
      if (const int e = on_write(at); e != 0) return e;
    if (r.file.size() < at + bytes.size()) r.file.resize(at + bytes.size(), '\x01');
    r.file.replace(at, bytes.size(), bytes);
    return 0;
  };
  const sftp::PumpStarter start = [&](std::function<void()> job) {
    std::lock_guard lock(mutex);
    ++r.jobs;
    jobs.emplace_back(std::move(job));
  };
  r.outcome = transfer(write, start);
  {
    std::lock_guard lock(mutex);
    r.writers = writers.size();
  }
  for (auto& t : jobs) t.join();
  return r;
}

// Whether any TCP connection to or from `port` on loopback is still established.
bool connected_on(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    const auto port_of = [](const std::string& a) { return std::stoul(a.substr(a.find(':') + 1), nullptr, 16); };
    if (state == "01" && (port_of(local) == port || port_of(remote) == port)) return true;
  }
  return false;
}

}  // namespace

TEST_F(SftpClient, DownloadsWrittenAtOffsetsArriveWholeOverSeveralConnections) {
  const auto content = numbered((3 << 20) + 12345);
  // Pieces of a MiB: the first connection and three helpers.
  const sftp::ParallelReads parallel{1, 64 << 10, 4, 4, 16, 1 << 20};
  const auto whole = [&](const sftp::ParallelReads& how) {
    return [&, how](const sftp::OffsetWriter& write, const sftp::PumpStarter& start) {
      return sftp::write_sftp_at_offsets(target(), password(), at("big.bin"), write, start, {}, how);
    };
  };
  struct Case {
    const char* what;
    sftp::ParallelReads how;
    std::size_t jobs;
  };
  for (const auto& c : {Case{"four connections", parallel, 3}, Case{"under the threshold", {16 << 20}, 0},
                        Case{"no streams", {1, 64 << 10, 0}, 0}}) {
    seed("big.bin", content);
    sshd_test::hand_over(dir_);
    const auto r = download_at_offsets(whole(c.how), {}, c.jobs > 0);
    ASSERT_TRUE(r.outcome) << c.what << ": " << r.outcome.error();
    EXPECT_EQ(*r.outcome, content.size()) << c.what;
    EXPECT_EQ(r.jobs, c.jobs) << c.what;
    EXPECT_TRUE(r.file == content) << c.what << ": " << r.file.size() << " bytes";
    if (c.jobs > 0) EXPECT_GT(r.writers, 1u) << c.what << ": one connection read it all";
  }

  // A file that grows while it is read is read to its new end, as one stream would.
  seed("big.bin", content);
  sshd_test::hand_over(dir_);
  bool grew = false;
  auto grown = download_at_offsets(whole(parallel), [&](std::uint64_t) {
    if (!std::exchange(grew, true)) std::ofstream(dir_ / "big.bin", std::ios::binary | std::ios::app) << "tail";
    return 0;
  });
  ASSERT_TRUE(grown.outcome) << grown.outcome.error();
  EXPECT_TRUE(grown.file == content + "tail") << grown.file.size();

  // One that shrinks fails instead of leaving a gap, and no helper outlives the failure.
  seed("big.bin", content);
  sshd_test::hand_over(dir_);
  bool shrank = false;
  auto shrunk = download_at_offsets(whole(parallel), [&](std::uint64_t) {
    if (!std::exchange(shrank, true)) fs::resize_file(dir_ / "big.bin", content.size() / 2);
    return 0;
  });
  ASSERT_FALSE(shrunk.outcome);
  EXPECT_EQ(shrunk.outcome.error(), sftp::kChangedWhileRead);
  EXPECT_FALSE(connected_on(server_->port())) << "a connection of the transfer is still open";

  // A write that fails (a full disk) ends every connection before the failure is reported.
  seed("big.bin", content);
  sshd_test::hand_over(dir_);
  auto full = download_at_offsets(whole(parallel), [](std::uint64_t at) { return at >= (2 << 20) ? ENOSPC : 0; });
  ASSERT_FALSE(full.outcome);
  EXPECT_EQ(full.outcome.error(), common::error::os_error_text(ENOSPC));
  EXPECT_FALSE(connected_on(server_->port())) << "a connection of the transfer is still open";
}

// Helpers that cannot connect leave their pieces to the connection that could.
TEST_F(SftpClient, AHelperThatCannotConnectLeavesItsPiecesToTheOthers) {
  const auto content = numbered((2 << 20) + 99);
  seed("big.bin", content);
  sshd_test::hand_over(dir_);
  const sftp::Connector refused = []() -> common::TextResult<sftp::SftpSession> {
    return common::err(std::string("TCP Connect: refused"));
  };
  const auto r = download_at_offsets([&](const sftp::OffsetWriter& write, const sftp::PumpStarter& start) {
    auto first = connect(password());
    return sftp::read_at_offsets(first, refused, at("big.bin"), content.size(), {1, 64 << 10, 3, 4, 16, 1 << 20}, write,
                                 start);
  });
  ASSERT_TRUE(r.outcome) << r.outcome.error();
  EXPECT_EQ(r.jobs, 2u);  // three pieces: two helpers were started
  EXPECT_TRUE(r.file == content) << r.file.size();
}

namespace {

// /jump.bin (i % 251 at offset i) downloaded from hostile_sftp.py started with `args` and a log, in 64 KiB
// stripes over four helpers (four read alone, then trials of eight), checked whole and in order; the
// server's log, and how many pieces the pool was given.
struct JumpRun {
  std::string log;
  std::size_t jobs = 0;
};
JumpRun download_jump_file(const char* name, std::vector<std::string> args, std::size_t size) {
  const auto dir = ftp_test::fresh_folder(name);
  const auto log = (dir / "server.log").string();
  ftp_test::ChildServer server;
  args.insert(args.begin(), {"/usr/bin/python3", ftp_test::support_dir() + "/hostile_sftp.py"});
  for (const auto& more : {std::string("--size"), std::to_string(size), std::string("--log"), log})
    args.push_back(more);
  server.start(args, true);
  const sftp::Target to{"127.0.0.1", server.port(), {"127.0.0.1", server.port()}};
  const auto r = download(to, {"u", "p", {}, {}}, "/jump.bin", {1, 64 << 10, 4, 4, 8});
  EXPECT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.ends, 1u);
  std::string expected(size, '\0');
  for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<char>(i % 251);
  EXPECT_TRUE(r.joined == expected) << r.joined.size() << " bytes";
  JumpRun out{sshd_test::read_text(log), r.jobs};
  fs::remove_all(dir);
  return out;
}

std::size_t lines_of(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

// A server that pays for every jump to another offset (as one reading ahead of each handle does): the
// stripes are tried, found slower than one connection, and the rest is read on one, in order and whole.
TEST(SftpStripes, StripesSlowerThanOneConnectionStopAfterTheirTrial) {
  // 128 stripes: four read alone, the trial over every connection, and the rest alone again.
  const auto r = download_jump_file("jumps", {"slow-jumps", "--delay", "1000"}, 8 << 20);
  // Striped to the end, nearly every stripe is a jump; stopped after the trial, a handful.
  EXPECT_LT(lines_of(r.log), 24u) << r.log;
  EXPECT_EQ(r.jobs, 5u);
}

// A server whose jumps cost nothing at first and then cost dearly (as one whose read-ahead work piles up):
// the stripes pass their first trial, and are dropped at a later one once they are slower. A jump costs
// 2 s, so four stripes at once stay slower than one connection alone on a loaded machine too (at 300 ms, a
// sanitized run at load 40 read alone slower than that and kept the stripes).
TEST(SftpStripes, StripesThatTurnSlowerAreDroppedAtALaterTrial) {
  const auto r =
      download_jump_file("late-jumps", {"slow-jumps", "--delay", "2000", "--free-jumps", "56", "--pace", "5"}, 8 << 20);
  // Striped to the end, about seventy jumps wait; dropped at the next trial, a window's worth.
  EXPECT_LT(lines_of(r.log), 30u) << r.log;
}

// A server that is slow on one connection and starts a reader for each handle's first read past the
// start: the helpers' first stripes wait, yet the stripes are faster once going, so they are kept.
TEST(SftpStripes, AHelpersFirstReadIsNotCountedInTheTrial) {
  const auto r = download_jump_file("slow-start", {"slow-start", "--pace", "20", "--delay", "1500"}, 4 << 20);
  // Kept striped, the first connection reads its share; left alone after the trial, nearly all.
  std::size_t first = 0;
  for (std::size_t at = 0; (at = r.log.find("READ 1\n", at)) != std::string::npos; at += 7)
    if (at == 0 || r.log[at - 1] == '\n') ++first;
  EXPECT_LT(first * 2, lines_of(r.log)) << first << " of " << lines_of(r.log) << " reads on the first connection";
}

// A server sends each record's long name whether the client asks for it or not. Every read of a folder (the
// listing, the name restore, the delete walk) counts it against the session's unread bound as the listing
// does: 800 long names of 24,000 bytes are more than that bound, and none of the three is cut off.
TEST(SftpHostile, EveryReadOfAFolderCountsTheLongNamesItWasSent) {
  ftp_test::ChildServer server;
  server.start({"/usr/bin/python3", ftp_test::support_dir() + "/hostile_sftp.py", "long-names", "--cap", "800"}, true);
  auto s = sftp::SftpSession::connect("127.0.0.1", server.port(), {"u", "p", {}, {}});
  ASSERT_TRUE(s) << s.error();
  const auto listed = s->list_dir("/dir");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->files.size(), 800u);
  // A name shown with U+FFFD is looked for in a listing of its folder; none shows so, so it stays as given.
  const auto restored = s->stat("/dir/\xEF\xBF\xBD.txt");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->size, std::optional<std::uint64_t>(5));
  const auto deleted = s->delete_entry("/dir");
  EXPECT_TRUE(deleted) << deleted.error();
}
