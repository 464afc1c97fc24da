/*
 * Tests RegistryHive, a tree of keys and typed values under separate roots that can be saved to a
 * file and loaded back. Each test gets its own temporary directory built from the process id and
 * the test name, and that directory is wiped before and after the test. File-backed hives keep the
 * file one folder down, so the hive must create that folder, and the tests check its mode. The
 * checks cover name matching, failure texts, the depth limit, the file round trip, rejected files,
 * kills in the middle of a save and failed saves.
 */
#include "host-platform/registry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {
namespace fs = std::filesystem;
using namespace platform::registry;

class RegistryHiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep directories apart across concurrent test processes and across
    // tests in one run.
    dir_ = fs::temp_directory_path() / ("registry_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // This clears leftovers from an earlier run that ended with the same pid and test name before
    // its TearDown ran.
    fs::remove_all(dir_);
    file_ = dir_ / "varnolt" / "registry.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reads the whole file as bytes; a missing file gives an empty string because the failed stream
  // copies nothing.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_, file_;
};

// Key names match regardless of case, including non-ASCII letters such as "Ä" and "ä", but a key
// keeps the spelling it was first created with.
TEST_F(RegistryHiveTest, NamesMatchWithoutCaseAndKeepTheirCase) {
  RegistryHive h;
  ASSERT_TRUE(h.create_key(Root::CurrentUser, "", "Software\\Zeta"));
  ASSERT_TRUE(h.create_key(Root::CurrentUser, "SOFTWARE", "alpha\\Ärger"));
  ASSERT_TRUE(h.create_key(Root::CurrentUser, "software", "ZETA"));  // exists: kept as written first
  ASSERT_TRUE(h.create_key(Root::CurrentUser, "software\\ALPHA", "ärger"));
  auto l = h.read_key(Root::CurrentUser, "Software");
  ASSERT_TRUE(l);
  // "alpha" comes before "Zeta", so the listing is sorted without regard to case; a plain byte
  // order would put "Zeta" first.
  EXPECT_EQ(l->keys, (std::vector<std::string>{"alpha", "Zeta"}));
  auto deep = h.read_key(Root::CurrentUser, "software\\Alpha");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->keys, (std::vector<std::string>{"Ärger"}));

  // Values keep the order they were first set in: "Second" stays at index 0 after "SECOND"
  // replaces its type and data.
  ASSERT_TRUE(h.set_value(Root::CurrentUser, "Software", "Second", REG_DWORD, {1, 0, 0, 0}));
  ASSERT_TRUE(h.set_value(Root::CurrentUser, "Software", "first", REG_SZ, {'a', 0}));
  ASSERT_TRUE(h.set_value(Root::CurrentUser, "Software", "SECOND", REG_BINARY, {9}));  // replaced in place
  l = h.read_key(Root::CurrentUser, "Software");
  ASSERT_EQ(l->values.size(), 2u);
  // The stored name keeps its first spelling "Second", while the type and data come from the later
  // call.
  EXPECT_EQ(l->values[0], (RawValue{"Second", REG_BINARY, {9}}));
  EXPECT_EQ(l->values[1].name, "first");
  // The roots are separate trees.
  EXPECT_FALSE(h.read_key(Root::LocalMachine, "Software"));
}

TEST_F(RegistryHiveTest, FailuresCarryTheSystemText) {
  RegistryHive h;
  ASSERT_TRUE(h.create_key(Root::CurrentUser, "", "A\\B"));
  // Every result is computed when the array is initialised, in order, against the same hive
  // holding only A\B; since each one fails, none of them affects the cases after it.
  struct Case {
    const char* what;
    common::Result<void> got;
    const char* text;
  } cases[] = {
      {"open missing", h.open_key(Root::CurrentUser, "Nope"), "No such file or directory (os error 2)"},
      {"empty component", h.open_key(Root::CurrentUser, "A\\\\B"), "No such file or directory (os error 2)"},
      {"set under missing", h.set_value(Root::CurrentUser, "Nope", "v", REG_SZ, {}),
       "No such file or directory (os error 2)"},
      {"delete missing value", h.delete_value(Root::CurrentUser, "A", "v"), "No such file or directory (os error 2)"},
      {"delete missing key", h.delete_key(Root::CurrentUser, "A", "C"), "No such file or directory (os error 2)"},
      {"delete key with sub-keys", h.delete_key(Root::CurrentUser, "", "A"), "Directory not empty (os error 39)"},
      {"delete the root", h.delete_key(Root::CurrentUser, "", ""), "Invalid argument (os error 22)"},
      {"create empty component", h.create_key(Root::CurrentUser, "A", "x\\\\y"), "Invalid argument (os error 22)"},
      {"create under missing", h.create_key(Root::CurrentUser, "Nope", "x"), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().display(), c.text) << c.what;
  }
  // Nothing above changed the tree.
  EXPECT_EQ(h.read_key(Root::CurrentUser, "A")->keys, std::vector<std::string>{"B"});
  // Lower-case names still match for deletion; B must go before A, because a key with sub-keys
  // cannot be deleted.
  EXPECT_TRUE(h.delete_key(Root::CurrentUser, "A", "b"));
  EXPECT_TRUE(h.delete_key(Root::CurrentUser, "", "a"));
  EXPECT_TRUE(h.read_key(Root::CurrentUser, "")->keys.empty());
}

// chain holds exactly kMaxDepth components, "k" followed by kMaxDepth-1 copies of "\k"; for a
// limit of 3 it is "k\k\k", so a key below it would be one level too deep.
TEST_F(RegistryHiveTest, DepthIsBounded) {
  RegistryHive h;
  std::string chain = "k";
  for (std::size_t i = 1; i < kMaxDepth; ++i) chain += "\\k";
  ASSERT_TRUE(h.create_key(Root::CurrentUser, "", chain));
  EXPECT_FALSE(h.create_key(Root::CurrentUser, chain, "one-more"));
  // A hive that deep still reads back.
  RegistryHive copy;
  // The serialized form of the deepest allowed tree must be accepted by load_text, so saving and
  // loading share the same limit.
  EXPECT_TRUE(copy.load_text(h.serialize()));
}

TEST_F(RegistryHiveTest, SurvivesARestartWithEveryKindOfValue) {
  // Data is raw bytes stored as given whatever the type, including empty data, the empty default
  // name, a type number outside the named set and a non-ASCII name.
  const std::vector<RawValue> values = {
      {"", REG_SZ, {'d', 0, 0, 0}},
      {"sz", REG_SZ, {'h', 0, 'i', 0, 0, 0}},
      {"expand", REG_EXPAND_SZ, {'%', 0, 0, 0}},
      {"multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {"dword", REG_DWORD, {1, 2, 3, 4}},
      {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"binary", REG_BINARY, {0, 255, 16}},
      {"none", REG_NONE, {}},
      {"odd kind", 0xFFFFFFFFu, {7}},
      {"Ünïcødé", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}},
  };
  {
    // The scope ends this hive before the file is inspected and opened again.
    RegistryHive h(file_);
    ASSERT_TRUE(h.create_key(Root::LocalMachine, "", "SOFTWARE\\Vendor"));
    for (const auto& v : values)
      ASSERT_TRUE(h.set_value(Root::LocalMachine, "SOFTWARE\\Vendor", v.name, v.type, v.data));
    ASSERT_TRUE(h.create_key(Root::CurrentConfig, "", "Cfg"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may use its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No ".tmp" file is left beside the registry file once the saves are done.
  EXPECT_FALSE(fs::exists(fs::path(file_).concat(".tmp")));

  RegistryHive again(file_);
  // A lookup in a different case after reloading shows that case-insensitive matching also holds
  // for keys read from the file.
  const auto l = again.read_key(Root::LocalMachine, "software\\vendor");
  ASSERT_TRUE(l);
  // The vectors are compared whole, so names, types, bytes and order all survive the round trip.
  EXPECT_EQ(l->values, values);
  EXPECT_TRUE(again.open_key(Root::CurrentConfig, "CFG"));
}

// Each text fails differently: it is not JSON, has an unknown root name, has two sibling keys that
// differ only in case, has data "abc" the loader rejects, has a negative type, has a key name
// containing the separator, or has the wrong format tag.
TEST_F(RegistryHiveTest, MalformedFileStartsEmptyAndIsKeptAside) {
  const char* texts[] = {
      "not json",
      R"({"format":"varnolt-registry 1","roots":{"HKXX":{"name":"","keys":[],"values":[]}}})",
      R"({"format":"varnolt-registry 1","roots":{"HKCU":{"name":"","keys":[{"name":"a","keys":[],"values":[]},{"name":"A","keys":[],"values":[]}],"values":[]}}})",
      R"({"format":"varnolt-registry 1","roots":{"HKCU":{"name":"","keys":[],"values":[{"name":"v","type":1,"data":"abc"}]}}})",
      R"({"format":"varnolt-registry 1","roots":{"HKCU":{"name":"","keys":[],"values":[{"name":"v","type":-1,"data":""}]}}})",
      R"({"format":"varnolt-registry 1","roots":{"HKCU":{"name":"","keys":[{"name":"a\\b","keys":[],"values":[]}],"values":[]}}})",
      R"({"format":"other","roots":{}})",
  };
  for (const char* text : texts) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
    RegistryHive h(file_);
    // A rejected file does not make the constructor fail: the hive starts with an empty tree.
    EXPECT_TRUE(h.read_key(Root::CurrentUser, "")->keys.empty()) << text;
    ASSERT_TRUE(h.create_key(Root::CurrentUser, "", "fresh"));
    // The ".bak" copy holds the rejected text byte for byte.
    EXPECT_EQ(read(fs::path(file_).concat(".bak")), text);
    RegistryHive again(file_);
    EXPECT_TRUE(again.open_key(Root::CurrentUser, "fresh")) << text;
    // Wiping the directory stops one round's ".bak" from showing up in the next round.
    fs::remove_all(dir_);
  }
}

// A child process keeps saving large values until it is killed at a different moment each round;
// the file must then load cleanly and still hold whole values.
TEST_F(RegistryHiveTest, AKillDuringASaveLeavesTheOldOrTheNewFile) {
  {
    RegistryHive h(file_);
    ASSERT_TRUE(h.create_key(Root::CurrentUser, "", "base"));
  }
  // The delays are 30, 47, ... up to 149 ms, so the kills land at different points of a save.
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RegistryHive h(file_);
      // Big values make each save take long enough to be cut in the middle.
      std::vector<std::uint8_t> blob(1 << 20, 0xAB);
      // Cycling through four names keeps the file to at most four 1 MiB values while each save
      // rewrites it; the loop never ends, so the child only stops when it is killed.
      for (std::uint32_t i = 0;; ++i)
        (void)h.set_value(Root::CurrentUser, "base", "v" + std::to_string(i % 4), REG_BINARY, blob);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    RegistryHive h(file_);
    ASSERT_TRUE(h.open_key(Root::CurrentUser, "base")) << "round " << round;
    // A ".bak" here would mean the reopened hive found a torn file and set it aside.
    EXPECT_FALSE(fs::exists(fs::path(file_).concat(".bak"))) << "the file never failed to parse";
    const auto contents = h.read_key(Root::CurrentUser, "base");
    // Every value that survived must be complete; a half-written one would be shorter than 1 MiB.
    for (const auto& v : contents->values) EXPECT_EQ(v.data.size(), 1u << 20);
  }
}

// When the save of a change fails, the change must be undone in memory, so the tree keeps matching
// the last good file.
TEST_F(RegistryHiveTest, AFailedSaveUndoesTheChange) {
  RegistryHive h(file_);
  ASSERT_TRUE(h.create_key(Root::CurrentUser, "", "kept"));
  // A folder in the file's place: the write fails whatever rights the test runs with.
  fs::remove(file_);
  fs::create_directories(fs::path(file_) / "inside");
  auto r = h.create_key(Root::CurrentUser, "", "lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Is a directory (os error 21)");
  // The key whose save failed is gone, while the key saved earlier is still there.
  EXPECT_FALSE(h.open_key(Root::CurrentUser, "lost"));
  EXPECT_TRUE(h.open_key(Root::CurrentUser, "kept"));
}

}  // namespace
