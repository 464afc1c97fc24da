/*
 * Tests LocalFtpRpc: date texts parsed against a given now, listings turned into entries across
 * clock changes, path joins, connection ids, display names and icons, and the registry's protocol
 * lookup. Live exchanges with a local FTP server from the test support code cover listing order,
 * error texts, write progress and cut transfers. The last test aims sixteen calls at a socket that
 * accepts and never replies. It checks that the blocking pool bound caps the threads they hold,
 * and that after stop_pending each call ends cancelled and the pool is free again.
 */
#include "virtualfs/ftp/ftp_rpc.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "platform/time.hpp"
#include "support/ftp_server.hpp"
#include "virtualfs/remote_registry.hpp"

namespace virtualfs::ftp_rpc {
namespace {

using common::runtime::run_sync;
namespace fs = std::filesystem;

// The default password is one the server accepts; the failure test passes another.
std::shared_ptr<LocalFtpRpc> provider_for(const ftp_test::PyFtpServer& s, std::string pass = "secret") {
  return std::make_shared<LocalFtpRpc>("conn", "127.0.0.1", s.port(), s.user(), std::move(pass));
}

void put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

TEST(FtpProvider, DateTexts) {
  // Builds a local instant with zero seconds.
  const auto at = [](int y, int mo, int d, int h, int mi) {
    return platform::local_to_unix_exact({y, mo, d, h, mi, 0});
  };
  // A fixed now makes the year chosen for yearless dates independent of when the test runs.
  const auto now = at(2027, 1, 10, 12, 0);
  // "Jan 11 11:00" is 23 hours past now and stays in now's year, while "Jan 11 12:01" is a day and
  // a minute ahead and moves to the year before; 0 means no date was recognised.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"2024-02-03 04:05:06", platform::local_to_unix_exact({2024, 2, 3, 4, 5, 6})},
      {"2024-02-03 04:05", at(2024, 2, 3, 4, 5)},
      {"Jan 5 12:34", at(2027, 1, 5, 12, 34)},
      // A date without a year is never more than a day ahead: it belongs to the year before.
      {"Nov 20 08:30", at(2026, 11, 20, 8, 30)},
      {"Jan 11 11:00", at(2027, 1, 11, 11, 0)},
      {"Jan 11 12:01", at(2026, 1, 11, 12, 1)},
      {"Mar 10 2023", at(2023, 3, 10, 0, 0)},
      {"01-05-23 12:34PM", 0},
      {"", 0},
      {"Feb 30 2023", 0},
      // A leap day: in the year before when that one has it, else no date.
      {"Feb 29 12:00", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_date_str(text, now), want) << text;
  // From a now in the year after a leap year, the yearless leap day resolves to that leap year.
  EXPECT_EQ(parse_date_str("Feb 29 12:00", at(2025, 3, 1, 0, 0)), at(2024, 2, 29, 12, 0));
  // Called without now, a date that carries its year still parses.
  EXPECT_EQ(parse_date_str("2024-02-03 04:05"), at(2024, 2, 3, 4, 5));
}

// A listing's local times that clocks repeat or skip still name an instant: the earlier one of a repeated
// hour, the offset before a skipped one; never 1970.
TEST(FtpProvider, ListingDatesAcrossClockChanges) {
  ::setenv("TZ", "Europe/Berlin", 1);
  // reset_time_zone makes the platform layer pick up the changed TZ; the two TZ settings enclose
  // only the listing_entries call.
  platform::reset_time_zone();
  const std::int64_t now = 1700000000;  // 2023-11-14
  ftp::FtpListing listed;
  listed.folders.push_back({"repeated", "Oct 29 02:30"});
  listed.files.push_back({"skipped", 1, "2023-03-26 02:30"});
  listed.files.push_back({"plain", 2, "Oct 29 03:30"});
  // A text that matches no date pattern gives 0.
  listed.files.push_back({"none", 3, "yesterday"});
  const auto entries = listing_entries(std::move(listed), now);
  ::setenv("TZ", "UTC", 1);
  platform::reset_time_zone();
  // The folder leads the entries and the files keep their listed order.
  const std::vector<rpc::RemoteFileEntry> want = {
      {"repeated", true, 0, 1698539400, std::nullopt},
      {"skipped", false, 1, 1679794200, std::nullopt},
      {"plain", false, 2, 1698546600, std::nullopt},
      {"none", false, 3, 0, std::nullopt},
  };
  EXPECT_EQ(entries, want);
}

TEST(FtpProvider, NamesPathsAndIcons) {
  // An empty parent gives the bare name, a trailing slash on the parent is not doubled, and a name
  // starting with a slash replaces the parent.
  const std::vector<std::tuple<std::string, std::string, std::string>> joins = {
      {"/pub", "new", "/pub/new"}, {"/", "new", "/new"},     {"", "new", "new"},
      {"/pub/", "x", "/pub/x"},    {"/pub", "/abs", "/abs"},
  };
  for (const auto& [parent, name, want] : joins) EXPECT_EQ(join_child(parent, name), want);
  LocalFtpRpc named("Work", "ftp.example", 2121, "a b", "pw");
  LocalFtpRpc unnamed("", "host.example", 21, "u", "");
  // The id carries user, host and port but not the password, as the last check confirms.
  EXPECT_EQ(named.connection_id(), "ftp://a b@ftp.example:2121");
  EXPECT_EQ(named.display_name(), "Work");
  // An empty name falls back to the host.
  EXPECT_EQ(unnamed.display_name(), "host.example");
  // Each of the three spellings of the root gets the connection's icon; any other path gets the
  // folder icon.
  for (const char* root : {"", "/", "\\"}) EXPECT_EQ(named.get_icon(root), "/com/zandrel/gtk/ftp.svg");
  EXPECT_EQ(named.get_icon("/pub"), "/com/zandrel/gtk/folder.svg");
  EXPECT_EQ(named.connection_id()->find("pw"), std::string::npos);
}

TEST(FtpProvider, RegistryMakesItForAnyLetterCase) {
  RemoteSettings s;
  s.protocol = "FTP";
  s.host = "h";
  s.port = 21;
  auto made = make_provider(s);
  ASSERT_TRUE(made);
  EXPECT_NE(dynamic_cast<LocalFtpRpc*>(made->get()), nullptr);
  s.protocol = "FTPS";
  // Upper-case "FTP" is accepted, while "FTPS" is no known protocol at all.
  EXPECT_EQ(make_provider(s).error().display(), "unknown protocol: FTPS");
}

TEST(FtpProvider, ListingPutsFoldersFirstInServerOrder) {
  // The dos option makes this server send DOS-style listing lines.
  ftp_test::PyFtpServer server(ftp_test::PyFtpOptions{.dos = true});
  put(server.root() / "z.txt", "zz");
  fs::create_directories(server.root() / "b");
  put(server.root() / "y.txt", "y");
  fs::create_directories(server.root() / "a");
  auto p = provider_for(server);
  auto listed = run_sync(p->list_dir("/"));
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name + (e.is_dir ? "/" : ""));
  // The DOS lines come sorted by name from this server; folders still lead.
  EXPECT_EQ(names, (std::vector<std::string>{"a/", "b/", "y.txt", "z.txt"}));
  // Index 3 is z.txt, written with two bytes.
  EXPECT_EQ((*listed)[3].size, 2u);
  EXPECT_EQ((*listed)[3].modified, 0);  // the DOS date form matches no pattern
}

TEST(FtpProvider, FailuresAreRemoteErrorsWithTheClientText) {
  ftp_test::PyFtpServer server;
  auto wrong = provider_for(server, "nope");
  auto listed = run_sync(wrong->list_dir("/"));
  ASSERT_FALSE(listed);
  // The client's response text comes through verbatim as a remote error, both for listing and for
  // reading.
  EXPECT_EQ(listed.error(), common::AppError::remote("Invalid response: [530] 530 Authentication failed."));
  auto read = run_sync(wrong->read_file("/x", nullptr));
  EXPECT_EQ(read.error(), common::AppError::remote("Invalid response: [530] 530 Authentication failed."));

  // Nothing listens on this port, so the write fails at connect time.
  LocalFtpRpc down("", "127.0.0.1", ftp_test::free_port(), "u", "p");
  auto written = run_sync(down.write_file("/x", "data", std::nullopt, nullptr));
  EXPECT_EQ(written.error(), common::AppError::remote("Connection error: Connection refused (os error 111)"));
}

TEST(FtpProvider, WriteReportsProgressAndEmptyWritesReportNothing) {
  ftp_test::PyFtpServer server;
  auto p = provider_for(server);
  std::vector<std::uint64_t> totals;
  // An empty write reports no progress yet still creates the file.
  auto empty = run_sync(p->write_file("/empty", "", std::nullopt, [&](std::uint64_t t) { totals.push_back(t); }));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(totals.empty());
  EXPECT_TRUE(fs::exists(server.root() / "empty"));

  // All newlines: a transfer that translated line endings would change the size and content
  // checked below.
  const std::string big(3 * 1024 * 1024, '\n');
  auto ok = run_sync(p->write_file("/big", big, std::nullopt, [&](std::uint64_t t) { totals.push_back(t); }));
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_FALSE(totals.empty());  // the first read reports at once
  // The reported totals strictly increase.
  for (std::size_t i = 1; i < totals.size(); ++i) EXPECT_GT(totals[i], totals[i - 1]);
  EXPECT_EQ(fs::file_size(server.root() / "big"), big.size());
  auto back = run_sync(p->read_file("/big", nullptr));
  ASSERT_TRUE(back);
  // EXPECT_TRUE on == keeps gtest from printing three megabytes if the contents differ.
  EXPECT_TRUE(*back == big);
}

TEST(FtpProvider, CutTransferFailsTheRead) {
  // With cut_retr the server breaks off the download, which must surface as a remote 426 error.
  ftp_test::PyFtpServer server(ftp_test::PyFtpOptions{.cut_retr = true});
  put(server.root() / "half.bin", std::string(200000, 'x'));
  auto p = provider_for(server);
  auto read = run_sync(p->read_file("/half.bin", nullptr));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), common::AppError::Kind::Remote);
  EXPECT_TRUE(read.error().text().starts_with("Invalid response: [426]")) << read.error().text();
}

// Takes connections into its backlog and never says a word: every exchange with it hangs.
class SilentListener {
 public:
  // The address's port is left 0, so bind takes a free loopback port and getsockname reads it
  // back. The socket is never accepted from, so clients connect through the backlog and then wait.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent listener");
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Each entry under /proc/self/task is one thread of this process.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(FtpProvider, HungServerHoldsAtMostThePoolBoundAndLeavingItFreesTheThreads) {
  constexpr std::size_t kBound = 4;
  constexpr int kCalls = 16;
  auto& pool = common::runtime::BlockingPool::instance();
  // Restores the default limit even when an ASSERT ends the test early.
  struct RestoreBound {
    ~RestoreBound() {
      common::runtime::BlockingPool::instance().set_thread_limit(common::runtime::BlockingPool::kDefaultThreadLimit);
    }
  } restore;
  pool.set_thread_limit(kBound);
  SilentListener silent;
  const auto threads_before = process_threads();

  boost::asio::io_context ctx;
  auto provider = std::make_shared<LocalFtpRpc>("hung", "127.0.0.1", silent.port(), "u", "p");
  std::vector<std::optional<rpc::Result<std::uint64_t>>> outcomes(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // The shared_ptr is taken by value so each coroutine frame holds the provider; out refers into
    // outcomes, which outlives every run of ctx.
    auto call = [](std::shared_ptr<LocalFtpRpc> p, std::optional<rpc::Result<std::uint64_t>>& out) -> rpc::Task<void> {
      auto size = co_await p->file_size("/f");
      out = std::move(size);
    };
    boost::asio::co_spawn(ctx, call(provider, outcomes[i]), boost::asio::detached);
  }
  // After 1.5 seconds every call must still be pending and the process may hold at most kBound
  // threads more than before.
  ctx.run_for(std::chrono::milliseconds(1500));
  EXPECT_LE(process_threads(), threads_before + kBound);
  for (const auto& o : outcomes) EXPECT_FALSE(o.has_value()) << "a call to a silent server ended early";

  // The panel leaves while the calls still hold the provider: running exchanges give up and queued ones
  // never start.
  provider->stop_pending();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto all_done = [&] {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); });
  };
  while (!all_done() && std::chrono::steady_clock::now() < deadline) ctx.run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(all_done());
  for (const auto& o : outcomes) {
    ASSERT_FALSE(*o);
    EXPECT_EQ(o->error().kind(), common::AppError::Kind::Remote);
    EXPECT_TRUE(o->error().text().ends_with(" was cancelled")) << o->error().text();
  }
  // The bound's threads are free again: a new step runs at once rather than queueing behind the hung ones.
  auto quick = [] { return 7; };
  // Would queue behind the hung calls if stop_pending had not released the pool's threads.
  auto r = run_sync(common::run_blocking(std::move(quick), common::blocking_failure::remote));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  // A provider of the same server fails on it only by its own time limit.
  auto limited =
      std::make_shared<LocalFtpRpc>("hung", "127.0.0.1", silent.port(), "u", "p",
                                    ftp::TimeLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
  auto again = run_sync(limited->file_size("/f"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Connection error: Connection timed out (os error 110)");
}

}  // namespace
}  // namespace virtualfs::ftp_rpc
