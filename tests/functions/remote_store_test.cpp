#include "functions/remote/store.hpp"
#include "support/ftp_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zandrel_functions::remote {
namespace {

namespace fs = std::filesystem;
namespace journal = platform::journal;
using common::TextResult;

const std::string kOld = "the old contents";
const std::string kNew(100, 'n');

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A server over a folder of this disk that cannot rename over a file, whose every request can be cut (the
// connection fails before or after the server did it) or end the process, as a kill at that step would.
struct FolderServer {
  std::string root;
  bool cannot_replace = true;
  std::size_t keep = std::string::npos;  // bytes a write keeps
  int die_at = 0;                        // the request (from 1) before which the process is killed
  int cut_at = 0;                        // the request whose connection fails
  bool cut_after = false;                // ... after the server did it
  bool hide_dot = false;                 // sizes of hidden names are not told
  bool fake_renames = false;             // a rename of a file that is there is answered but not done
  int calls = 0;
  bool broken = false;

  std::string at(const std::string& path) const { return root + path; }
  template <class Op>
  bool call(Op op) {
    const int n = ++calls;
    if (n == die_at) ::kill(::getpid(), SIGKILL);
    if (broken) return false;
    if (n == cut_at) {
      broken = true;
      if (cut_after) (void)op();
      return false;
    }
    return op();
  }
  bool rename_free(const std::string& from, const std::string& to) {
    return ::renameat2(AT_FDCWD, at(from).c_str(), AT_FDCWD, at(to).c_str(), RENAME_NOREPLACE) == 0;
  }

  StoreSteps steps() {
    StoreSteps s;
    s.write = [this](const PieceSource& source, const std::string& temp, bool& may_remain) -> TextResult<void> {
      may_remain = true;
      std::string body;
      while (auto piece = source()) {
        if (piece->empty()) break;
        body += *piece;
      }
      const bool ok = call([&] {
        std::ofstream(at(temp)) << body.substr(0, keep);
        return true;
      });
      if (!ok) return common::err(std::string("cut"));
      return {};
    };
    s.place = [this](const std::string& temp, const std::string& target) {
      bool refused = false;
      const bool ok = call([&] {
        if (cannot_replace && fs::exists(at(target))) {
          refused = true;
          return false;
        }
        return fake_renames || ::rename(at(temp).c_str(), at(target).c_str()) == 0;
      });
      if (ok) return Placing{};
      return Placing{common::err(std::string("550 cannot rename over a file")), refused, true};
    };
    s.rename = [this](const std::string& from, const std::string& to) -> TextResult<void> {
      if (!call([&] { return fake_renames ? fs::exists(at(from)) : rename_free(from, to); }))
        return common::err(std::string("rename refused"));
      return {};
    };
    s.remove = [this](const std::string& p) {
      return call([&] { return ::unlink(at(p).c_str()) == 0 || errno == ENOENT; });
    };
    s.stored_size = [this](const std::string& p) -> TextResult<std::optional<std::uint64_t>> {
      std::optional<std::uint64_t> size;
      if (!call([&] {
            struct stat st {};
            if ((hide_dot && fs::path(p).filename().string().starts_with(".")) || ::stat(at(p).c_str(), &st) != 0)
              return false;
            size = static_cast<std::uint64_t>(st.st_size);
            return true;
          }))
        return common::err(std::string("SIZE failed"));
      return size;
    };
    s.put_back = cleaning().put_back;
    s.connection_failed = [this] { return broken; };
    return s;
  }
  CleanSteps cleaning() {
    CleanSteps c;
    c.remove = [this](const std::string& p) { return ::unlink(at(p).c_str()) == 0 || errno == ENOENT; };
    c.put_back = [this](const std::string& aside, const std::string& name) {
      if (fs::exists(at(name))) return PutBack::taken;
      if (rename_free(aside, name)) return PutBack::done;
      return errno == ENOENT ? PutBack::missing : PutBack::failed;
    };
    c.connection_failed = [] { return false; };
    c.size = [this](const std::string& p) -> std::optional<std::uint64_t> {
      struct stat st {};
      if (::stat(at(p).c_str(), &st) != 0) return std::nullopt;
      return static_cast<std::uint64_t>(st.st_size);
    };
    return c;
  }
};

PieceSource pieces_of(const std::string& body) {
  auto at = std::make_shared<std::size_t>(0);
  return [body, at]() -> std::optional<std::string_view> {
    const std::size_t n = std::min<std::size_t>(16, body.size() - *at);
    std::string_view piece(body.data() + *at, n);
    *at += n;
    return piece;
  };
}

class RemoteStore : public ::testing::Test {
 protected:
  void TearDown() override {
    journal::close();
    fs::remove_all(root_);
  }
  // The server's folder and a state folder beside it.
  const std::string root_ = ftp_test::fresh_folder("store").string();
  const std::string state_ = root_ + "/state";
  const std::string server_ = (fs::create_directories(root_ + "/server"), root_ + "/server");

  // The folder as a user expects it after any end of a store: the file whole under its name, no hidden names.
  void expect_whole(const char* what, int step) {
    EXPECT_EQ(names_in(server_), std::vector<std::string>{"f.bin"}) << what << " at request " << step;
    const auto body = read_all(server_ + "/f.bin");
    EXPECT_TRUE(body == kOld || body == kNew) << what << " at request " << step << ": " << body;
  }
};

// Requests of an overwrite on a server that cannot rename over a file: write, read the temporary's size,
// place (refused), step aside, ask whether the name is free, rename in, read the size back, remove the aside.
constexpr int kOverwriteRequests = 8;

TEST_F(RemoteStore, ACutAtAnyStepOfAnOverwriteLeavesTheNameWholeOnceTheNextSessionCleans) {
  for (int step = 1; step <= kOverwriteRequests; ++step) {
    for (const bool after : {false, true}) {
      const char* what = after ? "cut after the server did it" : "cut before the server did it";
      std::ofstream(server_ + "/f.bin") << kOld;
      FolderServer server{server_};
      server.cut_at = step;
      server.cut_after = after;
      Leftovers account;
      auto stored = store_via_temporary(server.steps(), pieces_of(kNew), "/f.bin", account);
      if (stored) EXPECT_EQ(read_all(server_ + "/f.bin"), kNew) << what << " at request " << step;
      // The next session to the account cleans what the cut left.
      FolderServer next{server_};
      clean_leftovers(account, next.cleaning());
      EXPECT_TRUE(account.empty()) << what << " at request " << step;
      expect_whole(what, step);
      if (!stored && !fs::exists(server_ + "/f.bin")) break;
    }
  }
}

TEST_F(RemoteStore, AKillAtAnyStepOfAnOverwriteIsMendedByTheNextSessionAfterTheNextStart) {
  for (int step = 1; step <= kOverwriteRequests + 1; ++step) {
    std::ofstream(server_ + "/f.bin") << kOld;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      journal::open(state_);
      FolderServer server{server_};
      server.die_at = step;
      auto account = leftovers_of("acct");
      (void)store_via_temporary(server.steps(), pieces_of(kNew), "/f.bin", *account);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WIFSIGNALED(status), step <= kOverwriteRequests) << step;
    // The next start takes the journal over; the next session to the account cleans its names.
    journal::close();
    ASSERT_TRUE(journal::open(state_).said.empty());
    Leftovers account("acct");
    FolderServer next{server_};
    clean_leftovers(account, next.cleaning());
    EXPECT_TRUE(account.empty()) << step;
    expect_whole("killed", step);
    if (step > kOverwriteRequests) EXPECT_EQ(read_all(server_ + "/f.bin"), kNew);
    journal::close();
    fs::remove_all(state_);
  }
}

TEST_F(RemoteStore, AnAsideWhoseNameWasTakenGoesForAnOverwriteAndIsKeptBesideForAMove) {
  struct Case {
    journal::Kind kind;
    bool taken;
    std::vector<std::string> names;  // what the folder holds once cleaned
  };
  const auto now = std::time(nullptr);
  // The first kept name is taken as well (for the clean-up's second and the next): the next number is used.
  const std::vector<std::string> kept_taken = {journal::kept_name("/f.bin", now, 1),
                                               journal::kept_name("/f.bin", now + 1, 1)};
  const std::vector<Case> cases = {
      {journal::Kind::aside, false, {"f.bin"}},
      {journal::Kind::aside, true, {"f.bin"}},
      {journal::Kind::moved, false, {"f.bin"}},
      {journal::Kind::moved, true, {"f.bin", "kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.kind)) + (c.taken ? " taken" : " free"));
    fs::remove_all(server_);
    fs::create_directories(server_);
    std::ofstream(server_ + "/.f.bin.aside") << kOld;
    if (c.taken) std::ofstream(server_ + "/f.bin") << kNew;
    for (const auto& k : kept_taken) std::ofstream(server_ + k) << "another";
    Leftovers account;
    account.add({Leftover{0, {c.kind, "acct", "/.f.bin.aside", "/f.bin"}}});
    FolderServer next{server_};
    clean_leftovers(account, next.cleaning());
    EXPECT_TRUE(account.empty());
    EXPECT_EQ(read_all(server_ + "/f.bin"), c.taken ? kNew : kOld);
    for (const auto& k : kept_taken) fs::remove(server_ + k);
    auto names = names_in(server_);
    if (names.size() == 2) {
      EXPECT_TRUE(names[1].starts_with("f.bin (kept ") && names[1].ends_with(" 2)")) << names[1];
      EXPECT_EQ(read_all(server_ + "/" + names[1]), kOld);
      names[1] = "kept";
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(RemoteStore, AServerThatKeepsFewerBytesFailsTheStoreAndKeepsTheOldFile) {
  struct Case {
    const char* what;
    bool exists;
    bool cannot_replace;
  };
  for (const auto& c : {Case{"a new name", false, false}, Case{"over a file, renamed over", true, false},
                        Case{"over a file stepped aside", true, true}}) {
    fs::remove(server_ + "/f.bin");
    if (c.exists) std::ofstream(server_ + "/f.bin") << kOld;
    FolderServer server{server_};
    server.keep = 50;
    server.cannot_replace = c.cannot_replace;
    Leftovers account;
    auto stored = store_via_temporary(server.steps(), pieces_of(kNew), "/f.bin", account);
    ASSERT_FALSE(stored) << c.what;
    EXPECT_EQ(stored.error(), "the server kept 50 of 100 bytes") << c.what;
    EXPECT_TRUE(account.empty()) << c.what;
    // The short file never takes the name: the old one stays, or nothing is there.
    EXPECT_EQ(names_in(server_), c.exists ? std::vector<std::string>{"f.bin"} : std::vector<std::string>{}) << c.what;
    if (c.exists) EXPECT_EQ(read_all(server_ + "/f.bin"), kOld) << c.what;
  }
}

TEST_F(RemoteStore, AnyStoreFirstCleansWhatEarlierWritesToTheAccountLeft) {
  // An earlier write to another file was cut: its temporary stayed, and its old file stands aside (the new
  // one never took the name); another's old file stands aside of a name that holds its new file whole.
  std::ofstream(server_ + "/.g.bin.tmp1") << "part";
  std::ofstream(server_ + "/.g.bin.old1") << kOld;
  std::ofstream(server_ + "/.h.bin.old1") << kOld;
  std::ofstream(server_ + "/h.bin") << kNew;
  Leftovers account;
  account.add({Leftover{0, journal::Entry{journal::Kind::temporary, {}, "/.g.bin.tmp1", {}}},
               Leftover{0, journal::Entry{journal::Kind::aside, {}, "/.g.bin.old1", "/g.bin"}},
               Leftover{0, journal::Entry{journal::Kind::aside, {}, "/.h.bin.old1", "/h.bin"}}});
  FolderServer server{server_};
  ASSERT_TRUE(store_via_temporary(server.steps(), pieces_of(kNew), "/f.bin", account));
  EXPECT_TRUE(account.empty());
  EXPECT_EQ(names_in(server_), (std::vector<std::string>{"f.bin", "g.bin", "h.bin"}));
  EXPECT_EQ(read_all(server_ + "/g.bin"), kOld);
  EXPECT_EQ(read_all(server_ + "/h.bin"), kNew);
}

// A server that hides dot names cannot tell the temporary's size: the old file steps aside and the new one is
// checked only once it holds the name. Killed or cut off right then, the next session keeps the old file beside
// the name unless the name holds the new file whole.
TEST_F(RemoteStore, AnOldFileWhoseReplacementWasNeverCheckedIsKeptBesideUnlessTheNameHoldsItWhole) {
  // Requests: write, the temporary's size (hidden), step aside, whether the name is free, rename in, the size
  // under the name.
  constexpr int kCheck = 6;
  for (const bool keeps_less : {false, true}) {
    for (const bool killed : {false, true}) {
      SCOPED_TRACE(std::string(keeps_less ? "keeps less" : "keeps all") + (killed ? ", killed" : ", cut off"));
      fs::remove_all(server_);
      fs::create_directories(server_);
      std::ofstream(server_ + "/f.bin") << kOld;
      const auto server_at = [&] {
        FolderServer server{server_};
        server.hide_dot = true;
        if (keeps_less) server.keep = 50;
        return server;
      };
      if (killed) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          journal::open(state_);
          auto server = server_at();
          server.die_at = kCheck;
          (void)store_via_temporary(server.steps(), pieces_of(kNew), "/f.bin", *leftovers_of("acct"));
          ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_TRUE(journal::open(state_).said.empty());
      }
      Leftovers account("acct");
      if (!killed) {
        auto server = server_at();
        server.cut_at = kCheck;
        ASSERT_FALSE(store_via_temporary(server.steps(), pieces_of(kNew), "/f.bin", account));
      }
      auto next = server_at();
      clean_leftovers(account, next.cleaning());
      EXPECT_TRUE(account.empty());
      auto names = names_in(server_);
      ASSERT_EQ(names.size(), keeps_less ? 2u : 1u);
      EXPECT_EQ(read_all(server_ + "/f.bin"), keeps_less ? kNew.substr(0, 50) : kNew);
      if (keeps_less) {
        EXPECT_TRUE(names[1].starts_with("f.bin (kept ")) << names[1];
        EXPECT_EQ(read_all(server_ + "/" + names[1]), kOld);
      }
      journal::close();
      fs::remove_all(state_);
    }
  }
}

// Every rename is answered and none done: whether the temporary goes over the file at once or the old file steps
// aside first, the old file is never taken for a short new one.
TEST_F(RemoteStore, ARenameAnsweredButNotDoneFailsAndLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* what;
    bool cannot_replace;
    bool hide_dot;
  };
  for (const auto& c :
       {Case{"renamed over the file", false, false}, Case{"the old file stepping aside first", true, false},
        Case{"the temporary's size hidden", false, true}}) {
    SCOPED_TRACE(c.what);
    std::ofstream(server_ + "/f.bin") << kOld;
    FolderServer server{server_};
    server.cannot_replace = c.cannot_replace;
    server.hide_dot = c.hide_dot;
    server.fake_renames = true;
    Leftovers account;
    auto stored = store_via_temporary(server.steps(), pieces_of(kNew), "/f.bin", account);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), kNotRenamed);
    EXPECT_TRUE(account.empty());
    EXPECT_EQ(names_in(server_), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(read_all(server_ + "/f.bin"), kOld);
  }
}

// What a session finds of a name it cleans: an entry whose file is gone settles whatever its kind, and a file
// that is no longer the size its writer recorded is not touched.
TEST_F(RemoteStore, AnEntryWhoseFileIsGoneOrAnotherSettlesWithoutTouchingIt) {
  struct Case {
    const char* what;
    journal::Entry entry;
    std::vector<std::string> names;  // what the folder holds once cleaned
  };
  const std::vector<Case> cases = {
      {"a moved source never set aside", {journal::Kind::moved, {}, "/.f.bin.abcdef", "/f.bin", {}, 16, {}}, {"f.bin"}},
      {"an old file never set aside",
       {journal::Kind::unchecked, {}, "/.f.bin.abcdef", "/f.bin", {}, {}, 100},
       {"f.bin"}},
      {"a temporary gone", {journal::Kind::temporary, {}, "/.f.bin.abcdef", "/f.bin", {}, 100, {}}, {"f.bin"}},
      {"a temporary of another size",
       {journal::Kind::temporary, {}, "/.f.bin.abcdef", "/f.bin", {}, 7, {}},
       {".f.bin.abcdef", "f.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(server_);
    fs::create_directories(server_);
    std::ofstream(server_ + "/f.bin") << kOld;
    if (c.names.size() == 2) std::ofstream(server_ + "/.f.bin.abcdef") << "another file";
    Leftovers account;
    account.add({Leftover{0, c.entry}});
    FolderServer next{server_};
    clean_leftovers(account, next.cleaning());
    EXPECT_TRUE(account.empty()) << "settled, not asked again by every session";
    EXPECT_EQ(names_in(server_), c.names);
    EXPECT_EQ(read_all(server_ + "/f.bin"), kOld);
  }
}

}  // namespace
}  // namespace zandrel_functions::remote
