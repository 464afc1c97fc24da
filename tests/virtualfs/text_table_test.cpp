/*
 * Tests the translation layer: a MessageCatalog store that merges text pairs per locale, the
 * fall-back lookup that tries shorter forms of a locale, the built-in table held behind a lazily
 * built OnceSlot, and the process-wide current locale. RecordingCatalog logs every locale it is
 * asked for, so the exact order of fall-back forms can be checked. The checks on the first build
 * of the table run in child processes through death tests, because a table already built by an
 * earlier test in the same process would hide whether a lookup starts the build.
 */
#include "virtualfs/text/text_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using virtualfs::MessageCatalog;
using virtualfs::TextCatalog;
using virtualfs::TextPairs;

// ---- the store ----

TEST(MessageCatalog, AddMergesAndCreatesLocales) {
  // A fresh store has no locales, and a lookup in an unknown locale gives nullopt rather than
  // failing.
  MessageCatalog store;
  EXPECT_TRUE(store.locales().empty());
  EXPECT_EQ(store.translate("en", "a.b"), std::nullopt);

  store.add("en", TextPairs{{"a.b", "one"}, {"a.c", "two"}});
  store.add("de", TextPairs{{"a.b", "eins"}});
  // Adding to an existing locale merges the pairs: a.b is overwritten while a.c from the first add
  // stays.
  store.add("en", TextPairs{{"a.b", "uno"}});  // replaces a.b only
  // An empty pair list still creates the locale, so "fr" is listed below even though it answers
  // nothing.
  store.add("fr", TextPairs{});                // a locale with no pairs

  EXPECT_EQ(store.translate("en", "a.b"), "uno");
  EXPECT_EQ(store.translate("en", "a.c"), "two");
  EXPECT_EQ(store.translate("de", "a.b"), "eins");
  EXPECT_EQ(store.translate("de", "a.c"), std::nullopt);
  EXPECT_EQ(store.translate("fr", "a.b"), std::nullopt);
  // Locales come back sorted, not in the order they were added (en, de, fr).
  EXPECT_EQ(store.locales(), (std::vector<std::string_view>{"de", "en", "fr"}));
  EXPECT_EQ(store.size(), 3u);
}

// The view is taken before the caller's strings change and before 200 more adds grow the store.
// The same text and the same data pointer afterwards show that the store owns its copies and never
// moves their storage.
TEST(MessageCatalog, KeepsItsOwnCopiesAndStableViews) {
  MessageCatalog store;
  std::string locale = "en";
  TextPairs pairs{{"k.x", "line one\nline **two** %{path}"}};
  store.add(locale, pairs);
  const auto view = store.translate("en", "k.x");
  locale = "zz";
  pairs.front().second = "changed";
  for (int i = 0; i < 200; ++i) store.add("en", TextPairs{{"k.n" + std::to_string(i), "t"}});  // rehashes
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, "line one\nline **two** %{path}");
  EXPECT_EQ(store.translate("en", "k.x")->data(), view->data());
}

// ---- fall-back over shorter forms of the locale ----

// Answers from a fixed set and records every locale it was asked for.
class RecordingCatalog final : public TextCatalog {
 public:
  explicit RecordingCatalog(std::vector<std::pair<std::string, std::string>> held) : held_(std::move(held)) {}
  std::vector<std::string_view> locales() const override { return {}; }
  // Records the locale before looking, so a miss is logged too. Only the key "k.x" ever answers.
  std::optional<std::string_view> translate(std::string_view locale, std::string_view key) const noexcept override {
    asked.emplace_back(locale);
    for (const auto& [l, text] : held_)
      if (l == locale && key == "k.x") return std::string_view(text);
    return std::nullopt;
  }
  // Mutable so that the const translate can append to it.
  mutable std::vector<std::string> asked;

 private:
  std::vector<std::pair<std::string, std::string>> held_;
};

TEST(TryTranslate, FormsTriedInOrder) {
  struct Case {
    std::string locale;
    std::vector<std::string> forms;
  };
  // Each form drops the last hyphen segment, and a lowercase "x" singleton cuts everything from it
  // at once. For example, "en-GB-x-private" gives "en-GB-x-private", then "en-GB", then "en".
  // Uppercase "X" is cut like any other segment. Empty segments are kept ("en--US" gives "en-"). A
  // locale with no hyphen, such as "en_US" or "", is tried only as itself.
  const std::vector<Case> cases = {
      {"de-AT", {"de-AT", "de"}},
      {"zh-Hant-TW", {"zh-Hant-TW", "zh-Hant", "zh"}},
      {"en-x-foo", {"en-x-foo", "en"}},
      {"en-GB-x-private", {"en-GB-x-private", "en-GB", "en"}},
      {"a-x-x-b", {"a-x-x-b", "a"}},
      {"en-X-foo", {"en-X-foo", "en-X", "en"}},
      {"en--US", {"en--US", "en-", "en"}},
      {"de-", {"de-", "de"}},
      {"-", {"-", ""}},
      {"", {""}},
      {"en_US", {"en_US"}},
      {"x-x", {"x-x", "x"}},
      {"-x-a", {"-x-a", ""}},
  };
  for (const auto& c : cases) {
    RecordingCatalog catalog({});
    // The catalog holds nothing, so every form is asked and the result is nullopt.
    EXPECT_EQ(virtualfs::try_translate_in(catalog, c.locale, "k.x"), std::nullopt) << c.locale;
    EXPECT_EQ(catalog.asked, c.forms) << c.locale;
  }
}

// The full form wins over a shorter one, "de-CH" falls back to "de", matching is case-sensitive
// ("DE" misses), and the private part "de" of "fr-x-de" is never tried as a locale.
TEST(TryTranslate, FirstFormThatHoldsTheKeyWins) {
  RecordingCatalog catalog({{"de", "Allgemein"}, {"de-AT", "Österreich"}});
  EXPECT_EQ(virtualfs::try_translate_in(catalog, "de-AT", "k.x"), "Österreich");
  EXPECT_EQ(virtualfs::try_translate_in(catalog, "de-CH", "k.x"), "Allgemein");
  EXPECT_EQ(virtualfs::try_translate_in(catalog, "de-AT", "k.y"), std::nullopt);
  EXPECT_EQ(virtualfs::try_translate_in(catalog, "DE", "k.x"), std::nullopt);
  EXPECT_EQ(virtualfs::try_translate_in(catalog, "fr-x-de", "k.x"), std::nullopt);
}

// ---- the built table ----

TEST(TextTable, LooksUpTheBuiltTable) {
  struct Case {
    std::string_view locale, key;
    std::optional<std::string_view> text;
  };
  const Case cases[] = {
      {"en", "connections.download_complete", "Download Complete"},
      {"be", "connections.download_complete", "Спампоўка завершана"},
      {"sr", "connections.download_success_body", "Датотека је успешно преузета на %{path}"},
      {"en-GB", "connections.download_complete", "Download Complete"},
      {"en-x-foo", "connections.download_complete", "Download Complete"},
      {"ru-RU", "settings.new_tab_focus", virtualfs::try_translate("ru", "settings.new_tab_focus")},
      {"de", "settings.new_tab_focus", std::nullopt},  // held by "en" and "ru" only
      {"de-AT", "settings.new_tab_focus", std::nullopt},
      {"pt-BR", "connections.download_complete", std::nullopt},
      {"EN", "connections.download_complete", std::nullopt},
      {"", "connections.download_complete", std::nullopt},
      {"-", "connections.download_complete", std::nullopt},
      {"en", "", std::nullopt},
      {"en", "Connections.download_complete", std::nullopt},
      {"en", "connections", std::nullopt},
      {"en", "Settings_title", std::nullopt},
      {"en", "main_window_title", "Varnolt - Dual-Pane P2P File Manager"},
  };
  // try_translate looks up the built table with the same fall-back over shorter forms.
  for (const auto& c : cases) EXPECT_EQ(virtualfs::try_translate(c.locale, c.key), c.text) << c.locale << " " << c.key;
  EXPECT_TRUE(virtualfs::try_translate("ru", "settings.new_tab_focus"));
  // get() builds the table on first use and returns the same table afterwards.
  const auto& table = virtualfs::TEXT_TABLE_BACKEND.get();
  EXPECT_EQ(table.locales(), (std::vector<std::string_view>{"be", "bg", "cs", "de", "en", "es", "fr", "hu", "it", "pl",
                                                            "ro", "ru", "sk", "sr", "uk"}));
  // The dynamic_cast throws std::bad_cast if the backend is not a MessageCatalog.
  EXPECT_EQ(dynamic_cast<const MessageCatalog&>(table).size(), 6569u);
  // A view into the table, not a copy.
  EXPECT_EQ(virtualfs::try_translate("en-GB", "fm.to")->data(), table.translate("en", "fm.to")->data());
  EXPECT_TRUE(virtualfs::TEXT_TABLE_FALLBACK_LOCALE.empty());
}

// Eight threads call get() at once. The builder sleeps 50 ms so that the calls overlap, and
// started counts how often it ran. The test expects one run and one shared address.
TEST(OnceSlot, ConcurrentFirstCallersShareOneBuild) {
  static std::atomic<int> started{0};
  struct Value {
    int n;
  };
  // The unary plus turns the captureless lambda into a plain function pointer.
  static virtualfs::OnceSlot<Value> slot{+[] {
    started.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::make_unique<Value>(Value{7});
  }};
  std::vector<const Value*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &slot.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(slot.builds(), 1);
  for (const auto* v : seen) EXPECT_EQ(v, seen[0]);
  EXPECT_EQ(seen[0]->n, 7);
}

// The first build throws. The slot must stay empty so that the next get() runs the builder again,
// and builds() counts only the build that succeeded.
TEST(OnceSlot, FailedBuildLeavesTheSlotEmpty) {
  static int calls = 0;
  struct Value {};
  static virtualfs::OnceSlot<Value> slot{+[]() -> std::unique_ptr<Value> {
    if (++calls == 1) throw std::bad_alloc();
    return std::make_unique<Value>();
  }};
  EXPECT_THROW(slot.get(), std::bad_alloc);
  EXPECT_FALSE(slot.built());
  slot.get();
  EXPECT_TRUE(slot.built());
  EXPECT_EQ(slot.builds(), 1);
}

// ---- process-wide state, each case in a fresh process ----

class TextTableProcess : public ::testing::Test {
 protected:
  // With the threadsafe style, each EXPECT_EXIT re-runs the test binary for the child, so the
  // child starts with fresh static state instead of a fork of a process that already has threads
  // and a built table.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each failed check exits with its own code. std::_Exit skips atexit handlers and static
// destructors.
#define EXIT_IF(cond, code) \
  if (cond) std::_Exit(code)

// With no lookup, nothing is built and the current locale is expected to be "en".
void never_looks_up() {
  EXIT_IF(virtualfs::TEXT_TABLE_BACKEND.built(), 2);
  EXIT_IF(virtualfs::TEXT_TABLE_BACKEND.builds() != 0, 3);
  EXIT_IF(virtualfs::current_locale() != "en", 4);
  std::_Exit(0);
}

void two_threads_look_up_first() {
  std::optional<std::string_view> a;
  std::optional<std::string_view> b;
  // Both threads spin on go, so their first lookups start as close together as possible.
  std::atomic<bool> go{false};
  std::thread t1([&] {
    while (!go) {
    }
    a = virtualfs::try_translate("en", "connections.download_error");
  });
  std::thread t2([&] {
    while (!go) {
    }
    b = virtualfs::try_translate("de-AT", "connections.download_error");
  });
  go = true;
  t1.join();
  t2.join();
  // Both first lookups share one build, and "de-AT" falls back to "de".
  EXIT_IF(virtualfs::TEXT_TABLE_BACKEND.builds() != 1, 2);
  EXIT_IF(a != "Download Error" || b != "Download-Fehler", 3);
  // A later lookup must reuse the table, not build it again.
  virtualfs::try_translate("en", "fm.to");
  EXIT_IF(virtualfs::TEXT_TABLE_BACKEND.builds() != 1, 4);
  EXIT_IF(virtualfs::current_locale() != "en", 5);
  std::_Exit(0);
}

// Building the table must leave the current locale as it was set, even for "pt-BR", which the
// table lacks, and for "".
void build_with_locale(const std::string& locale) {
  virtualfs::set_current_locale(locale);
  virtualfs::try_translate(virtualfs::current_locale(), "connections.upload_error");
  EXIT_IF(!virtualfs::TEXT_TABLE_BACKEND.built(), 2);
  EXIT_IF(virtualfs::current_locale() != locale, 3);
  std::_Exit(0);
}

TEST_F(TextTableProcess, NoLookupBuildsNothing) { EXPECT_EXIT(never_looks_up(), ::testing::ExitedWithCode(0), ""); }

TEST_F(TextTableProcess, TwoThreadsFirstLookupOneBuild) {
  EXPECT_EXIT(two_threads_look_up_first(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TextTableProcess, BuildKeepsTheCurrentLocale) {
  // Each locale runs in its own child, so each run performs the first build.
  for (const std::string locale : {"en", "ru", "pt-BR", ""})
    EXPECT_EXIT(build_with_locale(locale), ::testing::ExitedWithCode(0), "") << locale;
}

// A reader must only ever see a whole value: the one before, a, or b, never a mix of them.
TEST(CurrentLocale, ReplacedWholeForEveryReader) {
  const std::string before = virtualfs::current_locale();
  const std::string a(64, 'a'), b(64, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      const auto seen = virtualfs::current_locale();
      if (seen != a && seen != b && seen != before) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 20000; ++i) virtualfs::set_current_locale(i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Restores the locale, since this test runs in the main process where later tests read it.
  virtualfs::set_current_locale(before);
}

}  // namespace
