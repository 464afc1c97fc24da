// The SFTP provider: the terminal's ssh command, listing times, and the jump-host tunnel against real
// sshd instances (a jump host and a target) on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "support/peers.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/runtime.hpp"
#include "support/sshd_server.hpp"
#include "virtualfs/sftp/sftp_rpc.hpp"

namespace {

namespace fs = std::filesystem;
namespace sftp_rpc = virtualfs::sftp_rpc;
namespace fs_sftp = zandrel_functions::fs_sftp;
namespace rpc = fm_core::rpc;
using common::runtime::run_sync;

std::vector<std::string> cmd(const sftp_rpc::SshCommandInput& in, const std::string& folder) {
  return sftp_rpc::ssh_command(in, folder);
}

sftp_rpc::SshCommandInput base() {
  sftp_rpc::SshCommandInput in;
  in.host = "srv.example";
  in.port = 2200;
  in.user = "ann";
  in.known_hosts = "/h/.ssh/known_hosts";
  return in;
}

TEST(SftpSshCommand, DirectFormQuotesTheFolderAndEndsOptions) {
  using V = std::vector<std::string>;
  // The options every direct command begins with: the server port, accept-new host checking and
  // the known-hosts file. The file's path arrives wrapped in double quotes inside the option
  // value.
  const V head{"ssh",
               "-p",
               "2200",
               "-o",
               "StrictHostKeyChecking=accept-new",
               "-o",
               "UserKnownHostsFile=\"/h/.ssh/known_hosts\""};
  struct Case {
    std::string folder;
    std::string remote;
  };
  // Each folder must come back in single quotes after cd, so spaces, $(...), backquotes, double
  // quotes and backslashes stay literal. An embedded single quote is written as '\'' (close,
  // escaped quote, reopen), and an empty folder becomes '/'.
  const Case cases[] = {
      {"", "cd '/' && exec \"$SHELL\" -l"},
      {"/pub/my docs", "cd '/pub/my docs' && exec \"$SHELL\" -l"},
      {"/x/$(touch /tmp/pwned)", "cd '/x/$(touch /tmp/pwned)' && exec \"$SHELL\" -l"},
      {"/it's", "cd '/it'\\''s' && exec \"$SHELL\" -l"},
      {"/a\"b\\c`d`", "cd '/a\"b\\c`d`' && exec \"$SHELL\" -l"},
  };
  for (const auto& c : cases) {
    V want = head;
    // After the options come the login name, -t for a terminal, then -- so the host cannot be read
    // as an option, and finally the remote command as one argument.
    want.insert(want.end(), {"-l", "ann", "-t", "--", "srv.example", c.remote});
    EXPECT_EQ(cmd(base(), c.folder), want) << c.folder;
  }
}

TEST(SftpSshCommand, KeyTunnelAndProxyForms) {
  auto in = base();
  // A percent sign in the identity path must come back doubled, since ssh expands % tokens in
  // identity file names: "/keys/id%1" is expected as "/keys/id%%1".
  in.key_path = "/keys/id%1";
  auto v = cmd(in, "/");
  EXPECT_NE(std::find(v.begin(), v.end(), "/keys/id%%1"), v.end()) << "ssh expands % in identity files";

  // Tunnel wanted but none up: ProxyCommand through the jump host, every value quoted.
  in = base();
  in.use_tunnel = true;
  // Positional jump settings, where user is the third field and auth_type the fourth. The values
  // "secret" and "phrase" must never reach any argument, as the loop after the proxy check
  // requires.
  in.jump = {"jump.example", 2022, "bob's", "key", std::string("secret"), "~/k 50%", std::string("phrase")};
  v = cmd(in, "/");
  // The ProxyCommand must carry the jump port 2022, the single-quoted known-hosts option, the key
  // path, -W %h:%p so ssh fills in the target's host and port, the user, and the host after --. In
  // "bob's" the quote becomes '\'', and "~/k 50%" becomes '~/k 50%%'.
  const auto proxy = std::find_if(v.begin(), v.end(), [](const auto& s) { return s.starts_with("ProxyCommand="); });
  ASSERT_NE(proxy, v.end());
  EXPECT_EQ(
      *proxy,
      "ProxyCommand=ssh -p 2022 -o StrictHostKeyChecking=accept-new -o 'UserKnownHostsFile=\"/h/.ssh/known_hosts\"'"
      " -i '~/k 50%%' -W %h:%p -l 'bob'\\''s' -- 'jump.example'");
  for (const auto& arg : v) {
    EXPECT_EQ(arg.find("secret"), std::string::npos);
    EXPECT_EQ(arg.find("phrase"), std::string::npos);
  }

  // Password on the jump host, or no jump user: no -i, or no proxy at all.
  in.jump.auth_type = "Key";
  // With auth_type "Key" rather than "key", no argument may contain " -i ", so only the exact
  // lower-case value is expected to add the identity file.
  v = cmd(in, "/");
  EXPECT_EQ(std::find_if(v.begin(), v.end(), [](const auto& s) { return s.find(" -i ") != std::string::npos; }),
            v.end());
  // With no jump user there is no ProxyCommand at all. Only the two -o options of the direct form
  // remain (StrictHostKeyChecking and UserKnownHostsFile), so the count is 2.
  in.jump.user.reset();
  v = cmd(in, "/");
  EXPECT_EQ(std::count(v.begin(), v.end(), "-o"), 2);

  // Tunnel up: the loopback port, and the server's key under its real name.
  in = base();
  in.use_tunnel = true;
  in.tunnel_port = 40001;
  v = cmd(in, "/srv");
  const std::vector<std::string> want{"ssh",
                                      "-p",
                                      "40001",
                                      "-o",
                                      "HostKeyAlias=[srv.example]:2200",
                                      "-o",
                                      "StrictHostKeyChecking=accept-new",
                                      "-o",
                                      "UserKnownHostsFile=\"/h/.ssh/known_hosts\"",
                                      "-l",
                                      "ann",
                                      "-t",
                                      "--",
                                      "127.0.0.1",
                                      "cd '/srv' && exec \"$SHELL\" -l"};
  EXPECT_EQ(v, want);
}

TEST(SftpSshCommand, AKnownHostGetsStrictChecking) {
  // OpenSSH's accept-new would record a key of another type beside the known one.
  struct Case {
    bool server_known;
    bool jump_known;
    bool tunnel_up;
  };
  // Five combinations: neither host known, each known alone, and both known without a tunnel, then
  // both known with the tunnel up, where no ProxyCommand may appear.
  for (const auto& c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, false},
                        Case{true, true, false}, Case{true, true, true}}) {
    auto in = base();
    in.use_tunnel = true;
    in.jump = {"jump.example", 2022, "bob", "key", std::nullopt, "/k", std::nullopt};
    in.server_known = c.server_known;
    in.jump_known = c.jump_known;
    if (c.tunnel_up) in.tunnel_port = 40001;
    const auto v = cmd(in, "/");
    // The server's option is "yes" when its key is already recorded and "accept-new" otherwise, in
    // the proxy and tunnel forms alike.
    const std::string server = std::string("StrictHostKeyChecking=") + (c.server_known ? "yes" : "accept-new");
    const auto at = std::find(v.begin(), v.end(), server);
    EXPECT_NE(at, v.end()) << c.server_known << c.jump_known;
    const auto proxy = std::find_if(v.begin(), v.end(), [](const auto& a) { return a.starts_with("ProxyCommand="); });
    if (c.tunnel_up) {
      EXPECT_EQ(proxy, v.end());
      continue;
    }
    ASSERT_NE(proxy, v.end());
    // The jump host's option is searched with a trailing space, so the whole value must match and
    // not just its start.
    EXPECT_NE(proxy->find(std::string("-o StrictHostKeyChecking=") + (c.jump_known ? "yes" : "accept-new") + " "),
              std::string::npos)
        << *proxy;
  }
}

TEST(SftpSshCommand, NamesStartingWithADashAreRefused) {
  // Field 0 tries the user, field 1 the server host and field 2 the jump host; each value begins
  // with a dash, so ssh could read it as an option.
  for (auto field : {0, 1, 2}) {
    auto in = base();
    in.use_tunnel = true;
    in.jump.host = "jump";
    in.jump.user = "u";
    if (field == 0) in.user = "-oProxyCommand=x";
    if (field == 1) in.host = "-oProxyCommand=x";
    if (field == 2) in.jump.host = "-x";
    const auto v = cmd(in, "/");
    // A refused name yields a command run by sh instead of ssh, and "ssh" must not appear anywhere
    // in it.
    EXPECT_EQ(v.front(), "sh") << field;
    EXPECT_EQ(std::find(v.begin(), v.end(), "ssh"), v.end()) << field;
  }
}

TEST(SftpProviderText, DatesIconsAndNames) {
  // Expected values are UTC readings. "2024-03-05 10:20:30" is 64 days after 2024-01-01
  // (1704067200), giving 1709596800, plus 37230 seconds, giving 1709634030. Missing seconds read
  // as :00, while a date alone, empty text, garbage or trailing text give 0.
  const std::pair<const char*, std::int64_t> dates[] = {
      {"2024-03-05 10:20:30", 1709634030}, {"2024-03-05 10:20", 1709634000}, {"", 0}, {"2024-03-05", 0}, {"garbage", 0},
      {"2024-03-05 10:20:30 x", 0},
  };
  for (const auto& [text, want] : dates) EXPECT_EQ(sftp_rpc::parse_date_str(text), want) << text;

  // A local time in a daylight-saving repeat reads as its earlier instant, one in a gap with the offset
  // before it: never as no time at all.
  if (fs::exists("/usr/share/zoneinfo/Europe/Berlin")) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // In this zone 2024-03-31 02:30 falls in the spring gap and reads with the old +1 offset as
    // 01:30 UTC, 1711848600. 2024-10-27 02:30 happens twice and reads as its earlier +2 instant,
    // 00:30 UTC, 1729989000. 03:30 that day is +1, which is 02:30 UTC.
    const std::pair<const char*, std::int64_t> local[] = {
        {"2024-03-31 02:30:00", 1711848600}, {"2024-10-27 02:30:00", 1729989000}, {"2024-10-27 03:30:00", 1729996200},
        {"2024-03-31 01:59:59", 1711846799}, {"2024-03-31 03:00:00", 1711846800},
    };
    for (const auto& [text, want] : local) EXPECT_EQ(sftp_rpc::parse_date_str(text), want) << text;
    // A listing keeps the server's own instants: both 02:30s of the repeated hour stay apart.
    fs_sftp::Listing listed;
    // Both entries show the same repeated local time, but their instants are 3600 seconds apart;
    // parsing the text would give both one instant. The expected entries keep the given numbers.
    // The third entry has neither a time nor a mode, so its time becomes 0 and its mode stays
    // empty.
    listed.dirs.push_back({"first", "2023-10-29 02:30:00", 040755, 1698539400});
    listed.files.push_back({"second", 5, "2023-10-29 02:30:00", 0100644, 1698543000});
    listed.files.push_back({"untimed", 6, "", std::nullopt, std::nullopt});
    const std::vector<rpc::RemoteFileEntry> want = {
        {"first", true, 0, 1698539400, 040755},
        {"second", false, 5, 1698543000, 0100644},
        {"untimed", false, 6, 0, std::nullopt},
    };
    EXPECT_EQ(sftp_rpc::listing_entries(std::move(listed)), want);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  virtualfs::RemoteSettings s;
  s.host = "h";
  s.port = 22;
  s.user = "u";
  // The provider is built from settings alone; the name, id and icons below need no connection.
  sftp_rpc::LocalSftpRpc p(s);
  EXPECT_EQ(p.display_name(), "h");
  EXPECT_EQ(p.connection_id(), "sftp://u@h:22");
  // The empty path, "/" and "\\" all count as the root and get the server icon, while any other
  // path gets the folder icon.
  for (const char* root : {"", "/", "\\"}) EXPECT_EQ(p.get_icon(root), "/com/zandrel/gtk/ftp.svg");
  EXPECT_EQ(p.get_icon("/pub"), "/com/zandrel/gtk/folder.svg");
}

TEST(SftpProviderText, MissingTunnelSettingsFailBeforeAnyNetworkWork) {
  virtualfs::RemoteSettings s;
  s.host = "127.0.0.1";
  // Port 1 on loopback: the missing tunnel settings must be reported first, before any connect is
  // tried.
  s.port = 1;
  s.user = "u";
  s.pass = "p";
  s.use_tunnel = true;
  sftp_rpc::LocalSftpRpc p(s);
  // Neither tunnel host nor tunnel user is set, and the host is reported first. Once the host is
  // set, the user is the one reported, here through read_file.
  auto l = run_sync(p.list_dir("/"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().display(), "Tunnel host not configured");
  s.tunnel_host = "127.0.0.1";
  sftp_rpc::LocalSftpRpc q(s);
  auto r = run_sync(q.read_file("/x", nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Tunnel user not configured");
}

// Counts this process's open descriptors by listing /proc/self/fd. Callers compare counts taken
// before and after, so only the difference matters.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class SftpTunnel : public ::testing::Test {
 protected:
  // Both servers start once for the whole suite and only as root; otherwise target_ stays null,
  // which SetUp turns into a skip. Only the jump server allows TCP forwarding.
  static void SetUpTestSuite() {
    if (!sshd_test::is_root()) return;
    target_ = new sshd_test::SshdServer();
    jump_ = new sshd_test::SshdServer("AllowTcpForwarding yes");
  }
  // Deleting a null pointer does nothing, so this also runs when the servers were never started.
  static void TearDownTestSuite() {
    delete target_;
    delete jump_;
  }
  // Each test gets a fresh user folder holding f.txt with a known text. The file is written before
  // the folder goes to hand_over.
  void SetUp() override {
    if (!target_) VARNOLT_SKIP_MISSING_PEER(sshd_test::kNeedsRoot);
    dir_ = sshd_test::user_folder("tunnel");
    std::ofstream(dir_ / "f.txt") << "through the jump host";
    sshd_test::hand_over(dir_);
  }
  // dir_ stays empty when SetUp skipped, so nothing is removed then.
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Settings that reach the target only through the jump host. The target login uses the locked
  // key with its passphrase, and the jump login uses jump_auth. Both the jump key and the password
  // are filled in, so either auth choice works.
  virtualfs::RemoteSettings settings(const std::string& jump_auth = "key") const {
    auto& u = sshd_test::TestUser::get();
    virtualfs::RemoteSettings s;
    s.protocol = "SFTP";
    s.host = "127.0.0.1";
    s.port = target_->port();
    s.user = u.name;
    s.key_path = u.key_locked.string();
    s.passphrase = u.passphrase;
    s.use_tunnel = true;
    s.tunnel_host = "127.0.0.1";
    s.tunnel_port = jump_->port();
    s.tunnel_user = u.name;
    s.tunnel_auth_type = jump_auth;
    s.tunnel_key_path = u.key.string();
    s.tunnel_pass = u.password;
    return s;
  }
  // The port of the tunnel now in the provider's slot, or nullopt once it has been taken out. It
  // is read under the slot's mutex because the provider's own threads change the slot.
  std::optional<std::uint16_t> live_port(const sftp_rpc::LocalSftpRpc& p) {
    std::lock_guard lock(p.tunnel_slot()->mutex);
    if (!p.tunnel_slot()->tunnel) return std::nullopt;
    return p.tunnel_slot()->tunnel->local_port();
  }

  static inline sshd_test::SshdServer* target_ = nullptr;
  static inline sshd_test::SshdServer* jump_ = nullptr;
  fs::path dir_;
};

TEST_F(SftpTunnel, ForwardGoesThroughTheJumpHostAndIsRebuiltAfterItsConnectionEnds) {
  // Runs with each jump-host auth type in turn, each with a fresh provider.
  for (const std::string auth : {"key", "password"}) {
    auto p = std::make_shared<sftp_rpc::LocalSftpRpc>(settings(auth));
    auto l = run_sync(p->list_dir(dir_.string()));
    ASSERT_TRUE(l) << l.error().display();
    const auto first = live_port(*p);
    ASSERT_TRUE(first);
    auto again = run_sync(p->list_dir(dir_.string()));
    ASSERT_TRUE(again);
    // A second listing while the tunnel lives must not build another tunnel, so the port is
    // unchanged.
    EXPECT_EQ(live_port(*p), first) << "a live tunnel is reused";

    // A read has its own forwarded connection, kept for the next read: the tunnel stays.
    auto r = run_sync(p->read_file((dir_ / "f.txt").string(), nullptr));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "through the jump host");
    EXPECT_EQ(live_port(*p), first) << "the read's connection is kept";
    // A forwarded connection that ends takes the tunnel out of the slot.
    {
      // A raw forwarded connection from the provider's connector, dropped when this scope ends;
      // its end must take the tunnel out of the slot.
      auto ended = p->connector()();
      ASSERT_TRUE(ended) << ended.error();
    }
    // Polls up to 100 × 10 ms, one second in all, because the removal happens on another thread.
    for (int i = 0; i < 100 && live_port(*p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(live_port(*p));
    // The cached session still runs through the older tunnel; a new operation builds a new one as needed.
    auto after = run_sync(p->read_file((dir_ / "f.txt").string(), nullptr));
    ASSERT_TRUE(after) << after.error().display();
  }
  // "direct-tcpip" in the jump server's log shows that the forwards went through it.
  EXPECT_NE(jump_->log().find("direct-tcpip"), std::string::npos) << "the jump host forwarded the connections";
}

TEST_F(SftpTunnel, EachConnectionAfterAReadFindsATunnelListeningForIt) {
  // A read's connection ends its tunnel; a cached operation right after it, and that operation's
  // reconnect after a failure, each need a port that is still served.
  for (int round = 0; round < 4; ++round) {
    // Four rounds, each with a fresh provider, mixing failing and succeeding operations right
    // after a read. The exact SFTP error texts show each failure came from the server rather than
    // from a failed connect.
    auto p = std::make_shared<sftp_rpc::LocalSftpRpc>(settings());
    auto r = run_sync(p->read_file((dir_ / "missing").string(), nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "SFTP Stat: [SFTP(2)] no such file") << round;
    auto d = run_sync(p->delete_entries({(dir_ / "missing").string()}));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().display(), "[SFTP(2)] no such file") << round;
    auto ok = run_sync(p->read_file((dir_ / "f.txt").string(), nullptr));
    ASSERT_TRUE(ok) << ok.error().display();
    auto renamed = run_sync(p->rename_entry((dir_ / "nope").string(), (dir_ / "x").string()));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().display(), "[SFTP(2)] no such file") << round;
    auto l = run_sync(p->list_dir(dir_.string()));
    ASSERT_TRUE(l) << l.error().display();
  }
}

TEST_F(SftpTunnel, ReadsLeaveNoDescriptorsOrThreadsBehind) {
  // A first read sets up the tunnel and the session. The 300 ms pause lets them settle before the
  // baseline count.
  auto p = std::make_shared<sftp_rpc::LocalSftpRpc>(settings());
  ASSERT_TRUE(run_sync(p->read_file((dir_ / "f.txt").string(), nullptr)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before = open_descriptors();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(run_sync(p->read_file((dir_ / "f.txt").string(), nullptr)));
  int after = 0;
  for (int i = 0; i < 300; ++i) {
    after = open_descriptors();
    // Waits up to 300 × 50 ms for the thirty reads' descriptors to close; two above the baseline
    // is tolerated.
    if (after <= before + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(after, before + 2);
  // Dropping the last owner of the provider must end its tunnel threads; this is waited for up to
  // 750 × 20 ms, 15 seconds.
  p.reset();
  for (int i = 0; i < 750 && sftp_rpc::live_tunnel_threads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sftp_rpc::live_tunnel_threads(), 0) << "a dropped provider ends its tunnels";
}

// Whether a TCP connect to 127.0.0.1:`port` is accepted (and the socket, for a caller that keeps it).
int connect_loopback(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of any child process started later.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // On success the caller owns the returned descriptor and must close it. On refusal the
  // descriptor is closed here and -1 is returned.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

TEST_F(SftpTunnel, EachPortTakesTheOneConnectionItWasHandedOutFor) {
  auto p = std::make_shared<sftp_rpc::LocalSftpRpc>(settings());
  ASSERT_TRUE(run_sync(p->list_dir(dir_.string())));
  const auto first = live_port(*p);
  ASSERT_TRUE(first);
  // The port the first listing used has already served its one connection, so a new connect there
  // is refused.
  EXPECT_EQ(connect_loopback(*first), -1) << "the first port served the cached session and closed";

  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(p->tunnel_slot()->mutex);
    // Asks the live tunnel for a fresh port while holding the slot's mutex.
    port = p->tunnel_slot()->tunnel->hand_out_port();
  }
  ASSERT_TRUE(port);
  const int mine = connect_loopback(*port);
  ASSERT_GE(mine, 0);
  int stray = 0;
  // Further connects are tried for up to 100 × 10 ms. Each accepted one is closed at once, and the
  // loop stops at the first refusal, leaving stray at -1.
  for (int i = 0; i < 100 && stray >= 0; ++i) {
    stray = connect_loopback(*port);
    if (stray >= 0) ::close(stray);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stray, -1) << "a second connect to a handed-out port is refused";
  // The one connection goes through: the target's banner arrives.
  char banner[4] = {};
  // MSG_WAITALL blocks until all four bytes arrive. An SSH server's banner starts with "SSH-",
  // which shows the kept connection reaches the target.
  EXPECT_EQ(::recv(mine, banner, sizeof banner, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(banner, 4), "SSH-");
  ::close(mine);
}

TEST_F(SftpTunnel, ASessionsPortTakesOnlyTheSocketTheSessionOpened) {
  auto p = std::make_shared<sftp_rpc::LocalSftpRpc>(settings());
  ASSERT_TRUE(run_sync(p->list_dir(dir_.string())));
  std::optional<zandrel_functions::fs_sftp::Target> target;
  {
    std::lock_guard lock(p->tunnel_slot()->mutex);
    // hand_out_target takes the target's address and returns the place a session should connect to
    // instead.
    target = p->tunnel_slot()->tunnel->hand_out_target({"127.0.0.1", target_->port()});
  }
  ASSERT_TRUE(target);
  // Another local program gets there first: it is closed without a byte of the target, and the port
  // still waits for the session.
  const int stray = connect_loopback(target->port);
  ASSERT_GE(stray, 0);
  char byte = 0;
  // The stray connection must end without data: recv gives 0 on an orderly close or a negative
  // value on error.
  EXPECT_LE(::recv(stray, &byte, 1, 0), 0) << "the stray connection reached the target";
  ::close(stray);
  auto& u = sshd_test::TestUser::get();
  // A session then logs in to the target with the test user's password through that same port,
  // showing the port still waited for it.
  auto session = zandrel_functions::fs_sftp::connect_sftp(*target, {u.name, u.password, {}, {}});
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(session->list_dir(dir_.string()));
}

TEST_F(SftpTunnel, LeavingThePanelEndsEachTunnelWithItsLastConnection) {
  // Tunnel threads left over from earlier tests are waited out first (up to 5 seconds), so the
  // counts below belong to this test alone.
  for (int i = 0; i < 300 && sftp_rpc::live_tunnel_threads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int before = open_descriptors();
  auto p = std::make_shared<sftp_rpc::LocalSftpRpc>(settings());
  ASSERT_TRUE(run_sync(p->list_dir(dir_.string())));
  // The terminal's ssh holds a connection of its own through the live tunnel.
  const auto command = p->get_ssh_connection_command("/");
  ASSERT_TRUE(command);
  ASSERT_NE(std::find(command->begin(), command->end(), "127.0.0.1"), command->end()) << "through the tunnel";
  const auto port_arg = std::find(command->begin(), command->end(), "-p");
  ASSERT_NE(port_arg, command->end());
  // The port that follows -p in the terminal command; connecting there stands in for the
  // terminal's ssh.
  const int terminal = connect_loopback(static_cast<std::uint16_t>(std::stoi(*(port_arg + 1))));
  ASSERT_GE(terminal, 0);
  // A read's session waits for the next read on that tunnel. A connection that ends retires the tunnel,
  // which still serves the cached session, the read's and the terminal; a connection made after it builds
  // a second one.
  ASSERT_TRUE(run_sync(p->read_file((dir_ / "f.txt").string(), nullptr)));
  {
    // Ending this connection retires the tunnel, while the read's cached session and the terminal
    // connection keep it running.
    auto ended = p->connector()();
    ASSERT_TRUE(ended) << ended.error();
  }
  for (int i = 0; i < 250 && live_port(*p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(live_port(*p)) << "the connection that ended took its tunnel out of the slot";
  // A connection made after the retirement builds a second tunnel, so two tunnel threads run: the
  // retired one and the new one.
  auto held = p->connector()();
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(sftp_rpc::live_tunnel_threads(), 2);

  // After left_panel the slot holds no tunnel, and the cached session goes away, but live
  // connections keep working and both tunnel threads stay.
  p->left_panel();
  EXPECT_FALSE(live_port(*p)) << "no new caller";
  // The cached session goes; the terminal's and the held connection still work.
  for (int i = 0; i < 250; ++i) {
    {
      // The cached session is dropped asynchronously, so it is polled for up to 250 × 20 ms.
      std::lock_guard lock(p->session_slot()->mutex);
      if (!p->session_slot()->session) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard lock(p->session_slot()->mutex);
    EXPECT_FALSE(p->session_slot()->session);
  }
  EXPECT_TRUE(held->is_alive());
  char banner[4] = {};
  EXPECT_EQ(::recv(terminal, banner, sizeof banner, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(banner, 4), "SSH-");
  EXPECT_EQ(sftp_rpc::live_tunnel_threads(), 2);
  // Assigning an error to held drops the held connection. With the terminal closed next, both
  // tunnels lose their last connection.
  held = common::err(std::string("dropped"));
  ::close(terminal);
  for (int i = 0; i < 250 && sftp_rpc::live_tunnel_threads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sftp_rpc::live_tunnel_threads(), 0) << "each tunnel ended with its last connection";
  int after = 0;
  // Descriptors must fall back to the count taken before the provider was made, even though p
  // itself still exists.
  for (int i = 0; i < 250; ++i) {
    after = open_descriptors();
    if (after <= before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(after, before) << "the provider still lives; its tunnels and cached session are gone";

  // Back in the panel, the provider builds anew.
  auto again = run_sync(p->list_dir(dir_.string()));
  ASSERT_TRUE(again) << again.error().display();
}

TEST_F(SftpTunnel, KeysOfAnotherTypeAreRefusedForTheJumpHostAndTheServerBehindIt) {
  // Fresh servers whose hosts have an ECDSA key recorded; each offers ed25519 only.
  sshd_test::SshdServer target;
  sshd_test::SshdServer jump("AllowTcpForwarding yes");
  const auto recorded = sshd_test::make_host_key("ecdsa");
  const auto record = [&](std::uint16_t port) {
    std::ofstream(zandrel_functions::fs_sftp::known_hosts_path(), std::ios::app)
        << "[127.0.0.1]:" << port << " " << sshd_test::read_text(recorded.string() + ".pub");
  };
  auto s = settings();
  s.port = target.port();
  s.tunnel_port = jump.port();
  record(jump.port());
  // The jump host is checked first; its mismatch is reported under the "Tunnel SSH Host Key"
  // prefix.
  auto l = run_sync(sftp_rpc::LocalSftpRpc(s).list_dir("/"));
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().display().starts_with("Tunnel SSH Host Key: the ssh-ed25519 host key of [127.0.0.1]:" +
                                              std::to_string(jump.port()) + " does not match"))
      << l.error().display();

  // Switching back to the shared jump server lets the jump check pass, so the mismatch of the
  // target behind it is the one reported, without the Tunnel prefix.
  s.tunnel_port = jump_->port();
  record(target.port());
  l = run_sync(sftp_rpc::LocalSftpRpc(s).list_dir("/"));
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().display().starts_with(
      "SSH Host Key: the ssh-ed25519 host key of [127.0.0.1]:" + std::to_string(target.port()) + " does not match"))
      << l.error().display();
}

TEST_F(SftpTunnel, AClosedPortBehindTheJumpHostIsRefusedAsIfReachedDirectly) {
  auto s = settings();
  // Nothing listens behind the jump host: the port stays bound, never listening, so no other test's server
  // takes it meanwhile as it could a port that was free a moment ago.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  // Closer releases the socket on every exit, including a failed ASSERT that returns early.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{held};
  s.port = ntohs(a.sin_port);
  auto p = std::make_shared<sftp_rpc::LocalSftpRpc>(s);
  for (int i = 0; i < 2; ++i) {  // each connection is told its own failure
    auto l = run_sync(p->list_dir("/"));
    ASSERT_FALSE(l);
    // A forward that the jump host cannot open must be reported as a plain refused connect, the
    // same text a direct connect would give.
    EXPECT_EQ(l.error().display(), "TCP Connect: Connection refused (os error 111)");
  }
  // A failed forward leaves no tunnel in the slot.
  EXPECT_FALSE(live_port(*p));
}

TEST_F(SftpTunnel, JumpHostFailuresGiveTheirTexts) {
  struct Case {
    std::function<void(virtualfs::RemoteSettings&)> change;
    std::string prefix;
  };
  // Each case changes one jump setting from the working ones and expects its error text as a
  // prefix. A wrong password ends in the session's error code, and a free port with nothing
  // listening gives a refused connect.
  const Case cases[] = {
      {[](auto& s) { s.tunnel_auth_type.reset(); }, "Tunnel SSH auth type not specified"},
      {[](auto& s) { s.tunnel_key_path.reset(); }, "Tunnel SSH private key path not configured"},
      {[](auto& s) {
         s.tunnel_auth_type = "password";
         s.tunnel_pass.reset();
       },
       "Tunnel SSH password not configured"},
      {[](auto& s) {
         s.tunnel_auth_type = "password";
         s.tunnel_pass = "wrong";
       },
       "Tunnel SSH password auth failed: [Session(-18)]"},
      {[](auto& s) { s.tunnel_port = sshd_test::free_port(); }, "Tunnel TCP connect error: Connection refused"},
  };
  for (const auto& c : cases) {
    auto s = settings();
    c.change(s);
    sftp_rpc::LocalSftpRpc p(s);
    auto l = run_sync(p.list_dir("/"));
    ASSERT_FALSE(l) << c.prefix;
    EXPECT_TRUE(l.error().display().starts_with(c.prefix)) << l.error().display();
  }
}

}  // namespace
