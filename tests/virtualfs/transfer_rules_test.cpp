// The rules of the remote transfers that need no server: local and remote target names, the notice
// texts, and the file writer that must never leave a cut download in place of a good file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/channel.hpp"
#include "common/runtime.hpp"
#include "transfer-tasks/tasks.hpp"
#include "virtualfs/text/ui_text.hpp"
#include "virtualfs/transfers.hpp"

namespace virtualfs::transfers {
namespace {

namespace fs = std::filesystem;
using common::runtime::run_sync;

// Reads the whole file as raw bytes. A missing file gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// download_name keeps the last path component, splitting on both '/' and '\\' and skipping
// trailing separators and "." components; "/pub/folder//." gives "folder". An empty result, "..",
// or a name holding a NUL byte becomes "downloaded_file".
TEST(TransferRules, DownloadNameNeverLeavesTheFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"/pub/report.pdf", "report.pdf"}, {"C:\\Users\\ann\\a.txt", "a.txt"},
      {"/pub/folder/", "folder"},        {"/pub/folder//.", "folder"},
      {"/pub/./x.bin/./", "x.bin"},      {"plain", "plain"},
      {"/mixed\\sep/name", "name"},      {"...", "..."},
      {"/a/.hidden", ".hidden"},         {"", "downloaded_file"},
      {"/", "downloaded_file"},          {"\\\\", "downloaded_file"},
      {"/pub/..", "downloaded_file"},    {"..", "downloaded_file"},
      {"/./.", "downloaded_file"},       {std::string("/pub/evil\0name", 14), "downloaded_file"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(download_name(path), want) << path;
}

// A name starting with '/' or '\\' is used as it stands, an empty folder gives the name alone, and
// a separator is added only when the folder does not already end in one.
TEST(TransferRules, UploadTargetJoinsWithOneSeparator) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/pub", "a.txt", "/pub/a.txt"},
      {"/", "a.txt", "/a.txt"},
      {"", "a.txt", "a.txt"},
      {"/pub/", "a.txt", "/pub/a.txt"},
      {"C:\\share\\", "a.txt", "C:\\share\\a.txt"},
      {"/pub", "/abs/a.txt", "/abs/a.txt"},
      {"/pub", "\\abs.txt", "\\abs.txt"},
      {"/pub", "sub/a.txt", "/pub/sub/a.txt"},
  };
  for (const auto& [folder, name, want] : cases)
    EXPECT_EQ(upload_target(folder, name), want) << folder << " + " << name;
}

// ui_text fills each %{name} from the given pairs in one pass. Placeholders without a value and
// unclosed ones stay literal. In "%{a%{path}}", only the complete inner "%{path}" is filled, which
// gives "%{a/p}".
TEST(TransferRules, NoticeTextsAndPlaceholders) {
  EXPECT_EQ(ui_text("connections.upload_error"), "Upload Error");
  EXPECT_EQ(ui_text("connections.download_complete"), "Download Complete");
  EXPECT_EQ(ui_text("connections.download_error"), "Download Error");
  EXPECT_EQ(ui_text("connections.download_success_body", {{"path", "/d/a b.txt"}}),
            "Successfully downloaded file to /d/a b.txt");
  // A value is put in as it is, never read for placeholders of its own.
  EXPECT_EQ(ui_text("connections.download_success_body", {{"path", "%{path}"}}),
            "Successfully downloaded file to %{path}");
  EXPECT_EQ(ui_text("connections.download_success_body"), "Successfully downloaded file to %{path}");
  // A key the table lacks is its own text, still filled in.
  EXPECT_EQ(ui_text("no.such.key"), "no.such.key");
  EXPECT_EQ(ui_text("x %{a} %{path} %{path", {{"path", "/p"}}), "x %{a} /p %{path");
  EXPECT_EQ(ui_text("%{a%{path}}", {{"path", "/p"}}), "%{a/p}");
}

// One scripted stream of chunk messages into the writer, over a target that already holds "old".
struct WriterCase {
  std::string name;
  std::vector<FileChunk> sent;
  // The sender is dropped before the writer runs, so the stream ends without an end chunk.
  bool close_early;
  std::optional<std::string> failure;  // none: success
  // The expected content of the target after the writer returns.
  std::string target_after;
};

class FileWriter : public ::testing::TestWithParam<WriterCase> {
 protected:
  void SetUp() override {
    // The folder is named by process id and case name, so that parallel runs and cases do not
    // share files.
    dir_ = fs::temp_directory_path() / ("varnolt-writer-" + std::to_string(::getpid()) + "-" + GetParam().name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(FileWriter, ReplacesTheTargetOnlyWithAWholeFile) {
  const auto& c = GetParam();
  const auto target = dir_ / "file.bin";
  std::ofstream(target) << "old";
  // Every message is queued with try_send before the writer starts, so each case must fit within
  // the channel capacity.
  auto [tx, rx] = common::channel::bounded<FileChunk>(kChunkChannelCapacity);
  for (const auto& m : c.sent) ASSERT_EQ(tx.try_send(m), common::channel::TrySend::Ok);
  if (c.close_early) {
    // Moving the sender into a local that dies at the end of the block closes the sending side.
    auto dropped = std::move(tx);
  }
  // run_sync drives the writer to completion. Its result is either success or an error string.
  auto done = run_sync(write_chunks(target.string(), std::move(rx)));
  if (c.failure) {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), *c.failure);
  } else {
    EXPECT_TRUE(done) << done.error();
  }
  EXPECT_EQ(read(target), c.target_after);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  // Whether the write succeeds or fails, only the target may remain in the folder.
  EXPECT_EQ(left, std::vector<std::string>{"file.bin"}) << "no part file stays behind";
}

// "whole" and "empty" replace "old". "failed" passes the sender's text through as the error and
// keeps "old", and a stream that ends early reports kTransferCutText and keeps "old" too.
INSTANTIATE_TEST_SUITE_P(
    Streams, FileWriter,
    ::testing::Values(WriterCase{"whole",
                                 {FileChunk::bytes("ab"), FileChunk::bytes(std::string(20000, 'x')), FileChunk::end()},
                                 false,
                                 std::nullopt,
                                 "ab" + std::string(20000, 'x')},
                      WriterCase{"empty", {FileChunk::end()}, false, std::nullopt, ""},
                      WriterCase{"failed",
                                 {FileChunk::bytes("ab"), FileChunk::failed("SFTP Open Error: boom")},
                                 false,
                                 "SFTP Open Error: boom",
                                 "old"},
                      WriterCase{"cut", {FileChunk::bytes("half")}, true, kTransferCutText, "old"},
                      WriterCase{"nothing", {}, true, kTransferCutText, "old"}),
    [](const auto& info) { return info.param.name; });

// The sender stays open and sends nothing, so the writer must fail on opening the file and report
// the system's own error text.
TEST(TransferWriter, UnwritableFolderFailsWithTheSystemText) {
  auto [tx, rx] = common::channel::bounded<FileChunk>(1);
  auto done = run_sync(write_chunks("/nonexistent-varnolt-folder/file.bin", std::move(rx)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "No such file or directory (os error 2)");
}

// An existing part file belongs to another download: the writer must use some other temporary
// name, and it must leave that part file untouched.
TEST(TransferWriter, APartFileLeftByAnotherDownloadIsNeitherUsedNorRemoved) {
  const auto dir = fs::temp_directory_path() / ("varnolt-writer-busy-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "f.txt.part") << "someone else's";
  auto [tx, rx] = common::channel::bounded<FileChunk>(4);
  ASSERT_EQ(tx.try_send(FileChunk::bytes("new")), common::channel::TrySend::Ok);
  ASSERT_EQ(tx.try_send(FileChunk::end()), common::channel::TrySend::Ok);
  auto done = run_sync(write_chunks((dir / "f.txt").string(), std::move(rx)));
  EXPECT_TRUE(done);
  EXPECT_EQ(read(dir / "f.txt"), "new");
  EXPECT_EQ(read(dir / "f.txt.part"), "someone else's");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace virtualfs::transfers
