/*
 * Exercises AppConfig, a store of JSON settings kept in config.json inside a named folder under a
 * parent path. create_in loads the file, get and get_json read keys, set and set_json change
 * memory, and save writes the file. update runs a change on settings reread from the file and
 * writes them only if the change is accepted. Each test works in its own TempDir and inspects
 * files and permission bits directly with stat, slurp and spit. The cases cover unparsable and
 * unreadable files, failed saves, symlinked files and two stores sharing one folder from many
 * threads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "client-config/config.hpp"

namespace fs = std::filesystem;
using client_config::AppConfig;

namespace {
// Makes a fresh folder from a mkdtemp template on construction and removes it and everything
// inside on destruction, so each test or loop pass starts empty.
struct TempDir {
  fs::path path;
  TempDir() {
    // The template must be a writable char array because mkdtemp replaces the trailing XXXXXX in
    // place.
    char tmpl[] = "/tmp/varnolt-config-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};
// Reads the whole file as raw bytes, with no newline translation, for exact comparison with
// expected text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Overwrites the file with exactly these bytes; the temporary stream is flushed and closed at the
// end of the statement.
void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
}  // namespace

// A missing file gives no settings, yet create_in already makes both the nested parent and the
// folder with rights 0700; the file appears only on save, as an empty object with no newline.
TEST(AppConfig, MissingFileGivesEmptySettingsAndCreatesThePrivateFolder) {
  TempDir t;
  auto cfg = AppConfig::create_in(t.path / "nested", "varnolt");
  EXPECT_FALSE(cfg.get_json("ui.ftp_connections"));
  struct stat st {};
  ASSERT_EQ(::stat((t.path / "nested" / "varnolt").c_str(), &st), 0);
  // Only the permission bits are compared; masking with 0777 drops the file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(t.path / "nested" / "varnolt" / "config.json"));
  cfg.save();
  EXPECT_EQ(slurp(t.path / "nested" / "varnolt" / "config.json"), "{}");
}

TEST(AppConfig, UnreadableContentGivesEmptySettings) {
  // Each input must be rejected whole: a top-level array, an object followed by extra text, a
  // string holding invalid UTF-8, an empty file and a cut-off object.
  for (const std::string bad : {"[1,2]", "{\"a\":1} trailing", "{\"a\":\"\xFF\"}", "", "{"}) {
    TempDir t;
    fs::create_directories(t.path / "varnolt");
    spit(t.path / "varnolt" / "config.json", bad);
    auto cfg = AppConfig::create_in(t.path, "varnolt");
    // Streaming the input after the check names the failing case in the output.
    EXPECT_FALSE(cfg.get_json("a")) << bad;
  }
}

// Saving keeps keys that were loaded but never touched, sorts keys at every depth, indents by two
// spaces, writes empty objects and arrays compactly, adds no trailing newline and gives the file
// rights 0600.
TEST(AppConfig, SaveKeepsOtherKeysSortsNestedKeysAndIsPrivate) {
  TempDir t;
  fs::create_directories(t.path / "varnolt");
  spit(t.path / "varnolt" / "config.json", R"({"zeta": {"b": 1, "a": [true, null]}, "alpha": "x"})");
  auto cfg = AppConfig::create_in(t.path, "varnolt");
  nlohmann::json conn = {{"name", "srv"},
                         {"host", "h"},
                         {"port", 21},
                         {"empty", nlohmann::json::object()},
                         {"list", nlohmann::json::array()}};
  // The key is one top-level name holding a dot; the expected output shows it is stored literally,
  // not as a nested path.
  cfg.set("ui.ftp_connections", std::vector<nlohmann::json>{conn});
  cfg.save();
  const auto file = t.path / "varnolt" / "config.json";
  EXPECT_EQ(slurp(file),
            "{\n"
            "  \"alpha\": \"x\",\n"
            "  \"ui.ftp_connections\": [\n"
            "    {\n"
            "      \"empty\": {},\n"
            "      \"host\": \"h\",\n"
            "      \"list\": [],\n"
            "      \"name\": \"srv\",\n"
            "      \"port\": 21\n"
            "    }\n"
            "  ],\n"
            "  \"zeta\": {\n"
            "    \"a\": [\n"
            "      true,\n"
            "      null\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The write leaves no config.tmp behind in the folder.
  EXPECT_FALSE(fs::exists(t.path / "varnolt" / "config.tmp"));
  // Reloading gives the same values back.
  auto again = AppConfig::create_in(t.path, "varnolt");
  // at(0) would throw if the reloaded array were empty, so this also proves the element survived
  // the round trip.
  EXPECT_EQ(again.get<std::vector<nlohmann::json>>("ui.ftp_connections")->at(0)["name"], "srv");
}

// A typed get answers nothing when the stored JSON does not convert: an object is not a vector of
// ints, but it does convert to a map from string to int.
TEST(AppConfig, GetOfWrongTypeAnswersNone) {
  TempDir t;
  auto cfg = AppConfig::create_in(t.path, "varnolt");
  cfg.set_json("k", nlohmann::json{{"a", 1}});
  EXPECT_FALSE(cfg.get<std::vector<int>>("k"));
  EXPECT_TRUE((cfg.get<std::map<std::string, int>>("k")));
}

// An unparsable file is reported on stderr at load; the first accepted update copies it to the
// first free backup name, here config.json.bak.1 because config.json.bak already exists, and then
// writes the new settings.
TEST(AppConfig, AnUnparsableFileIsSetAsideBesideItWithoutReplacingTheUsersOwnBackup) {
  TempDir t;
  fs::create_directories(t.path / "varnolt");
  // The trailing comma inside the object makes this invalid JSON.
  const std::string typo = R"({"ui.ftp_connections": [{"name": "a",}]})";
  spit(t.path / "varnolt" / "config.json", typo);
  spit(t.path / "varnolt" / "config.json.bak", "mine");
  // CaptureStderr and GetCapturedStderr are gtest internals that collect whatever is written to
  // stderr between the two calls.
  testing::internal::CaptureStderr();
  auto cfg = AppConfig::create_in(t.path, "varnolt");
  const std::string at_start = testing::internal::GetCapturedStderr();
  EXPECT_NE(at_start.find("config.json\" does not read as a JSON object"), std::string::npos) << at_start;
  testing::internal::CaptureStderr();
  // update hands the lambda a Change whose data is edited in place; returning an empty TextResult
  // accepts the change and triggers the write.
  ASSERT_TRUE(cfg.update([](client_config::Change& c) {
    c.data["x"] = 1;
    return common::TextResult<>{};
  }));
  const std::string at_save = testing::internal::GetCapturedStderr();
  EXPECT_NE(at_save.find("config.json.bak.1\""), std::string::npos) << at_save;
  EXPECT_EQ(slurp(t.path / "varnolt" / "config.json.bak"), "mine");
  EXPECT_EQ(slurp(t.path / "varnolt" / "config.json.bak.1"), typo);
  // Only the new key is written, since the unparsable content contributed no settings.
  EXPECT_EQ(slurp(t.path / "varnolt" / "config.json"), "{\n  \"x\": 1\n}");
  // Set aside once: the next save makes no further copy.
  ASSERT_TRUE(cfg.update([](client_config::Change& c) {
    c.data["y"] = 2;
    return common::TextResult<>{};
  }));
  EXPECT_FALSE(fs::exists(t.path / "varnolt" / "config.json.bak.2"));
}

// When config.json exists but cannot be read, update refuses to write, the plain save leaves it
// alone too, and the refused change is not kept in memory.
TEST(AppConfig, AFileThatCannotBeReadIsNeverReplaced) {
  TempDir t;
  // A folder in the file's place cannot be read whatever rights the test runs with.
  fs::create_directories(t.path / "varnolt" / "config.json");
  spit(t.path / "varnolt" / "config.json" / "inside", "x");
  testing::internal::CaptureStderr();
  auto cfg = AppConfig::create_in(t.path, "varnolt");
  const std::string at_start = testing::internal::GetCapturedStderr();
  // The message carries the OS error text in the same form the error tests check.
  EXPECT_NE(at_start.find("cannot be read (Is a directory (os error 21))"), std::string::npos) << at_start;
  auto saved = cfg.update([](client_config::Change& c) {
    c.data["x"] = 1;
    return common::TextResult<>{};
  });
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("cannot be read"), std::string::npos) << saved.error();
  // The plain save returns nothing to check; the test only confirms the contents under the entry
  // are untouched.
  cfg.save();
  EXPECT_EQ(slurp(t.path / "varnolt" / "config.json" / "inside"), "x");
  EXPECT_FALSE(cfg.get_json("x"));
}

// Each case breaks the path between a good load and an update; update must then fail with the
// exact OS message and leave memory as on disk, dropping the new key and keeping the loaded one.
TEST(AppConfig, AFailedSaveSaysWhyAndKeepsTheSettingsInMemoryAsOnDisk) {
  struct Case {
    const char* what;
    // prepare receives the parent passed to create_in; each capture-less lambda below converts to
    // this plain function pointer.
    void (*prepare)(const fs::path& parent);
    std::string text;
  } cases[] = {
      {"the folder's name taken by a file",
       [](const fs::path& parent) {
         // Replaces the settings folder with a plain file, so any path inside it fails with
         // ENOTDIR.
         fs::remove_all(parent / "varnolt");
         spit(parent / "varnolt", "a file");
       },
       "/varnolt/config.json\": Not a directory (os error 20)"},
      {"config.json taken by a folder since the start",
       [](const fs::path& parent) {
         // Makes config.json a non-empty folder, so opening it as a file fails with EISDIR.
         fs::remove(parent / "varnolt" / "config.json");
         fs::create_directories(parent / "varnolt" / "config.json" / "inside");
       },
       "/varnolt/config.json\": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::create_directories(t.path / "varnolt");
    spit(t.path / "varnolt" / "config.json", R"({"keep": 1})");
    auto cfg = AppConfig::create_in(t.path, "varnolt");
    c.prepare(t.path);
    auto saved = cfg.update([](client_config::Change& ch) {
      ch.data["x"] = 1;
      return common::TextResult<>{};
    });
    ASSERT_FALSE(saved) << c.what;
    // The expected text is a fixed prefix, the quoted full path built from the temp folder, and
    // the case's OS message.
    EXPECT_EQ(saved.error(), "could not save the settings to \"" + t.path.string() + c.text) << c.what;
    EXPECT_FALSE(cfg.get_json("x")) << c.what;
    EXPECT_EQ(cfg.get_json("keep"), nlohmann::json(1)) << c.what;
    cfg.save();  // the plain save stays silent
  }
}

TEST(AppConfig, ARefusedChangeWritesNothing) {
  TempDir t;
  auto cfg = AppConfig::create_in(t.path, "varnolt");
  auto saved = cfg.update([](client_config::Change& c) -> common::TextResult<> {
    c.data["x"] = 1;
    return common::err(std::string("no"));
  });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "no");
  EXPECT_FALSE(fs::exists(t.path / "varnolt" / "config.json"));
  EXPECT_FALSE(cfg.get_json("x"));
}

// A symlinked config.json is read and written through to its target, the link itself stays and the
// target gets rights 0600; links planted at likely temporary names in both folders must not
// receive the write.
TEST(AppConfig, LinksAreWrittenThroughAndNeverFollowedForTheTemporary) {
  TempDir t;
  const auto folder = t.path / "varnolt";
  fs::create_directories(folder);
  fs::create_directories(t.path / "dotfiles");
  spit(t.path / "dotfiles" / "varnolt.json", R"({"keep": 1})");
  // The relative link target resolves against the link's own folder, giving
  // t.path/dotfiles/varnolt.json.
  fs::create_symlink("../dotfiles/varnolt.json", folder / "config.json");
  // Links at the names a fixed temporary would take must not carry the settings anywhere.
  spit(t.path / "victim", "victim");
  // Each name points at victim from both folders; victim's unchanged content later proves no write
  // went through any of them.
  for (const char* name : {"config.tmp", ".config.json.tmp", ".varnolt.json.tmp"}) {
    fs::create_symlink(t.path / "victim", folder / name);
    fs::create_symlink(t.path / "victim", t.path / "dotfiles" / name);
  }
  auto cfg = AppConfig::create_in(t.path, "varnolt");
  EXPECT_EQ(cfg.get_json("keep"), nlohmann::json(1));
  ASSERT_TRUE(cfg.update([](client_config::Change& c) {
    c.data["x"] = 2;
    return common::TextResult<>{};
  }));
  EXPECT_TRUE(fs::is_symlink(folder / "config.json"));
  // The target holds the loaded key plus the new one, sorted.
  EXPECT_EQ(slurp(t.path / "dotfiles" / "varnolt.json"), "{\n  \"keep\": 1,\n  \"x\": 2\n}");
  EXPECT_EQ(slurp(t.path / "victim"), "victim");
  struct stat st {};
  ASSERT_EQ(::stat((t.path / "dotfiles" / "varnolt.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link whose file is not there yet: the file is made where it points.
  fs::remove(t.path / "dotfiles" / "varnolt.json");
  // An accepted change with no edit still writes, recreating the missing target from the settings
  // in memory.
  ASSERT_TRUE(cfg.update([](client_config::Change&) { return common::TextResult<>{}; }));
  EXPECT_TRUE(fs::is_symlink(folder / "config.json"));
  EXPECT_EQ(slurp(t.path / "dotfiles" / "varnolt.json"), "{\n  \"keep\": 1,\n  \"x\": 2\n}");
}

namespace {
// Adds `name` to the list under "list", as a saved connection is added.
common::TextResult<> add_to_list(client_config::Change& c, const std::string& name) {
  auto& list = c.data["list"];
  // Covers both a missing key, which operator[] has just added as null, and any other non-array
  // value.
  if (!list.is_array()) list = nlohmann::json::array();
  list.push_back(name);
  return {};
}
// Collects the file's list entries into a set, so order does not matter; get throws if an entry is
// not a string.
std::set<std::string> listed(const fs::path& file) {
  auto j = nlohmann::json::parse(slurp(file));
  std::set<std::string> out;
  for (const auto& e : j["list"]) out.insert(e.get<std::string>());
  return out;
}
}  // namespace

// Two stores on one folder must merge rather than overwrite: each update rereads the file, so
// changes by the other store, by hand and by concurrent threads all survive.
TEST(AppConfig, TwoStoresOnOneFolderKeepEachOthersChanges) {
  TempDir t;
  const auto file = t.path / "varnolt" / "config.json";
  auto a = AppConfig::create_in(t.path, "varnolt");
  auto b = AppConfig::create_in(t.path, "varnolt");
  // Taken in turns: each change starts from the file the other one wrote.
  ASSERT_TRUE(a.update([](auto& c) { return add_to_list(c, "a1"); }));
  ASSERT_TRUE(b.update([](auto& c) { return add_to_list(c, "b1"); }));
  ASSERT_TRUE(a.update([](auto& c) { return add_to_list(c, "a2"); }));
  EXPECT_EQ(listed(file), (std::set<std::string>{"a1", "b1", "a2"}));
  // a's memory after its own update also holds b1, so update refreshes the in-memory settings from
  // the file it changed.
  EXPECT_EQ(a.get_json("list"), nlohmann::json({"a1", "b1", "a2"}));

  // A key written by hand meanwhile stays.
  auto j = nlohmann::json::parse(slurp(file));
  j["by hand"] = 1;
  // dump writes compact JSON, which the store must still read and keep.
  spit(file, j.dump());
  ASSERT_TRUE(b.update([](auto& c) { return add_to_list(c, "b2"); }));
  EXPECT_EQ(nlohmann::json::parse(slurp(file))["by hand"], 1);

  // At once, from many threads of both: every change is kept.
  std::vector<std::thread> writers;
  // Twenty threads per store, forty in all, each adding a distinct name such as a-7 or b-7.
  for (int i = 0; i < 20; ++i)
    for (auto* store : {&a, &b})
      writers.emplace_back([store, i, name = store == &a ? "a" : "b"] {
        EXPECT_TRUE(
            store->update([&](auto& c) { return add_to_list(c, name + std::string("-") + std::to_string(i)); }));
      });
  for (auto& w : writers) w.join();
  // 44 is a1, b1, a2 and b2 plus the forty thread names; any lost update would make the set
  // smaller.
  EXPECT_EQ(listed(file).size(), 44u);
}

// When another writer leaves broken content between updates, the next update sets it aside as
// config.json.bak and builds on the settings held in memory, which still list "mine".
TEST(AppConfig, AChangeAfterAnotherWriterBrokeTheFileSetsItAside) {
  TempDir t;
  const auto folder = t.path / "varnolt";
  auto cfg = AppConfig::create_in(t.path, "varnolt");
  ASSERT_TRUE(cfg.update([](auto& c) { return add_to_list(c, "mine"); }));
  spit(folder / "config.json", "{ broken");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cfg.update([](auto& c) { return add_to_list(c, "next"); }));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(folder / "config.json.bak"), "{ broken");
  EXPECT_EQ(listed(folder / "config.json"), (std::set<std::string>{"mine", "next"}));
}
