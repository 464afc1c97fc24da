// The FTP client against real pyftpdlib servers (and, for replies no real server gives, a scripted one).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "functions/ftp/ftp_ops.hpp"
#include "support/ftp_server.hpp"

namespace zandrel_functions::fs_ftp {
namespace {

using ftp_test::PyFtpOptions;
using ftp_test::PyFtpServer;
namespace fs = std::filesystem;

// Connection settings for the local server; the fifth member, the time limits, is left to its
// default.
FtpSettings settings_of(const PyFtpServer& s) { return {"127.0.0.1", s.port(), s.user(), s.password()}; }

// Creates the parent folders first so a test can place a file deep in the server's root in one
// call.
void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Reads a whole file in binary mode; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A whole download through the pump, as the provider's reader sees it.
struct Collected {
  // Chunks in arrival order, as handed to the sink's data callback.
  std::vector<std::string> chunks;
  bool ended = false;
  std::optional<std::string> failure;
  std::string joined() const {
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
  }
};

// Runs one download on a fresh session slot and blocks until the end or failure callback fires,
// for at most 30 seconds. A failure to start is returned at once without waiting. Only a started
// download writes *size.
Collected download(const FtpSettings& s, const std::string& path, std::uint64_t* size = nullptr) {
  auto out = std::make_shared<Collected>();
  std::promise<void> done;
  auto fut = done.get_future();
  // The promise is move-only, so it is shared by pointer between the two callbacks, either of
  // which may fulfil it.
  auto finished = std::make_shared<std::promise<void>>(std::move(done));
  DownloadSink sink{[out](std::string d) {
                      out->chunks.push_back(std::move(d));
                      return true;
                    },
                    [out, finished] {
                      out->ended = true;
                      finished->set_value();
                    },
                    [out, finished](std::string t) {
                      out->failure = std::move(t);
                      finished->set_value();
                    }};
  auto started = start_ftp_download(std::make_shared<SessionSlotState>(), s, path, std::move(sink));
  if (!started) {
    out->failure = started.error();
    return *out;
  }
  if (size) *size = *started;
  // A wait that runs out is recorded as a test failure, and whatever arrived so far is still
  // returned.
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return *out;
}

// Holds LF, CRLF, a NUL and a lone CR, then every byte value from 0 to 255, so any line-end
// rewriting or cut at a NUL shows. The explicit length keeps the NUL and everything after it.
std::string binary_sample() {
  std::string s = std::string("line\nbreak\r\nnul\0end\r", 21);
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// A wrong password gives the server's 530 reply with the password nowhere in the text, and an
// unused port gives the connect error. The later good login shows the server was up all along.
TEST(FtpSession, LoginFailuresGiveTheClientTexts) {
  PyFtpServer server;
  auto wrong = FtpSession::connect("127.0.0.1", server.port(), "tester", "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Invalid response: [530] 530 Authentication failed.");
  EXPECT_EQ(wrong.error().find("wrong"), std::string::npos);

  auto closed = FtpSession::connect("127.0.0.1", ftp_test::free_port(), "tester", "secret");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Connection error: Connection refused (os error 111)");

  auto ok = FtpSession::connect("127.0.0.1", server.port(), "tester", "secret");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->is_alive());
}

// The root lists the same whether asked as "" or "/", a trailing "/" on a folder is accepted, and
// a name with a blank comes through whole. A 550 for a missing folder is a reply, so the session
// stays alive.
TEST(FtpSession, ListsFoldersAndFilesAndFailsOnMissingFolder) {
  PyFtpServer server;
  put(server.root() / "pub" / "a.txt", "hello");
  fs::create_directories(server.root() / "pub" / "My Docs");
  auto f = FtpSession::connect("127.0.0.1", server.port(), "tester", "secret");
  ASSERT_TRUE(f) << f.error();
  for (const char* root : {"", "/"}) {
    auto top = f->list_dir(root);
    ASSERT_TRUE(top) << top.error();
    ASSERT_EQ(top->folders.size(), 1u);
    EXPECT_EQ(top->folders[0].name, "pub");
  }
  auto pub = f->list_dir("/pub/");
  ASSERT_TRUE(pub) << pub.error();
  ASSERT_EQ(pub->files.size(), 1u);
  // The date is taken from the result itself, since it depends on the file's time on the server.
  EXPECT_EQ(pub->files[0], (FtpFile{"a.txt", 5, pub->files[0].date}));
  ASSERT_EQ(pub->folders.size(), 1u);
  EXPECT_EQ(pub->folders[0].name, "My Docs");

  auto missing = f->list_dir("/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Invalid response: [550] 550 ")) << missing.error();
  EXPECT_TRUE(f->is_alive());
}

// This server answers LIST in DOS form, so the folder comes from its <DIR> line and the size from
// the third field.
TEST(FtpSession, DosListingServer) {
  PyFtpServer server(PyFtpOptions{.dos = true});
  put(server.root() / "report final.doc", std::string(5120, 'x'));
  fs::create_directories(server.root() / "Projects");
  auto f = FtpSession::connect("127.0.0.1", server.port(), "tester", "secret");
  ASSERT_TRUE(f);
  auto got = f->list_dir("/");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->folders.size(), 1u);
  EXPECT_EQ(got->folders[0].name, "Projects");
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(got->files[0].name, "report final.doc");
  EXPECT_EQ(got->files[0].size, 5120u);
}

TEST(FtpSession, BinaryBytesSurviveBothDirections) {
  // pyftpdlib keeps the ASCII type unless told otherwise: without TYPE I line ends would be rewritten.
  PyFtpServer server;
  const auto sample = binary_sample();
  put(server.root() / "in.bin", sample);
  const auto s = settings_of(server);
  std::uint64_t size = 0;
  auto got = download(s, "/in.bin", &size);
  EXPECT_TRUE(got.ended) << got.failure.value_or("");
  EXPECT_EQ(size, sample.size());
  // Compared with == inside EXPECT_TRUE so a failure does not print the binary contents.
  EXPECT_TRUE(got.joined() == sample);

  auto f = FtpSession::connect("127.0.0.1", server.port(), "tester", "secret");
  ASSERT_TRUE(f);
  std::size_t pos = 0;
  // Hands out the sample in pieces of at most len bytes, and 0 once it is used up.
  ByteReader reader = [&](char* buf, std::size_t len) {
    const auto n = std::min(len, sample.size() - pos);
    std::copy_n(sample.data() + pos, n, buf);
    pos += n;
    return n;
  };
  ASSERT_TRUE(f->write_file("/out.bin", reader));
  EXPECT_TRUE(slurp(server.root() / "out.bin") == sample);
}

// The pieces of `data`, `piece` bytes at a time; nothing (a failed source) after `fail_after` bytes.
remote::PieceSource pieces_of(const std::string& data, std::size_t piece, std::size_t fail_after = std::string::npos) {
  // The position is shared so every copy of the returned function advances the same counter.
  auto at = std::make_shared<std::size_t>(0);
  // data is captured by reference, so the string must outlive the returned source.
  return [&data, piece, fail_after, at]() -> std::optional<std::string_view> {
    // fail_after is checked before each piece: with 16384-byte pieces and 40000, three pieces
    // (49152 bytes) go out and the fourth call gives nullopt. With npos this never fires.
    if (*at >= fail_after) return std::nullopt;
    // Once data is used up, this yields an empty view.
    const auto n = std::min(piece, data.size() - *at);
    const std::string_view out(data.data() + *at, n);
    *at += n;
    return out;
  };
}

// Sorted so the comparison ignores directory order; a temporary name left beside f.bin would show
// here.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FtpOps, StoreReplacesThroughATemporaryNameOrLeavesTheOldFile) {
  struct Case {
    const char* what;
    bool no_rename_over;  // the server refuses RNTO onto an existing file
    bool exists;          // f.bin is there before
    bool source_fails;    // the source fails part way
  };
  // Each case sets the server's rename behaviour, whether f.bin exists, and whether the source
  // fails. Success leaves f.bin alone with the new bytes. Failure leaves the old file, or no file,
  // with nothing beside it.
  const std::vector<Case> cases = {
      {"replaced by a rename over it", false, true, false},
      {"replaced with the old file stepping aside", true, true, false},
      {"a new file", false, false, false},
      {"a new file on the stepping-aside server", true, false, false},
      {"a failed source keeps the old file", false, true, true},
      {"a failed source on the stepping-aside server too", true, true, true},
      {"a failed source leaves no new file", false, false, true},
  };
  const std::string fresh(100000, 'n');
  for (const auto& c : cases) {
    PyFtpServer server(PyFtpOptions{.no_rename_over = c.no_rename_over});
    if (c.exists) put(server.root() / "f.bin", "old contents");
    auto f = FtpSession::connect("127.0.0.1", server.port(), "tester", "secret");
    ASSERT_TRUE(f) << c.what;
    remote::Leftovers leftovers;
    auto r =
        store_ftp_file(*f, "/f.bin", pieces_of(fresh, 16384, c.source_fails ? 40000 : std::string::npos), leftovers);
    EXPECT_EQ(static_cast<bool>(r), !c.source_fails) << c.what;
    EXPECT_TRUE(leftovers.empty()) << c.what << ": the server answered, so nothing waits for later";
    // The file is there afterwards if it existed before or if the new one was stored.
    const bool present = c.exists || !c.source_fails;
    EXPECT_EQ(names_in(server.root()), present ? std::vector<std::string>{"f.bin"} : std::vector<std::string>{})
        << c.what;
    if (present) EXPECT_EQ(slurp(server.root() / "f.bin"), c.source_fails ? "old contents" : fresh) << c.what;
  }
}

// Each server misbehaves in one way. The store must fail with the stated text while f.bin keeps
// its old contents or stays absent. keep_less servers keep 50000 of the 100000 bytes sent, and the
// text reports both numbers.
TEST(FtpOps, StoreOnServersThatKeepLessOrRefuseRenamesSaysSoAndKeepsTheOldFile) {
  struct Case {
    const char* what;
    PyFtpOptions options;
    bool exists;
    std::string error;          // the failure's text, or its start when it names a hidden name
    std::string left;           // what f.bin holds afterwards ("" for nothing)
    bool hidden_named = false;  // a hidden name stays, and the failure names it
  };
  const std::string fresh(100000, 'n');
  const std::vector<Case> cases = {
      {"a new file kept short", {.keep_less = true}, false, "the server kept 50000 of 100000 bytes", ""},
      {"a file kept short by a server that renames over it",
       {.keep_less = true},
       true,
       "the server kept 50000 of 100000 bytes",
       "old contents"},
      {"a file stepped aside, kept short",
       {.no_rename_over = true, .keep_less = true},
       true,
       "the server kept 50000 of 100000 bytes",
       "old contents"},
      // The temporary's size cannot be read there: it must not go over the old file before it is checked.
      {"a file kept short by a server that hides the temporary and renames over a file",
       {.keep_less = true, .hide_dot = true},
       true,
       "the server kept 50000 of 100000 bytes",
       "old contents"},
      {"a new file kept short by a server that hides the temporary",
       {.keep_less = true, .hide_dot = true},
       false,
       "the server kept 50000 of 100000 bytes",
       ""},
      {"an upload-only folder", {.upload_only = true}, false, "Invalid response: [550] 550 Not allowed.", "", true},
  };
  for (const auto& c : cases) {
    PyFtpServer server(c.options);
    if (c.exists) put(server.root() / "f.bin", "old contents");
    auto f = FtpSession::connect("127.0.0.1", server.port(), "tester", "secret");
    ASSERT_TRUE(f) << c.what;
    remote::Leftovers leftovers;
    auto r = store_ftp_file(*f, "/f.bin", pieces_of(fresh, 16384), leftovers);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    auto names = names_in(server.root());
    if (c.left.empty()) {
      EXPECT_FALSE(fs::exists(server.root() / "f.bin")) << c.what;
    } else {
      EXPECT_EQ(slurp(server.root() / "f.bin"), c.left) << c.what;
      // f.bin is taken out of the list so only leftover names remain to be counted.
      std::erase(names, "f.bin");
    }
    if (c.hidden_named) {
      ASSERT_EQ(names.size(), 1u) << c.what;
      // In the upload-only folder the temporary cannot be removed, so exactly one hidden name
      // stays and the failure names it in parentheses.
      EXPECT_NE(r.error().find("(" + names[0] + " could not be removed)"), std::string::npos) << c.what;
    } else {
      EXPECT_TRUE(names.empty()) << c.what;
    }
  }
}

// A 40000-byte file arrives in at least three chunks, none larger than kDownloadChunk, and an
// empty file ends with no chunk. A missing file fails with kRetrFailed, and a bad password with
// the 530 text.
TEST(FtpSession, DownloadsInBoundedChunksAndReportsRefusals) {
  PyFtpServer server;
  put(server.root() / "forty.bin", std::string(40000, 'q'));
  put(server.root() / "empty.bin", "");
  const auto s = settings_of(server);

  auto big = download(s, "/forty.bin");
  EXPECT_TRUE(big.ended);
  EXPECT_GE(big.chunks.size(), 3u);
  for (const auto& c : big.chunks) EXPECT_LE(c.size(), kDownloadChunk);
  EXPECT_EQ(big.joined().size(), 40000u);

  auto empty = download(s, "/empty.bin");
  EXPECT_TRUE(empty.ended);
  EXPECT_TRUE(empty.chunks.empty());

  std::uint64_t size = 99;
  auto missing = download(s, "/missing.bin", &size);
  // size is 0, not the 99 set above, so the download started and reported zero; RETR's refusal
  // came later through the failure callback.
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(missing.ended);
  EXPECT_EQ(missing.failure, kRetrFailed);

  auto refused = download({"127.0.0.1", server.port(), "tester", "bad"}, "/forty.bin");
  EXPECT_EQ(refused.failure, "Invalid response: [530] 530 Authentication failed.");
}

// The server cuts the data connection half-way, so the transfer ends with a 426 failure instead of
// a short success.
TEST(FtpSession, TransferCutByTheServerIsAFailure) {
  PyFtpServer server(PyFtpOptions{.cut_retr = true});
  put(server.root() / "half.bin", std::string(100000, 'h'));
  auto got = download(settings_of(server), "/half.bin");
  EXPECT_FALSE(got.ended);
  ASSERT_TRUE(got.failure);
  EXPECT_TRUE(got.failure->starts_with("Invalid response: [426]")) << *got.failure;
}

// A CR, LF or NUL in a path makes each operation fail on the client, so the "RMD /keep" after the
// line break never goes out as a command of its own. The folder's survival and the live session
// show it.
TEST(FtpSession, LineBreaksAndNulInPathsNeverReachTheServer) {
  PyFtpServer server;
  fs::create_directories(server.root() / "keep");
  auto f = FtpSession::connect("127.0.0.1", server.port(), "tester", "secret");
  ASSERT_TRUE(f);
  // The length is given so the NUL stays inside the third path.
  for (const auto& bad : {std::string("/x\r\nRMD /keep"), std::string("/x\nRMD /keep"), std::string("/x\0y", 4)}) {
    EXPECT_FALSE(f->create_dir(bad));
    EXPECT_FALSE(f->list_dir(bad));
    EXPECT_FALSE(f->rename("/keep", bad));
    EXPECT_FALSE(delete_ftp_recursive(*f, bad));
  }
  EXPECT_TRUE(fs::is_directory(server.root() / "keep"));
  EXPECT_TRUE(f->is_alive());
}

TEST(FtpSession, SilentServerFailsWithinTheTimeLimit) {
  PyFtpServer server(PyFtpOptions{.silent = true});
  const auto t0 = std::chrono::steady_clock::now();
  auto f = FtpSession::connect("127.0.0.1", server.port(), "tester", "secret",
                               {std::chrono::milliseconds(10000), std::chrono::milliseconds(400)});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "Connection error: Connection timed out (os error 110)");
  EXPECT_LT(took, std::chrono::seconds(3));
}

// A nested tree, an empty folder and a plain file are removed by the same call, files before their
// folders. A missing path gives the server's 550 text.
TEST(FtpOps, RecursiveDeleteRemovesFilesBeforeFoldersAndReturnsHome) {
  PyFtpServer server;
  put(server.root() / "t" / "f1", "1");
  put(server.root() / "t" / "sub" / "f2", "2");
  fs::create_directories(server.root() / "t" / "sub" / "deeper dir");
  fs::create_directories(server.root() / "emptydir");
  put(server.root() / "plain.txt", "p");
  auto f = FtpSession::connect("127.0.0.1", server.port(), "tester", "secret");
  ASSERT_TRUE(f);
  // The working folder is set to "/" first so the pwd check below shows each delete returns to
  // where it began.
  ASSERT_TRUE(f->cwd("/"));
  EXPECT_TRUE(delete_ftp_recursive(*f, "/t"));
  EXPECT_TRUE(delete_ftp_recursive(*f, "/emptydir"));
  EXPECT_TRUE(delete_ftp_recursive(*f, "/plain.txt"));
  EXPECT_FALSE(fs::exists(server.root() / "t"));
  EXPECT_FALSE(fs::exists(server.root() / "emptydir"));
  EXPECT_FALSE(fs::exists(server.root() / "plain.txt"));
  EXPECT_EQ(f->pwd().value(), "/");
  auto missing = delete_ftp_recursive(*f, "/ghost");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Invalid response: [550] 550 ")) << missing.error();
}

// tests/support/hostile_servers.py's FTP server of folders "name" inside each other, `depth` levels
// below "/" (0: no bottom), whose PWD always answers "/".
class TreeServer {
 public:
  TreeServer(int depth, const std::string& name) {
    child_.start({"/usr/bin/python3", ftp_test::support_dir() + "/hostile_servers.py", "ftp-tree", "--depth",
                  std::to_string(depth), "--name", name},
                 true);
  }
  std::uint16_t port() const { return child_.port(); }

 private:
  ftp_test::ChildServer child_;
};

TEST(FtpOps, TreeWalksStopAtTheirBoundsWithoutEndingTheProcess) {
  struct Case {
    int depth;
    std::string name;
    std::string want;  // "" for success
  };
  // 1024 levels are deleted, while one more, or an endless tree (depth 0), stops at the depth
  // bound. With 200-byte names each level adds 201 bytes: 20 levels make 4020 and the 21st 4221,
  // so the path bound is hit first. In each case the process goes on.
  const std::vector<Case> cases = {
      {1024, "d", ""},  // the picked folder and 1,023 below it
      {1025, "d", "The folder tree is deeper than 1024 levels"},
      {0, "d", "The folder tree is deeper than 1024 levels"},
      {0, std::string(200, 'n'), "The path is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    TreeServer server(c.depth, c.name);
    auto slot = std::make_shared<SessionSlotState>();
    auto r = delete_ftp_entry_cached(slot, {"127.0.0.1", server.port(), "u", "p"}, "/" + c.name);
    // An empty string stands for success, so both outcomes compare in one expectation.
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.depth;
  }
}

// A Latin-1 name and the name it shows as after U+FFFD replacement both exist. The listing returns
// the server's raw bytes, and every operation on the shown name is refused as ambiguous. Once the
// real file of that name is gone, the shown name reaches the Latin-1 file.
TEST(FtpOps, NamesThatAreNotUtf8ReachTheirOwnEntryOrAreRefused) {
  PyFtpServer server;
  const auto s = settings_of(server);
  const auto n = server.root() / "n";
  // shown is how latin reads once its \xE9 byte is replaced by U+FFFD.
  const std::string latin = "caf\xE9.txt", shown = "caf\xEF\xBF\xBD.txt";
  put(n / latin, "latin");
  put(n / shown, "real");
  put(n / "d\xFF" / "x.txt", "x");
  auto slot = std::make_shared<SessionSlotState>();
  auto listed = list_ftp_directory_cached(slot, s, "/n");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& f : listed->files) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{latin, shown})) << "the server's own bytes";

  // Two entries read alike: every way in is refused and neither file is touched.
  const std::string ambiguous =
      "\"" + shown +
      "\" could name more than one entry of /n (a name that is not UTF-8 shows like another): rename one of them";
  EXPECT_EQ(download(s, "/n/" + shown).failure.value_or(""), ambiguous);
  EXPECT_EQ(ftp_file_size_cached(slot, s, "/n/" + shown).error(), ambiguous);
  EXPECT_EQ(delete_ftp_entries_cached(slot, s, {"/n/" + shown}).error(), ambiguous);
  EXPECT_EQ(rename_ftp_entry_cached(slot, s, "/n/" + shown, "/n/moved.txt").error(), ambiguous);
  EXPECT_EQ(slurp(n / latin), "latin");
  EXPECT_EQ(slurp(n / shown), "real");

  // Alone, the name reaches the file it stands for.
  fs::remove(n / shown);
  EXPECT_EQ(download(s, "/n/" + shown).joined(), "latin");
  EXPECT_EQ(ftp_file_size_cached(slot, s, "/n/" + shown).value(), 5u);
  // Offset 1 and length 3 of "latin" give "ati".
  EXPECT_EQ(read_ftp_range_cached(slot, s, "/n/" + shown, 1, 3).value(), "ati");
  ASSERT_TRUE(rename_ftp_entry_cached(slot, s, "/n/" + shown, "/n/moved.txt"));
  EXPECT_EQ(slurp(n / "moved.txt"), "latin");

  // A folder so named is listed, written into and removed with everything in it.
  const std::string folder = "/n/d\xEF\xBF\xBD";
  auto inside = list_ftp_directory_cached(slot, s, folder);
  ASSERT_TRUE(inside) << inside.error();
  ASSERT_EQ(inside->files.size(), 1u);
  ASSERT_TRUE(create_ftp_directory_cached(slot, s, folder + "/new"));
  EXPECT_TRUE(fs::is_directory(n / "d\xFF" / "new"));
  put(n / "d\xFF" / latin, "inner");
  // Removing the folder also removes the Latin-1 file just put inside it, while moved.txt beside
  // it stays.
  ASSERT_TRUE(delete_ftp_entries_cached(slot, s, {folder}));
  EXPECT_FALSE(fs::exists(n / "d\xFF"));
  EXPECT_TRUE(fs::exists(n / "moved.txt"));
}

// With a one-second idle limit the server drops the cached session, and the next call finds it
// dead and logs in again. A 550 for a second MKD of the same folder is returned as the result and
// empties the slot. Later calls then log in anew.
TEST(FtpOps, CachedOperationsReplaceADeadSessionAndTakeARefusalAsTheAnswer) {
  PyFtpServer server(PyFtpOptions{.idle = 1});
  const auto s = settings_of(server);
  auto slot = std::make_shared<SessionSlotState>();
  ASSERT_TRUE(create_ftp_directory_cached(slot, s, "/made"));
  // After a successful call the slot keeps the logged-in session.
  ASSERT_TRUE(slot->session);
  // The server drops the idle session; the probe notices and the operation runs on a new one.
  ASSERT_TRUE(server.wait_for_idle_drop());
  auto listed = list_ftp_directory_cached(slot, s, "/");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->folders.size(), 1u);
  // A refusal is the answer; the session goes with it.
  auto again = create_ftp_directory_cached(slot, s, "/made");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("Invalid response: [550] ")) << again.error();
  EXPECT_FALSE(slot->session);
  EXPECT_TRUE(rename_ftp_entry_cached(slot, s, "/made", "/renamed"));
  EXPECT_TRUE(fs::is_directory(server.root() / "renamed"));
  EXPECT_TRUE(delete_ftp_entries_cached(slot, s, {"/renamed"}));
  EXPECT_FALSE(fs::exists(server.root() / "renamed"));
}

// With nothing listening, the connect failure is the result and the slot stays empty.
TEST(FtpOps, CachedOperationWhileServerIsDownFailsAtOnce) {
  auto slot = std::make_shared<SessionSlotState>();
  auto r = list_ftp_directory_cached(slot, {"127.0.0.1", ftp_test::free_port(), "u", "p"}, "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection error: Connection refused (os error 111)");
  EXPECT_FALSE(slot->session);
}

// upload_ftp_file copies a local file and, when the local file is missing, fails with the local
// open error and creates nothing on the server. A cached delete that fails puts the failing path
// into its out parameter.
TEST(FtpOps, UploadAndCachedOperationsOnTheSameServer) {
  PyFtpServer server;
  const auto s = settings_of(server);
  auto slot = std::make_shared<SessionSlotState>();
  const auto local = ftp_test::fresh_folder("local") / "up.bin";
  put(local, binary_sample());
  ASSERT_TRUE(upload_ftp_file(s, "/up.bin", local.string()));
  EXPECT_TRUE(slurp(server.root() / "up.bin") == binary_sample());
  EXPECT_EQ(upload_ftp_file(s, "/x", "/no/such/file").error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(server.root() / "x"));
  ASSERT_TRUE(create_ftp_directory_cached(slot, s, "/d"));
  ASSERT_TRUE(rename_ftp_entry_cached(slot, s, "/d", "/e"));
  auto listed = list_ftp_directory_cached(slot, s, "/");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->folders.size(), 1u);
  EXPECT_EQ(listed->files.size(), 1u);
  EXPECT_FALSE(list_ftp_directory_cached(slot, s, "/missing"));
  std::string failed;
  EXPECT_TRUE(delete_ftp_entries_cached(slot, s, {"/e", "/up.bin"}, &failed));
  EXPECT_TRUE(fs::is_empty(server.root()));
  EXPECT_FALSE(delete_ftp_entries_cached(slot, s, {"/e"}, &failed));
  EXPECT_EQ(failed, "/e");
  // A range read of a missing file fails with the same kRetrFailed text as a download.
  auto part = read_ftp_range_cached(slot, s, "/nothing", 0, 10);
  EXPECT_EQ(part.error(), kRetrFailed);
  fs::remove_all(local.parent_path());
}

// Ranges are read on the panel's one session: a slice that stops before the file's end closes its data
// connection and takes the server's reply to that, so the next command on the session gets its own reply.
TEST(FtpOps, RangedReadsShareTheCachedSession) {
  PyFtpServer server;
  std::string data;
  // Byte i is i*7, so a slice taken from the wrong offset gives different bytes.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7);
  put(server.root() / "r.bin", data);
  // 8 MiB of zeros with a marker every 4096 bytes, so a misplaced range in the large file also
  // shows.
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  put(server.root() / "big.bin", big);
  const auto s = settings_of(server);
  auto slot = std::make_shared<SessionSlotState>();
  // The size call logs in and leaves the session in the slot for the reads below.
  EXPECT_EQ(ftp_file_size_cached(slot, s, "/r.bin").value(), data.size());
  ASSERT_TRUE(slot->session);
  // The control connection's own port: a new login would come from another one.
  auto local_port = [&] {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(slot->session->socket(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  };
  // Kept to show at the end that no new login replaced this session.
  const auto control = local_port();
  struct Case {
    std::string path;
    std::uint64_t offset, length;
    std::string want;
  };
  // A middle slice, one running 7 bytes past the end (3 returned), one longer than the file, one
  // starting at its end (empty), and slices of big.bin that stop with most of it unsent.
  const std::vector<Case> cases = {
      {"/r.bin", 1000, 50000, data.substr(1000, 50000)},
      {"/r.bin", data.size() - 3, 10, data.substr(data.size() - 3)},
      {"/r.bin", 0, data.size() + 1, data},
      {"/r.bin", data.size(), 10, ""},
      {"/big.bin", 0, 10, big.substr(0, 10)},  // stops with most of the file unsent
      {"/big.bin", 5 << 20, 65536, big.substr(5 << 20, 65536)},
      {"/big.bin", big.size() - 65536, 65536, big.substr(big.size() - 65536)},
  };
  // Two rounds show each read leaves the session ready for the next command.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto got = read_ftp_range_cached(slot, s, c.path, c.offset, c.length);
      ASSERT_TRUE(got) << c.path << " " << c.offset << ": " << got.error();
      EXPECT_TRUE(*got == c.want) << c.path << " " << c.offset << " " << c.length;
    }
  }
  // Refusals are answers: the session stays.
  EXPECT_EQ(ftp_file_size_cached(slot, s, "/none").error(), kRetrFailed);
  EXPECT_EQ(read_ftp_range_cached(slot, s, "/none", 5, 10).error(), kRetrFailed);
  EXPECT_EQ(ftp_file_size_cached(slot, s, "/big.bin").value(), big.size());
  ASSERT_TRUE(slot->session);
  EXPECT_EQ(local_port(), control) << "every read on the first login";
}

TEST(FtpOps, ResolvePath) {
  // A relative path is joined onto the base, or onto "/" when there is none, and a leading "/"
  // does not make it absolute. Any ".." in it, split at "/" or "\", gives the base itself instead
  // of climbing.
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> cases = {
      {std::nullopt, "x", "/x"},  {"/", "x", "/x"},          {"/pub/", "/a/b", "/pub/a/b"}, {"/pub", "", "/pub"},
      {"/pub", "../etc", "/pub"}, {std::nullopt, "..", "/"}, {std::nullopt, "", "/"},       {"/a", "b\\..\\c", "/a"},
  };
  for (const auto& [base, rel, want] : cases) EXPECT_EQ(resolve_ftp_path(base, rel), want) << rel;
}

// ------------------------------------------------------------------ replies no real server gives

// Answers each received command with the next scripted reply; "DATA:..." goes out on one accepted data
// connection of the server's second listener, whose port the script receives.
class ScriptedServer {
 public:
  // script gets the data listener's port so its PASV replies can name it; the replies are built
  // before the thread starts and moved into it.
  explicit ScriptedServer(const std::function<std::vector<std::string>(std::uint16_t data_port)>& script) {
    listener_ = listen_on();
    port_ = port_of(listener_);
    data_listener_ = listen_on();
    thread_ = std::thread([this, replies = script(port_of(data_listener_))] { serve(replies); });
  }
  // shutdown wakes a thread blocked in accept, so join does not hang when the script was never
  // used up.
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::shutdown(data_listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::close(data_listener_);
  }
  std::uint16_t port() const { return port_; }
  // The command lines answered so far.
  std::vector<std::string> commands() const {
    // commands_ is written by the serving thread, so reads copy it under the lock.
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  // The zeroed address leaves port 0, so the system picks a free loopback port, read back by
  // port_of.
  static int listen_on() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 4);
    return s;
  }
  static std::uint16_t port_of(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Serves one control connection: it accepts once, then walks the script. A "DATA:" entry accepts
  // one data connection, writes the bytes after the prefix and closes it. The greeting and "NOW:"
  // entries go out at once. Every other entry first waits for one full command line.
  void serve(const std::vector<std::string>& replies) {
    const int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    bool first = true;
    for (const auto& r : replies) {
      if (r.starts_with("DATA:")) {
        const int d = ::accept(data_listener_, nullptr, nullptr);
        if (d >= 0) {
          (void)!::write(d, r.data() + 5, r.size() - 5);
          ::close(d);
        }
        continue;
      }
      const bool unasked = r.starts_with("NOW:");
      if (!first && !unasked) {  // every reply but the greeting and "NOW:" answers one command line
        char buf[512];
        // Reads until a full CRLF-ended line is buffered; bytes past it stay in `in` for the next
        // reply.
        while (in.find("\r\n") == std::string::npos) {
          const auto n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        const auto end = in.find("\r\n");
        // If the client closes before a full line arrives, the script ends there.
        if (end == std::string::npos) break;
        {
          std::lock_guard lock(mutex_);
          commands_.push_back(in.substr(0, end));
        }
        in.erase(0, end + 2);
      }
      first = false;
      // "NOW:" is only a marker and is stripped before sending.
      const auto text = unasked ? r.substr(4) : r;
      (void)!::write(c, text.data(), text.size());
    }
    ::close(c);
  }
  int listener_ = -1, data_listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

std::vector<std::string> logged_in(std::vector<std::string> rest) {
  // The login's replies: a three-line greeting, 331 for USER, 230 for PASS and 200 for the TYPE
  // command that follows.
  std::vector<std::string> out{"220-Welcome\r\n220-to the test\r\n220 ready\r\n", "331 Password?\r\n", "230 In.\r\n",
                               "200 Binary.\r\n"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// PASV's reply naming the scripted server's data port.
std::string pasv(std::uint16_t dp) {
  // The port goes out as high and low bytes, as PASV reports it: port 50000 gives 195,80.
  return "227 Entering Passive Mode (127,0,0,1," + std::to_string(dp / 256) + "," + std::to_string(dp % 256) + ").\r\n";
}

// A LIST (after its PASV) answered with `lines` on the data connection.
std::vector<std::string> listing(std::uint16_t dp, const std::string& lines) {
  // 226 needs no command of its own, so it goes out as a "NOW:" reply after the data.
  return {pasv(dp), "150 Here it comes.\r\n", "DATA:" + lines, "NOW:226 Done.\r\n"};
}

TEST(FtpScripted, PassiveConnectionGoesToTheControlPeerNotTheNamedAddress) {
  // The 227 reply names 127.0.0.2, where nothing listens; the listing still arrives because the data
  // connection goes to the control connection's own peer.
  ScriptedServer server([](std::uint16_t dp) {
    return logged_in(
        {"250 CWD ok.\r\n",
         "227 Entering Passive Mode (127,0,0,2," + std::to_string(dp / 256) + "," + std::to_string(dp % 256) + ").\r\n",
         "150 Here it comes.\r\n", "DATA:-rw-r--r-- 1 o g 3 Jan 5 12:34 f.txt\r\n", "NOW:226 Done.\r\n"});
  });
  auto f = FtpSession::connect("127.0.0.1", server.port(), "u", "p");
  ASSERT_TRUE(f) << f.error();
  auto listed = f->list_dir("/");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->files.size(), 1u);
  EXPECT_EQ(listed->files[0].name, "f.txt");
}

TEST(FtpScripted, ListsWithDashAOnlyWhereTheServerTakesIt) {
  // Each server answers two listings of one folder; what LIST -a gives is checked once against the plain
  // LIST: refused, or the listing of an entry named "-a", and the session lists plainly from then on.
  const std::string plain = "drwxr-xr-x 2 o g 0 Jan 5 12:34 -a\r\n-rw-r--r-- 1 o g 3 Jan 5 12:34 f.txt\r\n";
  const std::string all = "drwxr-xr-x 2 o g 0 Jan 5 12:34 .\r\n-rw-r--r-- 1 o g 3 Jan 5 12:34 .hidden\r\n" + plain;
  const std::string inside = "-rw-r--r-- 1 o g 3 Jan 5 12:34 inner.txt\r\n";
  struct Case {
    std::string what;
    std::function<std::vector<std::string>(std::uint16_t)> second_list;  // after CWD, for the first listing
    std::vector<std::string> names;                                      // what both listings give
    std::vector<std::string> sent;                                       // the LIST lines, in order
  };
  // The replies of a first listing (its LIST -a, then the plain LIST), the CWD of the second, and its LIST.
  const auto twice = [](std::vector<std::string> first, const std::vector<std::string>& plain_reply,
                        const std::vector<std::string>& second) {
    first.insert(first.end(), plain_reply.begin(), plain_reply.end());
    first.push_back("250 CWD ok.\r\n");
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  // In the third case LIST -a gives the contents of a folder named "-a" (inner.txt), which does
  // not match the plain listing, so the plain one is used.
  const std::vector<Case> cases = {
      {"takes -a",
       [&](std::uint16_t dp) { return twice(listing(dp, all), listing(dp, plain), listing(dp, all)); },
       {"-a", ".hidden", "f.txt"},
       {"LIST -a", "LIST", "LIST -a"}},
      {"refuses -a",
       [&](std::uint16_t dp) {
         // The refused listing's data connection is taken and closed.
         return twice({pasv(dp), "501 Unknown option.\r\n", "DATA:"}, listing(dp, plain), listing(dp, plain));
       },
       {"-a", "f.txt"},
       {"LIST -a", "LIST", "LIST"}},
      {"lists the entry named -a",
       [&](std::uint16_t dp) { return twice(listing(dp, inside), listing(dp, plain), listing(dp, plain)); },
       {"-a", "f.txt"},
       {"LIST -a", "LIST", "LIST"}},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](std::uint16_t dp) {
      std::vector<std::string> out = logged_in({"250 CWD ok.\r\n"});
      auto rest = c.second_list(dp);
      out.insert(out.end(), rest.begin(), rest.end());
      return out;
    });
    auto f = FtpSession::connect("127.0.0.1", server.port(), "u", "p");
    ASSERT_TRUE(f) << f.error();
    // Only the first listing sends both LIST forms; the second uses the form chosen on the first.
    for (int round = 0; round < 2; ++round) {
      auto listed = f->list_dir("/pub");
      ASSERT_TRUE(listed) << c.what << ": " << listed.error();
      std::vector<std::string> names;
      for (const auto& d : listed->folders) names.push_back(d.name);
      for (const auto& x : listed->files) names.push_back(x.name);
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.names) << c.what << ", listing " << round;
    }
    std::vector<std::string> sent;
    for (const auto& line : server.commands())
      if (line.starts_with("LIST")) sent.push_back(line);
    EXPECT_EQ(sent, c.sent) << c.what;
  }
}

TEST(FtpScripted, ReplyShapes) {
  struct Case {
    std::string reply;
    std::string want;  // "" for success
  };
  // A multi-line error keeps its lines but loses trailing blanks, and a line without a three-digit
  // code is a syntax error. A line starting with a blank does not end a multi-line reply even when
  // "250 " follows.
  const std::vector<Case> cases = {
      {"550-Nope\r\n550 really not  \r\n", "Invalid response: [550] 550-Nope\r\n550 really not"},
      {"xyz garbage\r\n", "Response contains an invalid syntax"},
      {"25\r\n", "Response contains an invalid syntax"},
      {"250-first\r\n 250 not the end\r\n250 end\r\n", ""},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](std::uint16_t) { return logged_in({c.reply}); });
    auto f = FtpSession::connect("127.0.0.1", server.port(), "u", "p");
    ASSERT_TRUE(f) << f.error();
    auto r = f->cwd("/x");
    if (c.want.empty())
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r ? std::string() : r.error(), c.want);
  }
}

TEST(FtpScripted, ACachedRenameWhoseLastReplyIsLostIsNotTriedAgain) {
  // RNFR is answered, then the connection ends before RNTO's reply: the server may have renamed, so the
  // rename must not run again (its RNFR would fail on a file already gone). This server takes one
  // connection only: a second attempt would wait for a greeting until the reply limit.
  ScriptedServer server([](std::uint16_t) { return logged_in({"350 Ready for RNTO.\r\n"}); });
  auto slot = std::make_shared<SessionSlotState>();
  // The second limit of 2000 ms bounds how long a second attempt could wait for a greeting; the
  // text below shows none was made.
  const FtpSettings settings{
      "127.0.0.1", server.port(), "u", "p", {std::chrono::milliseconds(10000), std::chrono::milliseconds(2000)}};
  auto r = rename_ftp_entry_cached(slot, settings, "/a", "/b");
  ASSERT_FALSE(r);
  // The end of the connection (as the server's close reaches RNTO's send or its reply), not the wait
  // of a second attempt for a greeting.
  EXPECT_TRUE(r.error().starts_with("Connection error: ")) << r.error();
  EXPECT_EQ(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_FALSE(slot->session);
}

TEST(FtpScripted, AStoredNameIsReadBackAloneWhereTheServerCanAndFromItsFolderOtherwise) {
  // A check whose cost grows with the folder (LIST of it) is asked only when the name was not shown alone.
  const auto line = [](const std::string& name) { return "-rw-r--r-- 1 o g 3 Jan 5 12:34 " + name + "\r\n"; };
  const std::string feat_mlst = "211-Features:\r\n MDTM\r\n MLST type*;size*;\r\n SIZE\r\n211 End\r\n";
  const std::string feat_plain = "211-Features:\r\n MDTM\r\n SIZE\r\n211 End\r\n";
  const auto mlst = [](const std::string& listed) {
    return "250-Listing\r\n type=file;size=3; " + listed + "\r\n250 End.\r\n";
  };
  // The folder's listing; a session's first is asked with and without "-a" (FtpSession::list_raw).
  const auto in_folder = [&](std::uint16_t dp, const std::string& lines, bool first) {
    std::vector<std::string> out{"250 CWD ok.\r\n"};
    for (int i = 0; i < (first ? 2 : 1); ++i) {
      auto more = listing(dp, lines);
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  };
  using remote::NameSeen;
  struct Case {
    std::string what;
    std::vector<std::string> paths;  // each checked in turn on one session
    std::function<std::vector<std::string>(std::uint16_t)> replies;
    std::vector<NameSeen> seen;
    std::vector<std::string> sent;  // every command after the login
  };
  const std::vector<Case> cases = {
      {"MLST names it, blanks at its ends included",
       {"/pub/  f.txt  "},
       [&](std::uint16_t) {
         return std::vector<std::string>{feat_mlst, mlst("/pub/  f.txt  ")};
       },
       {NameSeen::kept},
       {"FEAT", "MLST /pub/  f.txt  "}},
      {"MLST names another (control characters rewritten): the folder tells",
       {"/pub/a\tb.txt"},
       [&](std::uint16_t dp) {
         std::vector<std::string> out{feat_mlst, mlst("/pub/a_b.txt")};
         auto more = in_folder(dp, line("a_b.txt") + line("g.txt"), true);
         out.insert(out.end(), more.begin(), more.end());
         return out;
       },
       {NameSeen::changed},
       {"FEAT", "MLST /pub/a\tb.txt", "CWD /pub", "PASV", "LIST -a", "PASV", "LIST"}},
      {"MLST refused for a name its folder lists: this session asks the folder from then on",
       {"/pub/f.txt", "/pub/g.txt"},
       [&](std::uint16_t dp) {
         std::vector<std::string> out{feat_mlst, "550 No such file.\r\n"};
         for (const auto& name : {"f.txt", "g.txt"}) {
           // out.size() == 2 holds only before the first folder listing is added, so only that one
           // sends both LIST forms.
           auto more = in_folder(dp, line(name), out.size() == 2);
           out.insert(out.end(), more.begin(), more.end());
         }
         return out;
       },
       {NameSeen::kept, NameSeen::kept},
       {"FEAT", "MLST /pub/f.txt", "CWD /pub", "PASV", "LIST -a", "PASV", "LIST", "CWD /pub", "PASV", "LIST -a"}},
      {"no MLST: LIST of the one path",
       {"/pub/.~f.txt.abc123"},
       [&](std::uint16_t dp) {
         std::vector<std::string> out{feat_plain};
         auto more = listing(dp, line(".~f.txt.abc123"));
         out.insert(out.end(), more.begin(), more.end());
         return out;
       },
       {NameSeen::kept},
       {"FEAT", "PASV", "LIST -a /pub/.~f.txt.abc123"}},
      {"no FEAT, and a name a server may read as a pattern: the folder tells",
       {"/pub/f[1].txt"},
       [&](std::uint16_t dp) {
         std::vector<std::string> out{"500 Unknown command.\r\n"};
         auto more = in_folder(dp, line("f1.txt"), true);
         out.insert(out.end(), more.begin(), more.end());
         return out;
       },
       {NameSeen::changed},
       {"FEAT", "CWD /pub", "PASV", "LIST -a", "PASV", "LIST"}},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](std::uint16_t dp) { return logged_in(c.replies(dp)); });
    auto f = FtpSession::connect("127.0.0.1", server.port(), "u", "p");
    ASSERT_TRUE(f) << f.error();
    std::vector<NameSeen> seen;
    for (const auto& path : c.paths) {
      auto one = name_seen(*f, path, false);
      ASSERT_TRUE(one) << c.what << ": " << one.error();
      seen.push_back(*one);
    }
    EXPECT_EQ(seen, c.seen) << c.what;
    auto sent = server.commands();
    sent.erase(sent.begin(), sent.begin() + 3);  // USER, PASS, TYPE
    EXPECT_EQ(sent, c.sent) << c.what;
  }
}

// ------------------------------------------------------------------ bounds

// Every reply the reader gives for `bytes` fed in pieces of `piece`, then the failure text if one came.
std::pair<std::vector<FtpReply>, std::string> read_replies(const std::string& bytes, std::size_t piece) {
  ReplyReader reader;
  std::vector<FtpReply> got;
  // Feeds the bytes in pieces and drains every complete reply after each piece, so the result must
  // not depend on where the pieces split. next() gives an error, an empty value when more input is
  // needed, or a reply.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.feed(std::string_view(bytes).substr(at, piece));
    for (;;) {
      auto next = reader.next();
      if (!next) return {got, next.error()};
      if (!*next) break;
      got.push_back(std::move(**next));
    }
  }
  return {got, ""};
}

// A line is counted without its CRLF: "220 " plus 8188 bytes is 8192 and passes, one byte more
// fails. A reply may hold 500 lines. Each case is fed one byte at a time, in 7- or 4096-byte
// pieces and all at once.
TEST(FtpBounds, ReplyLinesAndRepliesHaveBounds) {
  const std::string line_text = "Response too long: a line of more than 8192 bytes";
  const std::string lines_text = "Response too long: more than 500 lines";
  auto many = [](int n) {
    std::string r;
    for (int i = 0; i < n - 1; ++i) r += "220-banner line\r\n";
    return r + "220 ready\r\n";
  };
  struct Case {
    std::string what;
    std::string bytes;
    std::size_t replies;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"line at the bound", "220 " + std::string(8188, 'x') + "\r\n", 1, ""},
      {"line past the bound", "220 " + std::string(8189, 'x') + "\r\n", 0, line_text},
      {"endless line", "220 " + std::string(100000, 'x'), 0, line_text},
      {"long line inside a reply", "220-a\r\n" + std::string(9000, 'y') + "\r\n220 b\r\n", 0, line_text},
      {"500 lines", many(500), 1, ""},
      {"501 lines", many(501), 0, lines_text},
      {"reply after a reply", "220-a\r\n220 b\r\n331 more\r\n", 2, ""},
  };
  for (const auto& c : cases)
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.bytes.size()}) {
      const auto [got, failure] = read_replies(c.bytes, piece);
      EXPECT_EQ(got.size(), c.replies) << c.what << " / " << piece;
      EXPECT_EQ(failure, c.failure) << c.what << " / " << piece;
    }
  const auto [got, failure] = read_replies(many(500), 4096);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 220);
  EXPECT_TRUE(got[0].text.ends_with("\r\n220 ready")) << "the whole reply, trailing line end removed";
}

TEST(FtpBounds, ListingDataHasBounds) {
  struct Case {
    std::string what;
    std::vector<std::string> pieces;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"within both", {"a\nb\n", "c\n"}, ""},
      {"bytes at the bound", {std::string(60, 'x'), std::string(40, 'y')}, ""},
      {"bytes past the bound", {std::string(60, 'x'), std::string(41, 'y')}, "Listing too large: more than 100 bytes"},
      {"lines at the bound", {"1\n2\n3\n4\n", "5\n"}, ""},
      {"lines past the bound", {"1\n2\n3\n4\n", "5\n6\n"}, "Listing too large: more than 5 lines"},
  };
  for (const auto& c : cases) {
    // Bounded to 100 bytes and 5 lines: 60 plus 40 bytes pass and 60 plus 41 fail. After a
    // failure, take() returns only the pieces accepted before it.
    ListingReader reader(100, 5);
    std::string failure, fed;
    for (const auto& p : c.pieces) {
      auto r = reader.feed(p);
      if (!r) {
        failure = r.error();
        break;
      }
      fed += p;
    }
    EXPECT_EQ(failure, c.failure) << c.what;
    EXPECT_EQ(reader.take(), fed) << c.what;
  }
  // With the default bounds, a million and one newlines exceed the 1000000-line limit.
  ListingReader real;
  EXPECT_EQ(real.feed(std::string(1000001, '\n')).error(), "Listing too large: more than 1000000 lines");
}

TEST(FtpBounds, PastABoundTheConnectionIsDropped) {
  // An endless greeting line fails the connect; a reply of too many lines fails its command, and the
  // session is closed rather than reading the rest as later replies.
  std::string endless = "220 " + std::string(20000, 'x');  // within the socket buffers: written whole
  ScriptedServer greeting([&](std::uint16_t) { return std::vector<std::string>{endless}; });
  auto g = FtpSession::connect("127.0.0.1", greeting.port(), "u", "p");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "Response too long: a line of more than 8192 bytes");

  std::string tall;
  for (int i = 0; i < 600; ++i) tall += "250-more\r\n";
  // 600 "250-more" lines plus "250 done" make 601, one over the limit, so the reply fails before
  // the 257 line behind it is read.
  tall += "250 done\r\n257 \"/smuggled\"\r\n";
  ScriptedServer server([&](std::uint16_t) { return logged_in({tall}); });
  auto f = FtpSession::connect("127.0.0.1", server.port(), "u", "p");
  ASSERT_TRUE(f) << f.error();
  auto c = f->cwd("/x");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Response too long: more than 500 lines");
  EXPECT_FALSE(f->is_alive());
}

TEST(FtpScripted, QuotedWorkingFolderAndClosedControlConnection) {
  // In a 257 reply the folder is quoted and an inner quote is doubled, so the text reads as /a "q"
  // b. The script has nothing left, so the next PWD finds the connection closed.
  ScriptedServer server([](std::uint16_t) { return logged_in({"257 \"/a \"\"q\"\" b\" is current\r\n"}); });
  auto f = FtpSession::connect("127.0.0.1", server.port(), "u", "p");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pwd().value(), "/a \"q\" b");
  auto gone = f->pwd();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("Connection error: ")) << gone.error();
}

}  // namespace
}  // namespace zandrel_functions::fs_ftp
