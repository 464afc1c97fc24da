/*
 * Drives ConsoleBackend, the layer behind the web console, over a drive C:, a home folder and a
 * config folder made afresh under a temporary root for each test. It checks navigation and
 * history, source keys, the drive list, saved connections and their settings file, and reading,
 * streaming and stamped writing of files. It also checks copy and move, and that the state reply
 * follows every change. Each Backend test builds two panels from one AppConfig and a backend over
 * them. StoredConnections writes the settings file first, then rebuilds the backend so its
 * start-up messages on standard error can be read. parse_port is checked on its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "common/runtime.hpp"
#include "panel-server/records.hpp"
#include "platform/drives.hpp"
#include "platform/time.hpp"
#include "support/files.hpp"
#include "support/ftp_server.hpp"
#include "virtualfs/local/local_rpc.hpp"
#include "webserver-app/console_backend.hpp"
#include "webserver-app/port.hpp"

namespace fs = std::filesystem;
using common::runtime::run_sync;
using panel_server::PanelSide;
using varnolt_webserver::ConsoleBackend;

namespace {

using test_support::read_file;
using test_support::write_file;

class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/varnolt-backend-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "drive" / "docs");
    fs::create_directories(root / "home");
    fs::create_directories(root / "config");
    ::setenv("VARNOLT_DRIVES", ("C=" + (root / "drive").string()).c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    // The drive table is read again after VARNOLT_DRIVES maps letter C to the temporary folder; it
    // is the only drive, which the drive list test counts on.
    platform::reload_drive_table();
    config = client_config::AppConfig::create_in(root / "config", "varnolt");
    backend = std::make_unique<ConsoleBackend>(varnolt_webserver::make_panel(config),
                                               varnolt_webserver::make_panel(config), config);
  }
  void TearDown() override {
    // The backend is dropped before its folder is removed; the drive table is reloaded after the
    // variable is unset so later tests see none of these drives.
    backend.reset();
    fs::remove_all(root);
    ::unsetenv("VARNOLT_DRIVES");
    platform::reload_drive_table();
  }
  template <class T>
  T run(common::Task<T> t) {
    return run_sync(std::move(t));
  }
  std::vector<std::string> names(PanelSide side) {
    std::vector<std::string> out;
    for (const auto& e : backend->read_state(side).entries) out.push_back(e.name);
    return out;
  }
  // Open drive C: in a panel by entering it from the drive list, as the interface does.
  void enter_drive(PanelSide side) { ASSERT_TRUE(run(backend->enter(side, "C:\\"))); }

  fs::path root;
  // SetUp replaces this with a config under root before the backend is built.
  client_config::AppConfig config = client_config::AppConfig::create_in("/tmp", "varnolt-unused");
  std::unique_ptr<ConsoleBackend> backend;
};

}  // namespace

// No argument, or anything that is not plain decimal digits with an optional leading plus within
// 0..65535, gives 8090. Leading zeros are accepted, so "0080" is 80, while a leading space, a
// minus, trailing letters and overflow all fall back.
TEST(Port, ParsingRule) {
  struct Case {
    const char* arg;
    std::uint16_t port;
  } cases[] = {{nullptr, 8090}, {"9000", 9000},  {"+9000", 9000}, {"65535", 65535}, {"0", 0},
               {"0080", 80},    {"65536", 8090}, {"-1", 8090},    {"+", 8090},      {"", 8090},
               {" 80", 8090},   {"80a", 8090},   {"abc", 8090},   {"70000", 8090},  {"99999999999999999999", 8090}};
  for (const auto& c : cases) EXPECT_EQ(varnolt_webserver::parse_port(c.arg), c.port) << (c.arg ? c.arg : "(none)");
}

// The levels are the home level (a label and home.svg), then C:\, then docs; the path joins their
// names with "/", so "/C:\\/docs", and entry paths extend it.
TEST_F(Backend, EnterUpAndTheStateThatShowsIt) {
  write_file(root / "drive" / "docs" / "a.txt", "hello");
  enter_drive(PanelSide::Left);
  ASSERT_TRUE(run(backend->enter(PanelSide::Left, "docs")));
  auto s = backend->read_state(PanelSide::Left);
  ASSERT_EQ(s.levels.size(), 3u);
  EXPECT_TRUE(s.levels[0].label.has_value());
  EXPECT_EQ(s.levels[0].icon, "home.svg");
  EXPECT_EQ(s.levels[1].name, "C:\\");
  EXPECT_EQ(s.path, "/C:\\/docs");
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].path, "/C:\\/docs/a.txt");
  EXPECT_EQ(s.entries[0].size, 5u);
  EXPECT_EQ(s.tabs[0].title, "docs");
  ASSERT_TRUE(run(backend->go_up(PanelSide::Left)));
  EXPECT_EQ(names(PanelSide::Left), std::vector<std::string>{"docs"});
  ASSERT_TRUE(run(backend->go_up(PanelSide::Left)));
  // The third go_up is made with only the home level left and still reports success.
  ASSERT_TRUE(run(backend->go_up(PanelSide::Left)));  // at the root: nothing happens, still success
  EXPECT_EQ(backend->read_state(PanelSide::Left).levels.size(), 1u);
}

TEST_F(Backend, HistoryReplacesTheForwardEntry) {
  fs::create_directories(root / "drive" / "A");
  fs::create_directories(root / "drive" / "B");
  fs::create_directories(root / "drive" / "C");
  // Levels opened from a source key keep the typed form, and entering joins with "/" as it is.
  ASSERT_TRUE(run(backend->activate_source(PanelSide::Left, "C:\\")));
  for (auto step : {"A", "", "B"}) {
    if (*step) {
      ASSERT_TRUE(run(backend->enter(PanelSide::Left, step)));
    } else {
      ASSERT_TRUE(run(backend->go_up(PanelSide::Left)));
    }
  }
  // History is C:, A, C: (from go_up), B; two steps back reach A. The go_up and enter below then
  // replace the forward part, so B is gone and nothing lies ahead.
  ASSERT_TRUE(run(backend->go_back(PanelSide::Left)));  // back to C: (from go_up)
  ASSERT_TRUE(run(backend->go_back(PanelSide::Left)));  // back to A
  EXPECT_EQ(backend->read_state(PanelSide::Left).path, "C://A");
  ASSERT_TRUE(run(backend->go_up(PanelSide::Left)));
  ASSERT_TRUE(run(backend->enter(PanelSide::Left, "C")));
  ASSERT_TRUE(run(backend->go_forward(PanelSide::Left)));  // nothing ahead: unchanged
  EXPECT_EQ(backend->read_state(PanelSide::Left).path, "C://C");
  ASSERT_TRUE(run(backend->go_back(PanelSide::Left)));
  ASSERT_TRUE(run(backend->go_back(PanelSide::Left)));
  EXPECT_EQ(backend->read_state(PanelSide::Left).path, "C://A");
}

TEST_F(Backend, ActivateSourceKeys) {
  // The home key opens $HOME as set in SetUp and leaves the selector.
  ASSERT_TRUE(run(backend->activate_source(PanelSide::Left, "home")));
  auto s = backend->read_state(PanelSide::Left);
  EXPECT_FALSE(s.showing_selector);
  EXPECT_EQ(s.path, (root / "home").string());
  ASSERT_TRUE(run(backend->activate_source(PanelSide::Left, "C:\\")));
  EXPECT_EQ(backend->read_state(PanelSide::Left).path, "C:/");
  auto bad = run(backend->activate_source(PanelSide::Left, "D:/x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown source key: D:/x");
  EXPECT_EQ(run(backend->activate_source(PanelSide::Left, "")).error(), "unknown source key: ");
  // The local disk lists a folder it cannot read as empty rather than failing.
  ASSERT_TRUE(run(backend->activate_source(PanelSide::Left, "/no/such/folder")));
  EXPECT_TRUE(backend->read_state(PanelSide::Left).entries.empty());
  EXPECT_EQ(run(backend->activate_source(PanelSide::Left, "net:nope")).error(), "no saved connection named \"nope\"");
  // go_home returns to the selector, whose tab is titled "/".
  ASSERT_TRUE(run(backend->go_home(PanelSide::Left)));
  auto home = backend->read_state(PanelSide::Left);
  EXPECT_TRUE(home.showing_selector);
  EXPECT_EQ(home.tabs[0].title, "/");
}

TEST_F(Backend, DrivesListRootHomeDrivesAndConnections) {
  panel_server::ApiConnection c;
  c.name = "srv";
  c.protocol = "SFTP";
  c.host = "example.test";
  c.port = 22;
  c.user = "ann";
  ASSERT_TRUE(run(backend->save_connection(c)));
  // The order is root, home, each drive, then each saved connection. A connection shows user@host
  // and has no local path.
  auto d = backend->get_drives();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].key, "root");
  EXPECT_EQ(d[1].key, "home");
  EXPECT_EQ(d[1].path, (root / "home").string());
  EXPECT_EQ(d[2].name, "Disk C:");
  EXPECT_EQ(d[2].key, "C:\\");
  EXPECT_EQ(d[2].icon, "ssd.svg");
  EXPECT_EQ(d[3].key, "net:srv");
  EXPECT_EQ(d[3].icon, "sftp.svg");
  EXPECT_EQ(d[3].subtitle, "ann@example.test");
  EXPECT_EQ(d[3].path, "");
}

TEST_F(Backend, ConnectionsReplaceInPlaceDeleteAllAndPersist) {
  auto make = [](std::string name, std::string host) {
    panel_server::ApiConnection c;
    c.name = std::move(name);
    c.protocol = "ftp";
    c.host = std::move(host);
    c.port = 21;
    c.user = "u";
    return c;
  };
  ASSERT_TRUE(run(backend->save_connection(make("a", "h1"))));
  ASSERT_TRUE(run(backend->save_connection(make("b", "h2"))));
  // Saving a name already present replaces that entry where it stands, so "a" stays first with the
  // new host h3.
  ASSERT_TRUE(run(backend->save_connection(make("a", "h3"))));
  auto list = backend->get_connections();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].host, "h3");
  EXPECT_EQ(list[1].name, "b");
  const auto file = root / "config" / "varnolt" / "config.json";
  const auto saved = read_file(file);
  // The settings file is written with four-space indent, and the stored list's first entry opens
  // with auth_type set to null.
  EXPECT_NE(saved.find("\"ui.ftp_connections\": [\n    {\n      \"auth_type\": null,"), std::string::npos) << saved;
  // The quote in the name is escaped in the error text; the file stays byte for byte as it was.
  EXPECT_EQ(run(backend->delete_connection("zz\"")).error(), "no saved connection named \"zz\\\"\"");
  EXPECT_EQ(read_file(file), saved);  // a failed delete writes nothing
  ASSERT_TRUE(run(backend->delete_connection("a")));
  ASSERT_EQ(backend->get_connections().size(), 1u);
}

// A settings file as a user may have left it; the backend reads it as the server does at start.
class StoredConnections : public Backend {
 protected:
  // The file is written before a new AppConfig reads it. Only the building of the backend is
  // captured, so told holds just what the backend printed at start.
  void start_with(const std::string& text) {
    write_file(file(), text);
    config = client_config::AppConfig::create_in(root / "config", "varnolt");
    testing::internal::CaptureStderr();
    backend = std::make_unique<ConsoleBackend>(varnolt_webserver::make_panel(config),
                                               varnolt_webserver::make_panel(config), config);
    told = testing::internal::GetCapturedStderr();
  }
  fs::path file() const { return root / "config" / "varnolt" / "config.json"; }
  static panel_server::ApiConnection make(std::string name) {
    panel_server::ApiConnection c;
    c.name = std::move(name);
    c.protocol = "FTP";
    c.host = "h";
    c.port = 21;
    c.user = "u";
    return c;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& c : backend->get_connections()) out.push_back(c.name);
    return out;
  }
  std::string told;
};

// Each bad entry sits between two good ones: a port given as text, a port above 65535, and a bare
// string.
TEST_F(StoredConnections, AnEntryThatDoesNotReadIsNamedAndKeptWhileTheOthersStayInUse) {
  const auto good = [](const char* name) {
    return std::string(R"({"name":")") + name + R"(","protocol":"FTP","host":"h","port":21,"user":"u"})";
  };
  struct Case {
    const char* bad;
    const char* reason;
  } cases[] = {
      {R"({"name":"quoted","protocol":"FTP","host":"h","port":"21","user":"u"})", "(\"quoted\") of"},
      {R"({"name":"big","protocol":"FTP","host":"h","port":70000,"user":"u"})", "invalid value: integer `70000`"},
      {R"("just text")", "entry 2 of"},
  };
  for (const auto& c : cases) {
    start_with(std::string(R"({"other":true,"ui.ftp_connections":[)") + good("one") + "," + c.bad + "," +
               good("three") + "]}");
    EXPECT_EQ(listed(), (std::vector<std::string>{"one", "three"})) << c.bad;
    // The message names the entry (by its name, or by its position when it has none) and its
    // reason.
    EXPECT_NE(told.find(c.reason), std::string::npos) << told;
    EXPECT_NE(told.find("kept in the file as it is"), std::string::npos) << told;

    ASSERT_TRUE(run(backend->save_connection(make("four"))));
    ASSERT_TRUE(run(backend->save_connection(make("one"))));
    ASSERT_TRUE(run(backend->delete_connection("three")));
    // Saving four appends, saving one replaces it in place and deleting three removes it, giving
    // one, four. The file keeps three entries: one, the bad one at index 1, and four.
    EXPECT_EQ(listed(), (std::vector<std::string>{"one", "four"})) << c.bad;
    // The unreadable entry is still in the file, in its place, with its value as it was.
    const auto stored = nlohmann::json::parse(read_file(file()));
    ASSERT_EQ(stored["ui.ftp_connections"].size(), 3u) << c.bad;
    EXPECT_EQ(stored["ui.ftp_connections"][1], nlohmann::json::parse(c.bad)) << c.bad;
    // Keys outside the connection list survive each rewrite.
    EXPECT_EQ(stored["other"], true);
  }
}

TEST_F(StoredConnections, AListStoredAsSomethingElseIsSetAsideBeforeASaveReplacesIt) {
  const std::string text =
      R"({"ui.ftp_connections":{"a":{"name":"a","protocol":"FTP","host":"h","port":21,"user":"u"}}})";
  // A map where a list is expected loads no connections, and the message gives the type found.
  start_with(text);
  EXPECT_TRUE(listed().empty());
  EXPECT_NE(told.find("are not a list (invalid type: map, expected a sequence)"), std::string::npos) << told;
  // A delete cannot find "a" in such a file and writes nothing.
  EXPECT_FALSE(run(backend->delete_connection("a")));
  EXPECT_EQ(read_file(file()), text);
  ASSERT_TRUE(run(backend->save_connection(make("b"))));
  EXPECT_EQ(listed(), std::vector<std::string>{"b"});
  // The first save writes the old text to config.json.bak before replacing the map with a list.
  EXPECT_EQ(read_file(fs::path(file()).concat(".bak")), text);
}

TEST_F(StoredConnections, ASaveThatCannotBeWrittenFailsAndListsNothingNew) {
  start_with(R"({"ui.ftp_connections":[]})");
  const auto folder = root / "config" / "varnolt";
  // A plain file where the settings folder was makes the write fail with os error 20.
  fs::remove_all(folder);
  write_file(folder, "a file in the folder's place");
  auto saved = run(backend->save_connection(make("a")));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "could not save the settings to \"" + file().string() + "\": Not a directory (os error 20)");
  // The failed save adds nothing to the listed connections.
  EXPECT_TRUE(listed().empty());
}

TEST_F(Backend, FileContentLimitsAtTheirBoundaries) {
  enter_drive(PanelSide::Left);
  // Exactly kTextLimit bytes is still shown as text; one byte more is marked binary with no
  // content. An empty file counts as text, and the bytes FF D8 FF as binary.
  write_file(root / "drive" / "text", std::string(varnolt_webserver::kTextLimit, 'a'));
  write_file(root / "drive" / "text1", std::string(varnolt_webserver::kTextLimit + 1, 'a'));
  write_file(root / "drive" / "empty", "");
  write_file(root / "drive" / "bin", "\xFF\xD8\xFF");
  auto read = [&](const char* name) { return run(backend->read_file(PanelSide::Left, std::string("/C:\\/") + name)); };
  auto text = read("text");
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->is_binary);
  EXPECT_EQ(text->content.size(), varnolt_webserver::kTextLimit);
  EXPECT_TRUE(read("text1")->is_binary);
  EXPECT_TRUE(read("text1")->content.empty());
  EXPECT_FALSE(read("empty")->is_binary);
  EXPECT_TRUE(read("bin")->is_binary);
  EXPECT_EQ(read("missing").error(), "No such file or directory (os error 2)");
  // A device has no content of its own to show: it is refused, never read without end.
  ASSERT_TRUE(run(backend->activate_source(PanelSide::Left, "/dev")));
  EXPECT_EQ(run(backend->read_file(PanelSide::Left, "/dev/zero")).error(), virtualfs::local_rpc::kNotRegularText);
  EXPECT_EQ(run(backend->stream_file(PanelSide::Left, "/dev/zero", std::nullopt)).error(),
            virtualfs::local_rpc::kNotRegularText);

  // resize_file sets the sizes without writing the bytes: exactly kStreamLimit may stream, one
  // more may not.
  fs::resize_file(root / "drive" / "text", varnolt_webserver::kStreamLimit);
  fs::resize_file(root / "drive" / "text1", varnolt_webserver::kStreamLimit + 1);
  auto stream = [&](const char* name, std::optional<std::string> range = std::nullopt) {
    return run(backend->stream_file(PanelSide::Left, std::string("/C:\\/") + name, std::move(range)));
  };
  // A file on disk is handed out as its open file, never read into the reply.
  auto whole = stream("text");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->bytes.empty());
  ASSERT_TRUE(whole->source);
  EXPECT_GE(whole->source->file_descriptor(), 0);
  EXPECT_EQ(whole->length, varnolt_webserver::kStreamLimit);
  EXPECT_EQ(stream("text1").error(), "file too large to stream (100 MB max)");
  // The size check uses the whole file, so even a one-byte range of a file over the limit is
  // refused.
  EXPECT_EQ(stream("text1", "bytes=0-0").error(), "file too large to stream (100 MB max)");
  // A range covers only its slice, and says where it lies in the file.
  write_file(root / "drive" / "digits", "0123456789");
  // The range is inclusive: bytes 3 to 5 give offset 3, length 3, and the file's total of 10.
  auto part = stream("digits", "bytes=3-5");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->offset, 3u);
  EXPECT_EQ(part->length, 3u);
  EXPECT_EQ(part->total, 10u);
  ASSERT_TRUE(part->source);
  // Read piece by piece from the offset, as a server without sendfile would.
  auto first = run(part->source->next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->substr(0, 3), "345");
  // A range starting past the end still succeeds, with the total of 10 in the reply.
  auto unsatisfiable = stream("digits", "bytes=20-");
  ASSERT_TRUE(unsatisfiable);
  EXPECT_EQ(unsatisfiable->total, 10u);
  EXPECT_EQ(stream("missing", "bytes=0-1").error(), "No such file or directory (os error 2)");
}

TEST_F(Backend, WriteUploadRenameMkdirDelete) {
  enter_drive(PanelSide::Left);
  ASSERT_TRUE(run(backend->write_file(PanelSide::Left, "/C:\\/n.txt", "caf\xC3\xA9", std::nullopt)));
  EXPECT_EQ(read_file(root / "drive" / "n.txt"), "caf\xC3\xA9");
  ASSERT_TRUE(run(backend->upload_file(PanelSide::Left, "/C:\\/b.bin", std::string("\0\1", 2))));
  // rename takes the new name alone, not a path; mkdir creates the folder in the folder the panel
  // shows.
  ASSERT_TRUE(run(backend->rename(PanelSide::Left, "/C:\\/n.txt", "m.txt")));
  EXPECT_TRUE(fs::exists(root / "drive" / "m.txt"));
  ASSERT_TRUE(run(backend->mkdir(PanelSide::Left, "new")));
  EXPECT_TRUE(fs::is_directory(root / "drive" / "new"));
  ASSERT_TRUE(run(backend->delete_entries(PanelSide::Left, {"/C:\\/m.txt", "/C:\\/b.bin"})));
  EXPECT_FALSE(fs::exists(root / "drive" / "m.txt"));
  EXPECT_FALSE(fs::exists(root / "drive" / "b.bin"));
  auto listed = names(PanelSide::Left);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"docs", "new"}));
  // Writing under a missing folder fails with the system's text, os error 2.
  auto failed = run(backend->write_file(PanelSide::Left, "/C:\\/no/such/dir/x", "x", std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

// A save given the stamp its text was read with writes only while the file is still that one, checked in the
// step that writes; each save answers the stamp the file then has, for the next one.
TEST_F(Backend, SaveWritesOnlyOverTheFileItRead) {
  const auto file = root / "drive" / "s.txt";
  const auto linked = root / "drive" / "docs" / "other-name.txt";
  enter_drive(PanelSide::Left);
  auto save = [&](const std::string& text, std::optional<std::string> stamp) {
    return run(backend->write_file(PanelSide::Left, "/C:\\/s.txt", text, std::move(stamp)));
  };
  // Each change another program makes in its own way; the file with another name (a hard link) is written in place.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"rewritten in place", [&] { std::ofstream(file, std::ios::app) << "+"; }},
      {"replaced by another file",
       [&] {
         write_file(root / "drive" / "t", "other");
         fs::rename(root / "drive" / "t", file);
       }},
      {"linked, rewritten in place",
       [&] {
         fs::remove(linked);
         fs::create_hard_link(file, linked);
         std::ofstream(file, std::ios::app) << "+";
       }},
      {"removed", [&] { fs::remove(file); }},
  };
  // Each case starts from "first", reads it for a stamp, saves "mine" with that stamp and takes
  // the new stamp the save returns.
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    write_file(file, "first");
    auto read = run(backend->read_file(PanelSide::Left, "/C:\\/s.txt"));
    ASSERT_TRUE(read && read->stamp);
    auto saved = save("mine", read->stamp);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->changed);
    EXPECT_EQ(read_file(file), "mine");
    ASSERT_FALSE(saved->stamp.empty());
    change();
    const bool gone = !fs::exists(file);
    const auto theirs = gone ? std::string() : read_file(file);
    // A stale stamp is not an error: the reply succeeds with changed set, and the file is left as
    // the other program left it, or absent when removed.
    auto refused = save("stale", saved->stamp);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->changed);
    EXPECT_EQ(fs::exists(file), !gone);
    if (!gone) EXPECT_EQ(read_file(file), theirs);
    // Without a stamp the save writes as before.
    auto forced = save("forced", std::nullopt);
    ASSERT_TRUE(forced && !forced->changed);
    EXPECT_EQ(read_file(file), "forced");
    if (fs::exists(linked)) EXPECT_EQ(read_file(linked), "forced");
    // The link is removed so the next case starts without it.
    fs::remove(linked);
  }
}

TEST_F(Backend, CopyAndMoveFilesOnlyAndNeverOntoThemselves) {
  write_file(root / "drive" / "docs" / "a.txt", "A");
  enter_drive(PanelSide::Left);
  ASSERT_TRUE(run(backend->enter(PanelSide::Left, "docs")));
  enter_drive(PanelSide::Right);
  // The list also names docs, the folder the left panel shows, which already exists on the right;
  // afterwards the right lists only docs and the new a.txt.
  ASSERT_TRUE(run(backend->copy(PanelSide::Left, PanelSide::Right, {"/C:\\/docs/a.txt", "/C:\\/docs"})));
  EXPECT_EQ(read_file(root / "drive" / "a.txt"), "A");
  EXPECT_EQ(names(PanelSide::Right), (std::vector<std::string>{"docs", "a.txt"}));

  // Both panels on one folder: the move must keep the file.
  ASSERT_TRUE(run(backend->move_entries(PanelSide::Right, PanelSide::Right, {"/C:\\/a.txt"})));
  EXPECT_EQ(read_file(root / "drive" / "a.txt"), "A");
  // The same file reached through another path form is the same file too.
  ASSERT_TRUE(run(backend->activate_source(PanelSide::Left, "C:\\")));
  // "/C:/a.txt" and "/C:\\/a.txt" name the same file, so this move also keeps it.
  ASSERT_TRUE(run(backend->move_entries(PanelSide::Left, PanelSide::Right, {"/C:/a.txt"})));
  EXPECT_EQ(read_file(root / "drive" / "a.txt"), "A");

  ASSERT_TRUE(run(backend->enter(PanelSide::Right, "docs")));
  write_file(root / "drive" / "docs" / "a.txt", "old");
  // With the right panel in docs, the move replaces docs/a.txt ("old") and the source is gone.
  ASSERT_TRUE(run(backend->move_entries(PanelSide::Left, PanelSide::Right, {"/C:/a.txt"})));
  EXPECT_FALSE(fs::exists(root / "drive" / "a.txt"));
  EXPECT_EQ(read_file(root / "drive" / "docs" / "a.txt"), "A");
}

TEST_F(Backend, EveryChangeShowsInTheNextStateReply) {
  // The state reply reuses the rendering of a listing until the panel changes: after each change below
  // the reply's bytes must name the entries of the new listing.
  write_file(root / "drive" / "docs" / "a.txt", "A");
  fs::copy_file(fs::path(VARNOLT_TESTS_DIR) / "fixtures" / "archives" / "bsdtar_tree.zip", root / "drive" / "t.zip");
  ftp_test::PyFtpServer ftp;
  write_file(ftp.root() / "r1.txt", "1");
  fs::create_directories(ftp.root() / "rd");
  // Parses the serialized state reply itself, not the state object, and gives sorted name@path
  // pairs.
  const auto reply_names = [&](PanelSide side) {
    std::vector<std::string> out;
    auto reply = nlohmann::json::parse(panel_server::to_json_text(backend->read_state(side)));
    for (const auto& e : reply["entries"])
      out.push_back(e["name"].get<std::string>() + "@" + e["path"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Going to the last level reloads the listing the panel already shows.
  const auto refresh = [&](PanelSide side) {
    return run(backend->go_to_level(side, backend->read_state(side).levels.size() - 1));
  };
  using V = std::vector<std::string>;
  struct Step {
    const char* what;
    std::function<varnolt_webserver::TextResult<void>()> act;
    PanelSide side;
    V want;
  };
  const auto L = PanelSide::Left, R = PanelSide::Right;
  panel_server::ApiConnection conn;
  conn.name = "ftp";
  conn.protocol = "FTP";
  conn.host = "127.0.0.1";
  conn.port = ftp.port();
  conn.user = ftp.user();
  conn.pass = ftp.password();
  conn.remote_path = "/";
  const Step steps[] = {
      {"listing", [&] { return run(backend->enter(L, "C:\\")); }, L, V{"docs@/C:\\/docs", "t.zip@/C:\\/t.zip"}},
      {"navigation", [&] { return run(backend->enter(L, "docs")); }, L, V{"a.txt@/C:\\/docs/a.txt"}},
      {"refresh",
       [&] {
         write_file(root / "drive" / "docs" / "b.txt", "B");
         return refresh(L);
       },
       L, V{"a.txt@/C:\\/docs/a.txt", "b.txt@/C:\\/docs/b.txt"}},
      {"operation", [&] { return run(backend->delete_entries(L, {"/C:\\/docs/a.txt"})); }, L,
       V{"b.txt@/C:\\/docs/b.txt"}},
      {"back", [&] { return run(backend->go_back(L)); }, L, V{"docs@/C:\\/docs", "t.zip@/C:\\/t.zip"}},
      {"forward", [&] { return run(backend->go_forward(L)); }, L, V{"b.txt@/C:\\/docs/b.txt"}},
      {"up", [&] { return run(backend->go_up(L)); }, L, V{"docs@/C:\\/docs", "t.zip@/C:\\/t.zip"}},
      {"archive level", [&] { return run(backend->enter(L, "t.zip")); }, L, V{"proj@/C:\\/t.zip/proj"}},
      {"inside the archive", [&] { return run(backend->enter(L, "proj")); }, L,
       V{"README@/C:\\/t.zip/proj/README", "empty@/C:\\/t.zip/proj/empty", "src@/C:\\/t.zip/proj/src"}},
      {"remote level", [&] { return run(backend->connect_to(R, conn)); }, R, V{"r1.txt@/r1.txt", "rd@/rd"}},
      {"remote refresh",
       [&] {
         write_file(ftp.root() / "r2.txt", "2");
         return refresh(R);
       },
       R, V{"r1.txt@/r1.txt", "r2.txt@/r2.txt", "rd@/rd"}},
      {"remote navigation", [&] { return run(backend->enter(R, "rd")); }, R, V{}},
      {"operation closing listing on the other side",
       [&] {
         // The mkdir on the right follows a go_up there; its reply must list the new folder.
         if (auto up = run(backend->go_up(R)); !up) return up;
         return run(backend->mkdir(R, "made"));
       },
       R, V{"made@/made", "r1.txt@/r1.txt", "r2.txt@/r2.txt", "rd@/rd"}},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(step.act()) << step.what;
    EXPECT_EQ(reply_names(step.side), step.want) << step.what;
  }
}

TEST(ReadState, ListingTimesMatchTheGeneralFormatterAcrossClockChanges) {
  // Times around both clock changes of a year, in zones with whole, half and quarter hour offsets.
  for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kathmandu", "Australia/Lord_Howe"}) {
    ::setenv("TZ", zone, 1);
    platform::reset_time_zone();
    auto panel = varnolt_webserver::make_panel(client_config::AppConfig::create_in("/tmp", "varnolt-unused"));
    std::vector<fm_core::rpc::RemoteFileEntry> entries;
    // For each zone, 7 base instants, each shifted by -5400 to 5382 seconds in steps of 599 (19
    // steps), give 133 entries.
    for (std::int64_t t : {1711846800LL, 1729990800LL, 1712415600LL, 1728180000LL, -1LL, 1LL, 253402300799LL}) {
      for (std::int64_t d = -5400; d <= 5400; d += 599)
        entries.push_back({"f" + std::to_string(entries.size()), false, 1, t + d, std::nullopt});
    }
    // The entries go straight into the active level, so read_state formats them without any
    // listing.
    panel->nav_path().active_mut().entries =
        std::make_shared<const std::vector<fm_core::rpc::RemoteFileEntry>>(entries);
    const auto state = varnolt_webserver::read_state(*panel);
    ASSERT_EQ(state.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Each listed time must equal what platform::format_local gives for the same instant in the
      // same zone.
      const auto want = platform::format_local(entries[i].modified);
      EXPECT_EQ(state.entries[i].modified.value_or(""), want) << zone << " " << entries[i].modified;
    }
  }
  ::setenv("TZ", "UTC", 1);
  platform::reset_time_zone();
}
