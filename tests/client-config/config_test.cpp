#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client-config/config.hpp"

namespace fs = std::filesystem;
using client_config::AppConfig;

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/varnolt-config-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
}  // namespace

TEST(AppConfig, MissingFileGivesEmptySettingsAndCreatesThePrivateFolder) {
  TempDir t;
  auto cfg = AppConfig::create_in(t.path / "nested", "varnolt");
  EXPECT_FALSE(cfg.get_json("ui.ftp_connections"));
  struct stat st {};
  ASSERT_EQ(::stat((t.path / "nested" / "varnolt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(t.path / "nested" / "varnolt" / "config.json"));
  cfg.save();
  EXPECT_EQ(slurp(t.path / "nested" / "varnolt" / "config.json"), "{}");
}

TEST(AppConfig, UnreadableContentGivesEmptySettings) {
  for (const std::string bad : {"[1,2]", "{\"a\":1} trailing", "{\"a\":\"\xFF\"}", "", "{"}) {
    TempDir t;
    fs::create_directories(t.path / "varnolt");
    spit(t.path / "varnolt" / "config.json", bad);
    auto cfg = AppConfig::create_in(t.path, "varnolt");
    EXPECT_FALSE(cfg.get_json("a")) << bad;
  }
}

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
  EXPECT_FALSE(fs::exists(t.path / "varnolt" / "config.tmp"));
  // Reloading gives the same values back.
  auto again = AppConfig::create_in(t.path, "varnolt");
  EXPECT_EQ(again.get<std::vector<nlohmann::json>>("ui.ftp_connections")->at(0)["name"], "srv");
}

TEST(AppConfig, GetOfWrongTypeAnswersNone) {
  TempDir t;
  auto cfg = AppConfig::create_in(t.path, "varnolt");
  cfg.set_json("k", nlohmann::json{{"a", 1}});
  EXPECT_FALSE(cfg.get<std::vector<int>>("k"));
  EXPECT_TRUE((cfg.get<std::map<std::string, int>>("k")));
}

TEST(AppConfig, AnUnparsableFileIsBackedUpBeforeTheFirstSaveReplacesIt) {
  TempDir t;
  fs::create_directories(t.path / "varnolt");
  const std::string typo = R"({"ui.ftp_connections": [{"name": "a",}]})";
  spit(t.path / "varnolt" / "config.json", typo);
  auto cfg = AppConfig::create_in(t.path, "varnolt");
  cfg.set_json("x", 1);
  cfg.save();
  EXPECT_EQ(slurp(t.path / "varnolt" / "config.json.bak"), typo);
  EXPECT_EQ(slurp(t.path / "varnolt" / "config.json"), "{\n  \"x\": 1\n}");
}

TEST(AppConfig, AFailedSaveIsSilentAndLeavesTheOldFile) {
  TempDir t;
  fs::create_directories(t.path / "varnolt");
  spit(t.path / "varnolt" / "config.json", R"({"keep": 1})");
  auto cfg = AppConfig::create_in(t.path, "varnolt");
  // A folder where the temporary file must go makes the write fail, even for root.
  fs::create_directories(t.path / "varnolt" / "config.tmp");
  cfg.set_json("x", 1);
  cfg.save();
  EXPECT_EQ(slurp(t.path / "varnolt" / "config.json"), R"({"keep": 1})");
}
