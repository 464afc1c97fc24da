// Copies and moves between providers (this disk and a real FTP server): what is refused before anything is
// touched, on which side each failure is told, and what stays where.
#include "virtualfs/moves.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/runtime.hpp"
#include "functions/remote/leftovers.hpp"
#include "platform/drives.hpp"
#include "support/drive_folder.hpp"
#include "support/ftp_server.hpp"
#include "virtualfs/drives_root/drive_list.hpp"
#include "virtualfs/ftp/ftp_rpc.hpp"
#include "virtualfs/local/local_rpc.hpp"
#include "virtualfs/remote/account.hpp"

namespace virtualfs::moves {
namespace {

namespace fs = std::filesystem;
using common::runtime::run_sync;
using fm_core::rpc::FileSystemHandle;

struct Told {
  std::size_t index;
  Side side;
  std::string error;
  friend bool operator==(const Told&, const Told&) = default;
};
std::ostream& operator<<(std::ostream& o, const Told& t) {
  return o << t.index << (t.side == Side::source ? " source: " : " target: ") << t.error;
}

void put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Moves : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = drive_test::serve_fresh_folder("moves");
    fs::create_directories(root_ / "sub");
  }
  void TearDown() override { drive_test::forget_folder(root_); }
  static std::string t(const std::string& rest) { return "/T:\\/" + rest; }
  static FileSystemHandle ftp(const ftp_test::PyFtpServer& s) {
    return std::make_shared<ftp_rpc::LocalFtpRpc>("conn", "127.0.0.1", s.port(), s.user(), "secret");
  }
  static std::vector<Told> run(FileSystemHandle src, FileSystemHandle dst, std::vector<Item> items, bool move) {
    std::vector<Told> told;
    ItemFailed failed = [&](std::size_t i, Side side, const common::AppError& e) {
      told.push_back({i, side, e.display()});
    };
    run_sync(transfer(std::move(src), std::move(dst), std::move(items), move, failed));
    return told;
  }
  fs::path root_;
  FileSystemHandle disk_ = std::make_shared<local_rpc::LocalFileSystemRpc>();
};

TEST_F(Moves, RefusalsComeBeforeAnythingIsTouchedAndTheRestGoOn) {
  ftp_test::PyFtpServer server;
  put(server.root() / "f.txt", "remote");
  fs::create_directories(server.root() / "dir");
  put(root_ / "a.txt", "local");
  auto one = ftp(server);
  auto two = ftp(server);  // another provider of the same account
  // From the server to this disk: a listed folder, the file itself.
  EXPECT_EQ(run(one, disk_, {{"/dir", t("dir"), true}, {"/f.txt", t("f.txt")}}, false),
            (std::vector<Told>{{0, Side::target, kFolderNotCopied}}));
  EXPECT_EQ(slurp(root_ / "f.txt"), "remote");
  EXPECT_FALSE(fs::exists(root_ / "dir"));
  // From this disk to the server: a folder the disk tells, a file, and into the drive list.
  EXPECT_EQ(run(disk_, one, {{t("sub"), "/sub"}, {t("a.txt"), "/a.txt"}}, false),
            (std::vector<Told>{{0, Side::target, kFolderNotCopied}}));
  EXPECT_EQ(slurp(server.root() / "a.txt"), "local");
  EXPECT_EQ(run(one, disk_, {{"/f.txt", "/f.txt"}}, true),
            (std::vector<Told>{{0, Side::target, utils::kIntoDrivesRoot}}));
  // The same account and path through two providers: nothing moves.
  EXPECT_EQ(run(one, two, {{"/f.txt", "/f.txt"}}, true), (std::vector<Told>{{0, Side::target, kSameFile}}));
  EXPECT_EQ(slurp(server.root() / "f.txt"), "remote");
  // Disk to disk (the batch): the same texts.
  EXPECT_EQ(run(disk_, disk_, {{t("a.txt"), t("a.txt")}, {t("sub"), t("sub/sub")}, {t("a.txt"), "/a.txt"}}, true),
            (std::vector<Told>{{0, Side::target, kSameFile},
                               {1, Side::target, kFolderNotCopied},
                               {2, Side::target, utils::kIntoDrivesRoot}}));
  EXPECT_EQ(slurp(root_ / "a.txt"), "local");
}

TEST_F(Moves, AMovedSourceGoesOnlyOnceItsCopyIsWholeAndASourceThatCannotGoIsToldOnItsSide) {
  {
    ftp_test::PyFtpServer server;
    put(server.root() / "f.txt", "remote");
    EXPECT_EQ(run(ftp(server), disk_, {{"/f.txt", t("f.txt")}}, true), std::vector<Told>{});
    EXPECT_EQ(slurp(root_ / "f.txt"), "remote");
    EXPECT_FALSE(fs::exists(server.root() / "f.txt"));
    // Back to the server from this disk.
    EXPECT_EQ(run(disk_, ftp(server), {{t("f.txt"), "/g.txt"}}, true), std::vector<Told>{});
    EXPECT_EQ(slurp(server.root() / "g.txt"), "remote");
    EXPECT_FALSE(fs::exists(root_ / "f.txt"));
  }
  // A server that refuses renames and deletes keeps the source: the copy is whole, the source's side is told.
  ftp_test::PyFtpServer upload_only({.upload_only = true});
  put(upload_only.root() / "u.txt", "kept");
  const auto told = run(ftp(upload_only), disk_, {{"/u.txt", t("u.txt")}}, true);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].side, Side::source);
  EXPECT_EQ(slurp(root_ / "u.txt"), "kept");
  EXPECT_EQ(slurp(upload_only.root() / "u.txt"), "kept");
  // Its refused step aside set nothing aside: nothing is left for the next session to the account.
  const auto account = remote::account_key(remote::ftp_account("127.0.0.1", upload_only.port(), upload_only.user()));
  EXPECT_TRUE(zandrel_functions::remote::leftovers_of(account)->take().empty());
}

}  // namespace
}  // namespace virtualfs::moves
