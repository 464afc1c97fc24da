/*
 * A parameterised test suite that runs the same checks against every registered ProviderFactory.
 * Each test builds a fresh Instance from a Seed with make(), then addresses entries only through
 * the factory's child function so that each provider's path form is respected. Asynchronous
 * provider calls are driven to completion with run_sync. The factory's Abilities decide which
 * tests run and which skip, and TearDown runs the instance's cleanup.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/runtime.hpp"
#include "providers/provider_conformance.hpp"

namespace providers_test {

// A function-local static, so registrations from any file's static initialisers reach the same
// vector whatever order files initialise in.
std::vector<ProviderFactory>& factories() {
  static std::vector<ProviderFactory> all;
  return all;
}

// For example, "/" + "a" gives "/a", "/V:\" + "a" gives "/V:\a", and "/tmp/x" + "a" gives
// "/tmp/x/a". An empty folder gives "/a".
std::string slash_child(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder + name;
  return folder + "/" + name;
}

namespace {

namespace rpc = fm_core::rpc;
using common::runtime::run_sync;

// Content that is not text and crosses several read buffers.
std::string large_bytes() {
  // The size is 3 MiB + 17 bytes, so the content does not end on a buffer boundary. A fixed-seed
  // linear congruential step keeps the top byte of its state, which makes the bytes identical on
  // every run.
  std::string s(3 * 1024 * 1024 + 17, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class Conformance : public ::testing::TestWithParam<ProviderFactory> {
 protected:
  void TearDown() override {
    // cleanup may be empty, including in tests that skip before make() is called.
    if (inst_.cleanup) inst_.cleanup();
  }
  Instance& make(const Seed& seed) {
    inst_ = GetParam().make(seed);
    return inst_;
  }
  std::string at(const std::string& name) const { return GetParam().child(inst_.root, name); }
  std::string at(const std::string& folder, const std::string& name) const { return GetParam().child(folder, name); }

  // name -> entry of one listing; fails the test when a name repeats.
  std::map<std::string, rpc::RemoteFileEntry> listing(const std::string& folder) {
    // On failure, the error is recorded and an empty map is returned.
    auto r = run_sync(inst_.fs->list_dir(folder));
    EXPECT_TRUE(r) << folder << ": " << (r ? "" : r.error().display());
    std::map<std::string, rpc::RemoteFileEntry> out;
    if (!r) return out;
    // emplace reports false when the name is already present, which flags a repeated name.
    for (const auto& e : *r) EXPECT_TRUE(out.emplace(e.name, e).second) << "repeated " << e.name;
    return out;
  }
  std::string read(const std::string& path) {
    auto r = run_sync(inst_.fs->read_file(path, nullptr));
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().display());
    // The sentinel makes any comparison with expected content fail rather than match an empty
    // read.
    return r ? *r : std::string("<failed>");
  }

  Instance inst_;
};

TEST_P(Conformance, ListingShape) {
  make({{"docs/", ""}, {"docs/inner.txt", "x"}, {"a.txt", "hello"}, {"empty.bin", ""}});
  auto top = listing(inst_.root);
  // There are four seed entries but only three top-level names, because docs/inner.txt lives
  // inside docs.
  ASSERT_EQ(top.size(), 3u);
  for (const auto& [name, e] : top) {
    EXPECT_EQ(name.find('/'), std::string::npos) << "a name carries a path: " << name;
    if (e.is_dir) EXPECT_EQ(e.size, 0u) << name;
  }
  EXPECT_TRUE(top.at("docs").is_dir);
  EXPECT_FALSE(top.at("a.txt").is_dir);
  EXPECT_EQ(top.at("a.txt").size, 5u);
  EXPECT_EQ(top.at("empty.bin").size, 0u);

  // Folders come before files.
  auto raw = run_sync(inst_.fs->list_dir(inst_.root));
  ASSERT_TRUE(raw);
  // The raw listing is checked because the map reorders entries by name. is_partitioned requires
  // every folder to come before any file.
  if (GetParam().abilities.folders_first)
    EXPECT_TRUE(std::is_partitioned(raw->begin(), raw->end(), [](const auto& e) { return e.is_dir; }));

  auto inner = listing(at("docs"));
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner.begin()->first, "inner.txt");
}

TEST_P(Conformance, ReadsSeededFilesExactly) {
  const std::string large = large_bytes();
  // `small` holds a NUL and 0xFF, so text handling of the content would show up as a mismatch.
  make({{"empty", ""}, {"small", std::string("a\0b\n\xFF", 5)}, {"sub/", ""}, {"sub/large", large}});
  EXPECT_EQ(read(at("empty")), "");
  EXPECT_EQ(read(at("small")), std::string("a\0b\n\xFF", 5));
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabytes of content.
  EXPECT_TRUE(read(at(at("sub"), "large")) == large);
  EXPECT_EQ(listing(at("sub")).at("large").size, large.size());
}

TEST_P(Conformance, MissingPathFailsWithTheProvidersText) {
  make({{"present", "x"}});
  auto r = run_sync(inst_.fs->read_file(at("missing.txt"), nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), GetParam().missing_read_error);
  // Delete is only checked for writable providers whose factory declares the text.
  if (GetParam().abilities.writes && GetParam().missing_delete_error) {
    auto d = run_sync(inst_.fs->delete_entries({at("missing.txt")}));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().display(), *GetParam().missing_delete_error);
  }
}

TEST_P(Conformance, WriteThenReadRoundTrips) {
  if (!GetParam().abilities.writes) GTEST_SKIP() << "read-only provider";
  make({});
  const std::string large = large_bytes();
  const std::pair<std::string, std::string> files[] = {{"empty", ""}, {"small.txt", "hello\n"}, {"large.bin", large}};
  for (const auto& [name, data] : files) {
    auto w = run_sync(inst_.fs->write_file(at(name), data, std::nullopt, nullptr));
    ASSERT_TRUE(w) << name << ": " << w.error().display();
  }
  for (const auto& [name, data] : files) EXPECT_TRUE(read(at(name)) == data) << name;
  auto top = listing(inst_.root);
  for (const auto& [name, data] : files) EXPECT_EQ(top.at(name).size, data.size()) << name;

  // A shorter overwrite leaves nothing of the old tail.
  ASSERT_TRUE(run_sync(inst_.fs->write_file(at("large.bin"), "short", std::nullopt, nullptr)));
  EXPECT_EQ(read(at("large.bin")), "short");
}

TEST_P(Conformance, CreateRenameDeleteRoundTrips) {
  if (!GetParam().abilities.writes) GTEST_SKIP() << "read-only provider";
  make({{"keep.txt", "k"}});
  ASSERT_TRUE(run_sync(inst_.fs->create_directory(inst_.root, "made", std::nullopt)));
  EXPECT_TRUE(listing(inst_.root).at("made").is_dir);
  const std::string made = at("made");
  ASSERT_TRUE(run_sync(inst_.fs->write_file(at(made, "f.txt"), "content", std::nullopt, nullptr)));

  ASSERT_TRUE(run_sync(inst_.fs->rename_entry(at(made, "f.txt"), at(made, "g.txt"))));
  auto inside = listing(made);
  EXPECT_EQ(inside.count("f.txt"), 0u);
  ASSERT_EQ(inside.count("g.txt"), 1u);
  EXPECT_EQ(read(at(made, "g.txt")), "content");

  // Renaming the folder must carry its contents along, as the read under "renamed" checks.
  ASSERT_TRUE(run_sync(inst_.fs->rename_entry(made, at("renamed"))));
  auto top = listing(inst_.root);
  EXPECT_EQ(top.count("made"), 0u);
  ASSERT_EQ(top.count("renamed"), 1u);
  EXPECT_EQ(read(at(at("renamed"), "g.txt")), "content");

  // A folder with content goes as a whole; other entries stay.
  ASSERT_TRUE(run_sync(inst_.fs->delete_entries({at("renamed")})));
  top = listing(inst_.root);
  EXPECT_EQ(top.count("renamed"), 0u);
  EXPECT_EQ(top.count("keep.txt"), 1u);
  ASSERT_TRUE(run_sync(inst_.fs->delete_entries({at("keep.txt")})));
  // After both deletes, nothing is left at the root.
  EXPECT_TRUE(listing(inst_.root).empty());
}

TEST_P(Conformance, ReadOnlyProviderRefusesChangesAndKeepsItsTree) {
  if (GetParam().abilities.writes) GTEST_SKIP() << "writable provider";
  make({{"a.txt", "A"}, {"d/", ""}});
  EXPECT_FALSE(run_sync(inst_.fs->create_directory(inst_.root, "x", std::nullopt)));
  EXPECT_FALSE(run_sync(inst_.fs->write_file(at("a.txt"), "changed", std::nullopt, nullptr)));
  EXPECT_FALSE(run_sync(inst_.fs->rename_entry(at("a.txt"), at("b.txt"))));
  EXPECT_FALSE(run_sync(inst_.fs->delete_entries({at("a.txt")})));
  auto top = listing(inst_.root);
  EXPECT_EQ(top.size(), 2u);
  EXPECT_EQ(read(at("a.txt")), "A");
}

TEST_P(Conformance, RangedReadWhereDeclared) {
  const std::string large = large_bytes();
  make({{"big", large}, {"dir/", ""}});
  auto* ranged = dynamic_cast<rpc::RangedRead*>(inst_.fs.get());
  // The provider must implement RangedRead exactly when its factory declares the ability.
  ASSERT_EQ(ranged != nullptr, GetParam().abilities.ranged_read);
  if (!ranged) return;
  EXPECT_EQ(run_sync(ranged->file_size(at("big"))).value(), large.size());
  EXPECT_TRUE(run_sync(ranged->read_range(at("big"), 1000, 70000)).value() == large.substr(1000, 70000));
  // A range that runs past the end is cut short. Starting at size-3 and asking for 10 yields the
  // last 3 bytes.
  EXPECT_TRUE(run_sync(ranged->read_range(at("big"), large.size() - 3, 10)).value() == large.substr(large.size() - 3));
  // An offset beyond the end gives an empty result, not an error.
  EXPECT_EQ(run_sync(ranged->read_range(at("big"), large.size() + 5, 10)).value(), "");
  auto missing = run_sync(ranged->file_size(at("missing.txt")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), GetParam().missing_read_error);
}

// Test names come from ProviderFactory::name, which is why those names must be letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Providers, Conformance, ::testing::ValuesIn(factories()),
                         [](const ::testing::TestParamInfo<ProviderFactory>& info) { return info.param.name; });

}  // namespace
}  // namespace providers_test
