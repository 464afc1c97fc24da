#include "virtualfs/ftp/ftp_rpc.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "common/runtime.hpp"
#include "platform/time.hpp"
#include "support/ftp_server.hpp"
#include "virtualfs/remote_registry.hpp"

namespace virtualfs::ftp_rpc {
namespace {

using common::runtime::run_sync;
namespace fs = std::filesystem;

std::shared_ptr<LocalFtpRpc> provider_for(const ftp_test::PyFtpServer& s, std::string pass = "secret") {
  return std::make_shared<LocalFtpRpc>("conn", "127.0.0.1", s.port(), s.user(), std::move(pass));
}

void put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

TEST(FtpProvider, DateTexts) {
  const int year = platform::unix_to_local(std::time(nullptr)).year;
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"2024-02-03 04:05:06", platform::local_to_unix_exact({2024, 2, 3, 4, 5, 6})},
      {"2024-02-03 04:05", platform::local_to_unix_exact({2024, 2, 3, 4, 5, 0})},
      {"Jan 5 12:34", platform::local_to_unix_exact({year, 1, 5, 12, 34, 0})},
      {"Mar 10 2023", platform::local_to_unix_exact({2023, 3, 10, 0, 0, 0})},
      {"01-05-23 12:34PM", 0},
      {"", 0},
      {"Feb 30 2023", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_date_str(text), want) << text;
  // A leap day in a year that has none gives 0; in a leap year it is a day like any other.
  if ((year % 4 != 0) || (year % 100 == 0 && year % 400 != 0)) {
    EXPECT_EQ(parse_date_str("Feb 29 12:00"), 0);
  }
}

TEST(FtpProvider, NamesPathsAndIcons) {
  const std::vector<std::tuple<std::string, std::string, std::string>> joins = {
      {"/pub", "new", "/pub/new"}, {"/", "new", "/new"}, {"", "new", "new"}, {"/pub/", "x", "/pub/x"}, {"/pub", "/abs", "/abs"},
  };
  for (const auto& [parent, name, want] : joins) EXPECT_EQ(join_child(parent, name), want);
  LocalFtpRpc named("Work", "ftp.example", 2121, "a b", "pw");
  LocalFtpRpc unnamed("", "host.example", 21, "u", "");
  EXPECT_EQ(named.connection_id(), "ftp://a b@ftp.example:2121");
  EXPECT_EQ(named.display_name(), "Work");
  EXPECT_EQ(unnamed.display_name(), "host.example");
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
  EXPECT_EQ(make_provider(s).error().display(), "unknown protocol: FTPS");
}

TEST(FtpProvider, ListingPutsFoldersFirstInServerOrder) {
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
  EXPECT_EQ((*listed)[3].size, 2u);
  EXPECT_EQ((*listed)[3].modified, 0);  // the DOS date form matches no pattern
}

TEST(FtpProvider, FailuresAreRemoteErrorsWithTheClientText) {
  ftp_test::PyFtpServer server;
  auto wrong = provider_for(server, "nope");
  auto listed = run_sync(wrong->list_dir("/"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), common::AppError::remote("Invalid response: [530] 530 Authentication failed."));
  auto read = run_sync(wrong->read_file("/x", nullptr));
  EXPECT_EQ(read.error(), common::AppError::remote("Invalid response: [530] 530 Authentication failed."));

  LocalFtpRpc down("", "127.0.0.1", ftp_test::free_port(), "u", "p");
  auto written = run_sync(down.write_file("/x", "data", std::nullopt, nullptr));
  EXPECT_EQ(written.error(), common::AppError::remote("Connection error: Connection refused (os error 111)"));
}

TEST(FtpProvider, WriteReportsProgressAndEmptyWritesReportNothing) {
  ftp_test::PyFtpServer server;
  auto p = provider_for(server);
  std::vector<std::uint64_t> totals;
  auto empty = run_sync(p->write_file("/empty", "", std::nullopt, [&](std::uint64_t t) { totals.push_back(t); }));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(totals.empty());
  EXPECT_TRUE(fs::exists(server.root() / "empty"));

  const std::string big(3 * 1024 * 1024, '\n');
  auto ok = run_sync(p->write_file("/big", big, std::nullopt, [&](std::uint64_t t) { totals.push_back(t); }));
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_FALSE(totals.empty());  // the first read reports at once
  for (std::size_t i = 1; i < totals.size(); ++i) EXPECT_GT(totals[i], totals[i - 1]);
  EXPECT_EQ(fs::file_size(server.root() / "big"), big.size());
  auto back = run_sync(p->read_file("/big", nullptr));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == big);
}

TEST(FtpProvider, CutTransferFailsTheRead) {
  ftp_test::PyFtpServer server(ftp_test::PyFtpOptions{.cut_retr = true});
  put(server.root() / "half.bin", std::string(200000, 'x'));
  auto p = provider_for(server);
  auto read = run_sync(p->read_file("/half.bin", nullptr));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), common::AppError::Kind::Remote);
  EXPECT_TRUE(read.error().text().starts_with("Invalid response: [426]")) << read.error().text();
}

}  // namespace
}  // namespace virtualfs::ftp_rpc
