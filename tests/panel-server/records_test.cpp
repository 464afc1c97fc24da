/*
 * Checks the two JSON forms of the API records. to_json_text writes fields in declared order,
 * leaving some absent optionals out and writing others as null. to_value followed by dump_compact
 * sorts every object's keys. Both forms escape text alike and replace bytes that are not UTF-8
 * with U+FFFD.
 */
#include "panel-server/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace panel_server {
namespace {

// A state with an archive level lacking label and icon, a folder without size or time, an empty
// file of size 0, and one tab; selected stays unset.
ApiPanelState sample_state() {
  ApiPanelState s;
  s.levels = {{"C:/", false, "Local", "home.svg"}, {"a.zip", true, std::nullopt, std::nullopt}};
  s.path = "/";
  s.entries = {{"docs", "/docs", true, std::nullopt, std::nullopt},
               {"empty.txt", "/empty.txt", false, 0u, "2024-01-02 03:04:05"}};
  s.showing_selector = false;
  s.view_mode = "list";
  s.tabs = {{0, "a.zip", std::nullopt}};
  s.active_tab = 0;
  return s;
}

TEST(Records, PanelStateTextFormKeepsDeclaredOrder) {
  // Absent level and tab fields are left out, while an entry's absent size and modified are
  // written as null, so each record type has its own handling of none.
  EXPECT_EQ(to_json_text(sample_state()),
            R"({"levels":[{"name":"C:/","is_archive":false,"label":"Local","icon":"home.svg"},)"
            R"({"name":"a.zip","is_archive":true}],"path":"/",)"
            R"("entries":[{"name":"docs","path":"/docs","is_dir":true,"size":null,"modified":null},)"
            R"({"name":"empty.txt","path":"/empty.txt","is_dir":false,"size":0,"modified":"2024-01-02 03:04:05"}],)"
            R"("showing_selector":false,"view_mode":"list","tabs":[{"id":0,"title":"a.zip"}],"active_tab":0})");
  auto with_sel = sample_state();
  // Once set, selected appears between view_mode and tabs, its declared place, and an empty
  // entries list is written as [].
  with_sel.selected = "docs";
  with_sel.entries.clear();
  const auto text = to_json_text(with_sel);
  EXPECT_NE(text.find(R"("entries":[],)"), std::string::npos);
  EXPECT_NE(text.find(R"("view_mode":"list","selected":"docs","tabs":)"), std::string::npos);
}

TEST(Records, PanelStateValueFormSortsEveryObject) {
  // The same data with keys sorted inside every nested object; omitted fields stay omitted.
  EXPECT_EQ(dump_compact(to_value(sample_state())),
            R"({"active_tab":0,"entries":[{"is_dir":true,"modified":null,"name":"docs","path":"/docs","size":null},)"
            R"({"is_dir":false,"modified":"2024-01-02 03:04:05","name":"empty.txt","path":"/empty.txt","size":0}],)"
            R"("levels":[{"icon":"home.svg","is_archive":false,"label":"Local","name":"C:/"},)"
            R"({"is_archive":true,"name":"a.zip"}],"path":"/","showing_selector":false,)"
            R"("tabs":[{"id":0,"title":"a.zip"}],"view_mode":"list"})");
}

TEST(Records, FlatRecordsAndLimits) {
  ApiDrive d{"Disk C:", "C:\\", "C:\\", "ssd.svg", "drive", "", false, false};
  EXPECT_EQ(to_json_text(std::vector<ApiDrive>{d}),
            R"([{"name":"Disk C:","key":"C:\\","path":"C:\\","icon":"ssd.svg","kind":"drive","subtitle":"",)"
            R"("is_favorite":false,"is_online":false}])");
  // An empty list is written as [].
  EXPECT_EQ(to_json_text(std::vector<ApiDrive>{}), "[]");
  EXPECT_EQ(to_json_text(ApiFileContent{"/a", "", true}), R"({"path":"/a","content":"","is_binary":true})");
  // The largest uint64 is written as its exact digits in each count field it fills.
  const std::uint64_t max = 18446744073709551615ull;
  EXPECT_EQ(to_json_text(std::vector<ApiOperation>{{max, "copy", "f", max, 2, 3, 4, 5}}),
            R"([{"id":18446744073709551615,"kind":"copy","current_file":"f","done_bytes":18446744073709551615,)"
            R"("total_bytes":2,"done_files":3,"total_files":4,"speed_bps":5}])");
  ApiFileEntry big{"b", "/b", false, max, std::nullopt};
  EXPECT_NE(to_json_text(big).find(R"("size":18446744073709551615,)"), std::string::npos);
}

TEST(Records, TextEscapingAndInvalidUtf8) {
  // The name mixes a quote, backslash, slash, control bytes and a valid two-byte UTF-8 sequence;
  // the path holds two bytes that cannot be UTF-8.
  ApiFileEntry e{"a\"b\\c/\x01\x1f\b\f\n\r\t\xC3\xA9", "/\xff\xfe", false, 1u, std::nullopt};
  // Both forms write the same escapes; bytes that are not UTF-8 become U+FFFD instead of failing.
  EXPECT_EQ(to_json_text(e), R"({"name":"a\"b\\c/\u0001\u001f\b\f\n\r\t)"
                             "\xC3\xA9"
                             R"(","path":"/)"
                             "\xEF\xBF\xBD\xEF\xBF\xBD"
                             R"(","is_dir":false,"size":1,"modified":null})");
  // The value form gives the same two replacement characters for the path.
  const auto v = dump_compact(to_value(e));
  EXPECT_NE(v.find("\"path\":\"/\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos);
}

}  // namespace
}  // namespace panel_server
