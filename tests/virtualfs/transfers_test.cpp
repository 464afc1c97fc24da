// Downloads into the Downloads folder and uploads of local files, through each remote provider against
// a real server on loopback: FTP (pyftpdlib), SFTP (sshd, as root) and WebDAV (apache2 and rclone).
// The outcome shows only on standard error and in the files, so that is what the tests read.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include "support/peers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/runtime.hpp"
#include "support/ftp_server.hpp"
#include "support/sshd_server.hpp"
#include "support/webdav_server.hpp"
#include "transfer-tasks/tasks.hpp"
#include "virtualfs/ftp/ftp_rpc.hpp"
#include "virtualfs/sftp/sftp_rpc.hpp"
#include "virtualfs/webdav/webdav_rpc.hpp"

namespace {

namespace fs = std::filesystem;
using fm_core::rpc::FileSystemHandle;

// The tasks live outside the providers' library; this program installs them as one that transfers would.
const bool kTasksInstalled = (transfer_tasks::install(), true);

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Bytes that show a reordered, doubled or dropped block: every 4-byte group differs.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 2654435761u >> 13) & 0xff);
  return out;
}

// Standard error goes to a file while the object lives.
class StderrFile {
 public:
  explicit StderrFile(fs::path p) : path_(std::move(p)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const { return read(path_); }

 private:
  fs::path path_;
  int saved_ = -1;
};

// Runs the main loop, where the transfer tasks live, until `done` holds or the time is up.
void run_main_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  auto loop = [](std::function<bool()> done, std::chrono::milliseconds limit) -> common::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done() || std::chrono::steady_clock::now() > until) break;
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  auto task = loop(done, limit);
  common::runtime::run_on_main(std::move(task));
}

// One remote folder on one server, seen both on disk and through a provider.
struct Remote {
  FileSystemHandle fs;
  std::function<FileSystemHandle()> with_wrong_password;
  fs::path disk;     // the folder on the server's disk
  std::string path;  // the same folder as the provider names it
  std::function<void()> hand_over = [] {};
  std::function<void()> cleanup = [] {};
};

struct Kind {
  std::string name;
  std::function<Remote()> make;
  std::function<std::string()> skip = [] { return std::string(); };
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

Remote ftp_remote() {
  auto server = std::make_shared<ftp_test::PyFtpServer>();
  Remote r;
  auto make = [server](std::string pass) -> FileSystemHandle {
    return std::make_shared<virtualfs::ftp_rpc::LocalFtpRpc>("t", "127.0.0.1", server->port(), server->user(), pass);
  };
  r.fs = make(server->password());
  r.with_wrong_password = [make] { return make("wrong"); };
  r.disk = server->root();
  r.path = "/";
  r.cleanup = [server]() mutable { server.reset(); };
  return r;
}

sshd_test::SshdServer& sshd() {
  static sshd_test::SshdServer server;
  return server;
}

Remote sftp_remote() {
  auto& u = sshd_test::TestUser::get();
  const auto dir = sshd_test::user_folder("transfers");
  auto make = [](std::string pass) -> FileSystemHandle {
    virtualfs::RemoteSettings s;
    s.name = "t";
    s.protocol = "SFTP";
    s.host = "127.0.0.1";
    s.port = sshd().port();
    s.user = sshd_test::TestUser::get().name;
    s.pass = pass;
    return std::make_shared<virtualfs::sftp_rpc::LocalSftpRpc>(s);
  };
  Remote r;
  r.fs = make(u.password);
  r.with_wrong_password = [make] { return make("wrong"); };
  r.disk = dir;
  r.path = dir.string();
  r.hand_over = [dir] { sshd_test::hand_over(dir); };
  r.cleanup = [dir] { fs::remove_all(dir); };
  return r;
}

Remote webdav_remote(test_support::WebDavServer::Kind kind) {
  std::string why;
  auto* server = test_support::shared_webdav_server(kind, &why);
  if (!server) throw std::runtime_error(why);
  static int counter = 0;
  const std::string folder = "transfers_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  const auto dir = server->data() / folder;
  fs::create_directories(dir);
  auto make = [server](std::string pass) -> FileSystemHandle {
    return std::make_shared<virtualfs::webdav_rpc::LocalWebDavRpc>("t", server->base_url(), server->user, pass,
                                                                   std::nullopt);
  };
  Remote r;
  r.fs = make(server->pass);
  r.with_wrong_password = [make] { return make("wrong"); };
  r.disk = dir;
  r.path = "/" + folder;
  r.hand_over = [dir] { test_support::open_up(dir); };
  r.cleanup = [dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  return r;
}

std::string webdav_skip(test_support::WebDavServer::Kind kind) {
  std::string why;
  return test_support::shared_webdav_server(kind, &why) ? std::string() : why;
}

class Transfers : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (auto why = GetParam().skip(); !why.empty()) VARNOLT_SKIP_MISSING_PEER(why);
    home_ = fs::temp_directory_path() / ("varnolt-transfers-" + std::to_string(::getpid()) + "-" + GetParam().name);
    fs::remove_all(home_);
    downloads_ = home_ / "My Downloads";
    fs::create_directories(downloads_);
    fs::create_directories(home_ / "config");
    write(home_ / "config" / "user-dirs.dirs",
          "# written by the test\nXDG_DOWNLOAD_DIR=\"" + downloads_.string() + "\"\n");
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    // The test opener writes its arguments, one a line, and only then names the file.
    const auto opener = home_ / "opener";
    write(opener, "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                      (home_ / "opened.part").string() + "'\nmv '" + (home_ / "opened.part").string() + "' '" +
                      (home_ / "opened").string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    ::setenv("VARNOLT_OPENER", opener.c_str(), 1);
    remote_ = GetParam().make();
  }
  void TearDown() override {
    remote_.cleanup();
    ::unsetenv("VARNOLT_OPENER");
    ::unsetenv("XDG_CONFIG_HOME");
    if (!home_.empty()) fs::remove_all(home_);
  }

  std::string remote(const std::string& name) const {
    return remote_.path.ends_with('/') ? remote_.path + name : remote_.path + "/" + name;
  }
  // What the task printed, once it printed a whole line.
  std::string notice(const StderrFile& err) {
    run_main_until([&] { return err.text().find('\n') != std::string::npos; });
    return err.text();
  }
  std::vector<std::string> downloads_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path home_;
  fs::path downloads_;
  Remote remote_;
};

TEST_P(Transfers, DownloadLandsWholeInTheDownloadsFolderAndOpens) {
  fs::create_directories(remote_.disk / "sub");
  const auto body = pattern(300000);  // many chunks
  write(remote_.disk / "sub" / "report.bin", body);
  remote_.hand_over();
  write(downloads_ / "report.bin", "an older copy");

  StderrFile err(home_ / "stderr");
  remote_.fs->request_file_download(remote("sub/report.bin"));
  const auto target = (downloads_ / "report.bin").string();
  EXPECT_EQ(notice(err), "[info] Download Complete: Successfully downloaded file to " + target + "\n");
  EXPECT_TRUE(read(downloads_ / "report.bin") == body) << "the file arrived whole and replaced the older copy";
  EXPECT_EQ(downloads_folder(), std::vector<std::string>{"report.bin"});
  run_main_until([&] { return fs::exists(home_ / "opened"); });
  EXPECT_EQ(read(home_ / "opened"), target + "\n") << "the opener gets the path as its one argument";
}

TEST_P(Transfers, FailedDownloadKeepsTheFileThereAndOpensNothing) {
  write(downloads_ / "missing.txt", "keep me");
  StderrFile err(home_ / "stderr");
  remote_.fs->request_file_download(remote("missing.txt"));
  const auto line = notice(err);
  EXPECT_TRUE(line.starts_with("[error] Download Error: ")) << line;
  EXPECT_GT(line.size(), std::string("[error] Download Error: \n").size()) << line;
  EXPECT_EQ(read(downloads_ / "missing.txt"), "keep me");
  // The writer may end a moment after the notice: give it the time to remove its part file.
  run_main_until([&] { return downloads_folder().size() == 1; });
  EXPECT_EQ(downloads_folder(), std::vector<std::string>{"missing.txt"});
  EXPECT_FALSE(fs::exists(home_ / "opened"));
}

TEST_P(Transfers, UploadLandsByteIdentical) {
  const auto body = pattern(200000);
  write(home_ / "source.bin", body);
  fs::create_directories(remote_.disk / "in");
  remote_.hand_over();
  StderrFile err(home_ / "stderr");
  remote_.fs->trigger_file_upload(remote("in"), "copy.bin", (home_ / "source.bin").string());
  run_main_until([&] { return read(remote_.disk / "in" / "copy.bin") == body || !err.text().empty(); });
  EXPECT_TRUE(read(remote_.disk / "in" / "copy.bin") == body);
  // An upload that worked prints nothing (a late notice would show within this time).
  run_main_until([&] { return !err.text().empty(); }, std::chrono::milliseconds(500));
  EXPECT_EQ(err.text(), "");
}

struct UploadFailure {
  std::string name;
  bool wrong_password;
  std::string source;               // relative to the test's home folder
  std::optional<std::string> body;  // the notice body, when it is the same for every server
};

TEST_P(Transfers, FailedUploadsReportAndLeaveNoPartialFile) {
  write(home_ / "source.txt", "new content");
  fs::create_directories(home_ / "a folder");
  const UploadFailure cases[] = {
      {"refused login", true, "source.txt", std::nullopt},
      {"missing source", false, "no-such-file.txt", "No such file or directory (os error 2)"},
      {"source unreadable midway", false, "a folder", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(remote_.disk / "kept.txt", "old content");
    remote_.hand_over();
    auto fs = c.wrong_password ? remote_.with_wrong_password() : remote_.fs;
    StderrFile err(home_ / "stderr");
    fs->trigger_file_upload(remote_.path, c.name == "source unreadable midway" ? "fresh.txt" : "kept.txt",
                            (home_ / c.source).string());
    const auto line = notice(err);
    EXPECT_TRUE(line.starts_with("[error] Upload Error: ")) << line;
    if (c.body) {
      EXPECT_EQ(line, "[error] Upload Error: " + *c.body + "\n");
    }
    EXPECT_EQ(read(remote_.disk / "kept.txt"), "old content");
    EXPECT_FALSE(fs::exists(remote_.disk / "fresh.txt")) << "no partial file stays on the server";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Transfers,
    ::testing::Values(Kind{"Ftp", ftp_remote},
                      Kind{"Sftp", sftp_remote,
                           [] { return sshd_test::is_root() ? std::string() : std::string(sshd_test::kNeedsRoot); }},
                      Kind{"WebDavApache", [] { return webdav_remote(test_support::WebDavServer::Kind::Apache); },
                           [] { return webdav_skip(test_support::WebDavServer::Kind::Apache); }},
                      Kind{"WebDavRclone", [] { return webdav_remote(test_support::WebDavServer::Kind::Rclone); },
                           [] { return webdav_skip(test_support::WebDavServer::Kind::Rclone); }}),
    [](const auto& info) { return info.param.name; });

// A Downloads folder of its own, as the user's settings name it, for a test that makes its own server.
class FtpTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("varnolt-transfers-ftp-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "config");
    fs::create_directories(home_ / "dl");
    write(home_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (home_ / "dl").string() + "\"\n");
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home_);
  }
  fs::path home_;
};

// A server that cuts the file short: the download fails and the earlier copy stays.
TEST_F(FtpTransfers, CutDownloadNeverReplacesTheEarlierFile) {
  ftp_test::PyFtpServer server(ftp_test::PyFtpOptions{.cut_retr = true});
  write(server.root() / "big.bin", pattern(100000));
  write(home_ / "dl" / "big.bin", "earlier copy");
  virtualfs::ftp_rpc::LocalFtpRpc p("t", "127.0.0.1", server.port(), server.user(), server.password());
  {
    StderrFile err(home_ / "stderr");
    p.request_file_download("/big.bin");
    run_main_until([&] { return err.text().find('\n') != std::string::npos; });
    EXPECT_TRUE(err.text().starts_with("[error] Download Error: ")) << err.text();
  }
  EXPECT_EQ(read(home_ / "dl" / "big.bin"), "earlier copy");
}

// The file is rewritten on the server after the download looked at it and before its bytes come: it
// fails as every other read of a changed file does, and the earlier copy stays.
TEST_F(FtpTransfers, AFileChangedWhileItIsDownloadedFailsAndKeepsTheEarlierCopy) {
  const auto gate = home_ / "gate";
  fs::create_directories(gate);
  ftp_test::PyFtpServer server(ftp_test::PyFtpOptions{.hold_retr = "big.bin", .gate = gate.string()});
  write(server.root() / "big.bin", pattern(100000));
  write(home_ / "dl" / "big.bin", "earlier copy");
  virtualfs::ftp_rpc::LocalFtpRpc p("t", "127.0.0.1", server.port(), server.user(), server.password());
  {
    StderrFile err(home_ / "stderr");
    p.request_file_download("/big.bin");
    run_main_until([&] { return fs::exists(gate / "held"); });
    write(server.root() / "big.bin", pattern(150000));
    write(gate / "go", "");
    run_main_until([&] { return err.text().find('\n') != std::string::npos; });
    EXPECT_EQ(err.text(), "[error] Download Error: the file changed on the server while it was read\n");
  }
  EXPECT_TRUE(read(home_ / "dl" / "big.bin") == "earlier copy");
  // The writer may end a moment after the notice, removing its part file.
  const auto entries = [&] { return std::distance(fs::directory_iterator(home_ / "dl"), fs::directory_iterator()); };
  run_main_until([&] { return entries() == 1; });
  EXPECT_EQ(entries(), 1);
}

}  // namespace
