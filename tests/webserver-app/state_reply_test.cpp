// The bytes of the panel state reply for fixed listings, compared with a recorded copy: names that are
// not UTF-8, characters JSON must escape, folders, sizes at the edges, and times on both sides of both
// clock changes of a year in a zone with daylight saving time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "panel-core/fake_provider.hpp"
#include "panel-server/records.hpp"
#include "platform/time.hpp"
#include "support/files.hpp"
#include "webserver-app/console_backend.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

using fm_core::rpc::RemoteFileEntry;

std::shared_ptr<const std::vector<RemoteFileEntry>> listing(std::vector<RemoteFileEntry> entries) {
  return std::make_shared<const std::vector<RemoteFileEntry>>(std::move(entries));
}

class StateReply : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    platform::reset_time_zone();
  }
  void TearDown() override {
    ::setenv("TZ", "UTC", 1);
    platform::reset_time_zone();
  }
};

// Europe/Berlin: clocks go forward at 2024-03-31 01:00 UTC and back at 2024-10-27 01:00 UTC, so local
// 02:00-02:59 happens twice that night.
std::vector<RemoteFileEntry> awkward_entries() {
  const std::int64_t times[] = {1711846799, 1711846800, 1729983599, 1729987199, 1729990800,   1729992600,  1729994400,
                                1700000000, 0,          -1,         1,          253402300799, -62135596800};
  std::vector<RemoteFileEntry> entries = {
      {"sub", true, 4096, 1729990799, std::nullopt},
      {"bad\xff\xfe.bin", false, 1, 1711846799, std::nullopt},
      {"cut\xc3(.txt", false, 0, 1711846800, std::nullopt},
      {"gr\xc3\xbc\xc3\x9f"
       "e.txt",
       false, 2, 1729990799, std::nullopt},
      {"q\"uo\\te\x01\t\x7f.txt", false, 3, 1729990800, 0644},
      {"huge", false, UINT64_MAX, 0, std::nullopt},
      {"\xe2\x82", true, 0, -1, std::nullopt},
  };
  for (auto t : times) entries.push_back({"t" + std::to_string(t), false, 7, t, std::nullopt});
  return entries;
}

TEST_F(StateReply, BytesMatchTheRecordedReply) {
  auto provider = std::make_shared<panel_core::testing::FakeProvider>("Host \xff");
  auto panel = panel_core::state::RouterState::create(provider, provider, "/");
  panel->nav_path().active_mut().entries = listing(awkward_entries());

  std::string got = panel_server::to_json_text(varnolt_webserver::read_state(*panel)) + "\n";
  panel->nav_path().push(
      panel_core::nav::PathLevel("d\xff"
                                 "ir",
                                 "/d\xff"
                                 "ir",
                                 provider));
  // An archive level: a provider of its own, mounted over the folder's.
  auto archive = std::make_shared<panel_core::testing::FakeProvider>("a.ZIP");
  panel->nav_path().push(panel_core::nav::PathLevel("a.ZIP", "/", archive));
  panel->nav_path().active_mut().entries = listing({{"in\xe2\x82.txt", false, 5, 1729994400, std::nullopt}});
  panel->set_selected("in\xe2\x82.txt");
  got += panel_server::to_json_text(varnolt_webserver::read_state(*panel)) + "\n";
  panel->set_showing_selector(true);
  got += panel_server::to_json_text(varnolt_webserver::read_state(*panel)) + "\n";
  // The records (events, other writers) say what the reply's text says.
  auto from_records = varnolt_webserver::read_state(*panel);
  from_records.entries = panel_server::ApiEntries(from_records.entries.records());
  EXPECT_EQ(panel_server::to_json_text(from_records) + "\n", got.substr(got.rfind('\n', got.size() - 2) + 1));
  // Asked again, the same bytes.
  EXPECT_EQ(panel_server::to_json_text(varnolt_webserver::read_state(*panel)) + "\n",
            got.substr(got.rfind('\n', got.size() - 2) + 1));

  const auto golden = fs::path(VARNOLT_TESTS_DIR) / "fixtures" / "state" / "reply.json";
  if (std::getenv("VARNOLT_RECORD_GOLDEN")) std::ofstream(golden, std::ios::binary) << got;
  EXPECT_EQ(got, read_file(golden));
}

TEST_F(StateReply, TheEventsSortedTextIsTheValueFormsText) {
  // The event writes the state straight from the listing; the value form (a document tree) is the rule.
  auto provider = std::make_shared<panel_core::testing::FakeProvider>("Host \xff");
  auto panel = panel_core::state::RouterState::create(provider, provider, "/");
  const auto same = [&](const char* what) {
    const auto state = varnolt_webserver::read_state(*panel);
    EXPECT_EQ(panel_server::sorted_state_text(state), panel_server::dump_compact(panel_server::to_value(state)))
        << what;
    auto from_records = state;
    from_records.entries = panel_server::ApiEntries(state.entries.records());
    EXPECT_EQ(panel_server::sorted_state_text(from_records), panel_server::dump_compact(panel_server::to_value(state)))
        << what << ", from records";
  };
  same("no listing");
  panel->nav_path().active_mut().entries = listing(awkward_entries());
  same("at the root");
  panel->nav_path().push(
      panel_core::nav::PathLevel("d\xff"
                                 "ir\"",
                                 "/d\xff"
                                 "ir\"",
                                 provider));
  panel->nav_path().active_mut().entries = listing(awkward_entries());
  panel->set_selected("sub");
  same("below, selected");
  panel->set_showing_selector(true);
  same("selector");
}

}  // namespace
