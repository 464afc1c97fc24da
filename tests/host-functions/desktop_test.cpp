#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "host-functions/desktop.hpp"
#include "host-functions/mouse.hpp"

extern char** environ;

namespace {
namespace pd = platform::desktop;
using namespace zandrel_functions;
using E = mouse::MouseInputEvent;

pd::InputRecord mouse_rec(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  pd::InputRecord r;
  r.dx = dx;
  r.dy = dy;
  r.mouse_data = data;
  r.flags = flags;
  return r;
}
pd::InputRecord key_rec(std::uint16_t vk, std::uint32_t flags) {
  pd::InputRecord r;
  r.type = pd::InputRecord::Type::Keyboard;
  r.vk = vk;
  r.flags = flags;
  return r;
}

TEST(MouseInput, RecordsForEvents) {
  constexpr std::uint32_t kMove = 0x8001;
  constexpr std::int32_t kMax = INT32_MAX, kMin = INT32_MIN;
  struct Case {
    const char* what;
    E event;
    std::int32_t w, h;
    std::optional<pd::InputRecord> expected;
  } cases[] = {
      {"centre", {E::Move{960, 540}}, 1920, 1080, mouse_rec(32767, 32767, 0, kMove)},
      {"far corner", {E::Move{1920, 1080}}, 1920, 1080, mouse_rec(65535, 65535, 0, kMove)},
      {"left of the screen", {E::Move{-10, 0}}, 1920, 1080, mouse_rec(-341, 0, 0, kMove)},
      {"no screen", {E::Move{100, 100}}, 0, 0, mouse_rec(0, 0, 0, kMove)},
      {"negative screen", {E::Move{100, 100}}, -5, -1, mouse_rec(0, 0, 0, kMove)},
      {"saturates high", {E::Move{kMax, kMax}}, 1, 1, mouse_rec(kMax, kMax, 0, kMove)},
      {"saturates low", {E::Move{kMin, kMin}}, 1, 1, mouse_rec(kMin, kMin, 0, kMove)},
      {"largest screen", {E::Move{kMax, kMin}}, kMax, kMax, mouse_rec(65535, -65535, 0, kMove)},
      {"left down", {E::ButtonDown{1}}, 0, 0, mouse_rec(0, 0, 0, 0x0002)},
      {"left up", {E::ButtonUp{1}}, 0, 0, mouse_rec(0, 0, 0, 0x0004)},
      {"right down", {E::ButtonDown{2}}, 0, 0, mouse_rec(0, 0, 0, 0x0008)},
      {"right up", {E::ButtonUp{2}}, 0, 0, mouse_rec(0, 0, 0, 0x0010)},
      {"middle down", {E::ButtonDown{3}}, 0, 0, mouse_rec(0, 0, 0, 0x0020)},
      {"middle up", {E::ButtonUp{3}}, 0, 0, mouse_rec(0, 0, 0, 0x0040)},
      {"button 0", {E::ButtonDown{0}}, 0, 0, std::nullopt},
      {"button 4", {E::ButtonUp{4}}, 0, 0, std::nullopt},
      {"button 255", {E::ButtonDown{255}}, 0, 0, std::nullopt},
      {"wheel down", {E::Wheel{-3}}, 0, 0, mouse_rec(0, 0, -360, 0x0800)},
      {"wheel up", {E::Wheel{1}}, 0, 0, mouse_rec(0, 0, 120, 0x0800)},
      {"wheel saturates", {E::Wheel{kMax}}, 0, 0, mouse_rec(0, 0, kMax, 0x0800)},
      {"wheel saturates low", {E::Wheel{kMin}}, 0, 0, mouse_rec(0, 0, kMin, 0x0800)},
      {"key a down", {E::KeyDown{0x61}}, 0, 0, key_rec(0x41, 0)},
      {"key return up", {E::KeyUp{0xFF0D}}, 0, 0, key_rec(0x0D, 0x0002)},
      {"key F1", {E::KeyDown{0xFFBE}}, 0, 0, std::nullopt},
      {"key max", {E::KeyUp{0xFFFFFFFFu}}, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mouse::build_input_record(c.event, c.w, c.h), c.expected) << c.what;
}

TEST(MouseInput, KeyTranslation) {
  struct Case {
    std::uint32_t keyval;
    std::optional<std::uint16_t> vk;
  } cases[] = {
      {0x20, 0x20},           {0x30, 0x30},
      {0x39, 0x39},           {0x41, 0x41},
      {0x5A, 0x5A},           {0x61, 0x41},
      {0x7A, 0x5A},           {0xFF08, 0x08},
      {0xFF09, 0x09},         {0xFF0D, 0x0D},
      {0xFF8D, 0x0D},         {0xFF1B, 0x1B},
      {0xFF50, 0x24},         {0xFF51, 0x25},
      {0xFF52, 0x26},         {0xFF53, 0x27},
      {0xFF54, 0x28},         {0xFF55, 0x21},
      {0xFF56, 0x22},         {0xFF57, 0x23},
      {0xFF63, 0x2D},         {0xFFE1, 0x10},
      {0xFFE2, 0x10},         {0xFFE3, 0x11},
      {0xFFE4, 0x11},         {0xFFE5, 0x14},
      {0xFFE9, 0x12},         {0xFFEA, 0x12},
      {0xFFFF, 0x2E},         {0x1F, std::nullopt},
      {0x2F, std::nullopt},   {0x3A, std::nullopt},
      {0x40, std::nullopt},   {0x5B, std::nullopt},
      {0x60, std::nullopt},   {0x7B, std::nullopt},
      {0xFFBE, std::nullopt}, {0x10020, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mouse::gdk_keyval_to_windows_vk(c.keyval), c.vk) << std::hex << c.keyval;
}

class RecordingSink : public pd::InputSink {
 public:
  void send(const pd::InputRecord& r) override { sent.push_back(r); }
  std::vector<pd::InputRecord> sent;
};

TEST(MouseInput, NothingIsSentForInvalidEvents) {
  RecordingSink sink;
  mouse::simulate_mouse_input({E::ButtonDown{9}}, sink);
  mouse::simulate_mouse_input({E::KeyDown{0xFFBE}}, sink);
  EXPECT_TRUE(sink.sent.empty());
  mouse::simulate_mouse_input({E::Wheel{2}}, sink);
  EXPECT_EQ(sink.sent, std::vector<pd::InputRecord>{mouse_rec(0, 0, 240, 0x0800)});
}

class WithoutDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("DISPLAY", saved_->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
  std::optional<std::string> saved_;
};

TEST_F(WithoutDisplay, NoScreenAndNothingSent) {
  for (const char* display : {"", ":987", "/nonexistent/socket:0"}) {
    ::setenv("DISPLAY", display, 1);
    EXPECT_EQ(desktop::get_primary_screen_size(), std::nullopt) << display;
    EXPECT_EQ(pd::screen_metrics(), (std::pair<std::int32_t, std::int32_t>(0, 0))) << display;
  }
  ::unsetenv("DISPLAY");
  EXPECT_EQ(desktop::get_primary_screen_size(), std::nullopt);
  // The system sink drops records here; it must not fail either.
  mouse::simulate_mouse_input({E::Move{5, 5}});
  mouse::simulate_mouse_input({E::KeyDown{0x61}});
}

namespace sd = desktop::synthetic_desktop;

// The pattern's colour of one pixel, straight from its definition.
std::array<std::uint8_t, 4> ring(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                                 std::uint64_t frame) {
  const float cx = float(w) * 0.5f, cy = float(h) * 0.5f, t = float(frame);
  const float d = std::sqrt((float(x) - cx) * (float(x) - cx) + (float(y) - cy) * (float(y) - cy));
  const float v = std::sin(d * 0.1f - t * 0.4f);
  const auto c = std::uint8_t(std::clamp(v * 127.0f + 128.0f, 0.0f, 255.0f));
  return {c, std::uint8_t(c >> 1), std::uint8_t(255 - c), 255};
}

std::array<std::uint8_t, 4> px(const std::vector<std::uint8_t>& f, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  const auto* p = &f[(std::size_t(y) * w + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr std::array<std::uint8_t, 4> kWhite{255, 255, 255, 255};

TEST(SyntheticFrame, PatternPixelForPixel) {
  const auto f = sd::render_bgra_frame(100, 100, 0, "");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 100u * 100u * 4u);
  EXPECT_EQ(px(*f, 100, 50, 50), (std::array<std::uint8_t, 4>{128, 64, 127, 255}));
  for (std::uint64_t frame : {0ull, 1ull, 77ull, 1ull << 40}) {
    const auto g = sd::render_bgra_frame(7, 5, frame, "");
    ASSERT_TRUE(g);
    for (std::uint32_t y = 0; y < 5; ++y)
      for (std::uint32_t x = 0; x < 7; ++x) ASSERT_EQ(px(*g, 7, x, y), ring(x, y, 7, 5, frame)) << x << "," << y;
  }
  for (auto [w, h] : {std::pair{0u, 100u}, std::pair{100u, 0u}, std::pair{0u, 0u}}) {
    const auto e = sd::render_bgra_frame(w, h, 3, "12:00");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
  }
}

TEST(SyntheticFrame, GlyphsAtDoubleSizeAndCut) {
  // "1" is 18 38 18 18 18 18 3C 00: row 0 sets columns 3 and 4, so pixels 26..29 of rows 20..21.
  const auto f = sd::render_bgra_frame(60, 40, 0, " 1-/:");
  ASSERT_TRUE(f);
  std::vector<std::vector<bool>> white(40, std::vector<bool>(60));
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 60; ++x) white[y][x] = px(*f, 60, x, y) == kWhite;
  // The blank takes cell 0 (columns 20..35) and draws nothing; "1" is cell 1 at column 38.
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 38; ++x) ASSERT_FALSE(white[y][x]) << x << "," << y;
  const std::uint8_t one[8] = {0x18, 0x38, 0x18, 0x18, 0x18, 0x18, 0x3C, 0x00};
  for (std::uint32_t r = 0; r < 8; ++r)
    for (std::uint32_t k = 0; k < 8; ++k) {
      const bool set = one[r] & (0x80u >> k);
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const auto x = 38 + 2 * k + dx, y = 20 + 2 * r + dy;
          if (x < 60) ASSERT_EQ(white[y][x], set) << x << "," << y;
          if (!set && x < 60) ASSERT_EQ(px(*f, 60, x, y), ring(x, y, 60, 40, 0));
        }
    }

  // 30 wide: only the first character shows, cut at column 29.
  const auto narrow = sd::render_bgra_frame(30, 40, 0, "2026-12-14 10:00:00");
  ASSERT_TRUE(narrow);
  const std::uint8_t two_row0 = 0x3C;  // columns 2..5 of glyph "2" -> pixels 24..31
  for (std::uint32_t x = 0; x < 30; ++x)
    EXPECT_EQ(px(*narrow, 30, x, 20) == kWhite, x >= 24 && x <= 29 && (two_row0 & (0x80u >> ((x - 20) / 2)))) << x;

  // 21 high: each glyph's first row is one pixel high, nothing below.
  const auto flat = sd::render_bgra_frame(60, 21, 0, "0");
  ASSERT_TRUE(flat);
  for (std::uint32_t x = 0; x < 60; ++x)
    EXPECT_EQ(px(*flat, 60, x, 20) == kWhite, x >= 24 && x <= 31) << x;  // "0" row 0 is 3C
}

TEST(SyntheticFrame, OversizedFramesAreRefused) {
  struct Case {
    std::uint32_t w, h;
  } cases[] = {{UINT32_MAX, UINT32_MAX}, {UINT32_MAX, 2}, {65536, 65536}, {8193, 8192}, {1u << 31, 1}};
  for (const auto& c : cases) {
    const auto f = sd::generate_bgra_frame(c.w, c.h, 0);
    ASSERT_FALSE(f) << c.w << "x" << c.h;
    EXPECT_EQ(f.error(), "frame of " + std::to_string(c.w) + "x" + std::to_string(c.h) + " pixels is too large");
  }
  const auto stamp = sd::generate_bgra_frame(400, 40, 5);
  ASSERT_TRUE(stamp);
  EXPECT_NE(std::count(stamp->begin(), stamp->end(), 255), 0);
}

TEST(DesktopStreamStatus, ReadingItsJsonForm) {
  using S = desktop::DesktopStreamStatus;
  struct Case {
    const char* json;
    std::optional<S> value;
    const char* error;
  } cases[] = {
      {R"("Idle")", S{S::Idle{}}, nullptr},
      {R"("Stopped")", S{S::Stopped{}}, nullptr},
      {R"(2)", S{S::Stopped{}}, nullptr},
      {R"({"Active":{"width":1920,"height":1080,"fps":30,"extra":1}})", S{S::Active{1920, 1080, 30}}, nullptr},
      {R"({"Idle":null})", S{S::Idle{}}, nullptr},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected enum DesktopStreamStatus"},
      {R"([1])", std::nullopt, "invalid type: sequence, expected enum DesktopStreamStatus"},
      {R"({})", std::nullopt, "invalid type: map, expected enum DesktopStreamStatus"},
      {R"("Paused")", std::nullopt, "unknown variant `Paused`, expected one of `Idle`, `Active`, `Stopped`"},
      {R"(7)", std::nullopt, "invalid value: integer `7`, expected variant index 0 <= i < 3"},
      {R"(-1)", std::nullopt, "invalid type: integer `-1`, expected enum DesktopStreamStatus"},
      {R"("Active")", std::nullopt, "invalid type: unit variant, expected struct variant DesktopStreamStatus::Active"},
      {R"({"Active":[1,2,3]})", std::nullopt,
       "invalid type: sequence, expected struct variant DesktopStreamStatus::Active"},
      {R"({"Active":{"width":1,"height":2}})", std::nullopt, "missing field `fps`"},
      {R"({"Active":{"width":-1,"height":2,"fps":3}})", std::nullopt, "invalid type: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    const auto r = desktop::read_desktop_stream_status(nlohmann::json::parse(c.json));
    if (c.value) {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

}  // namespace

namespace {

// An X server of the test's own on a display number it picks itself, stopped at the end.
class XvfbDisplay : public WithoutDisplay {
 protected:
  void SetUp() override {
    WithoutDisplay::SetUp();
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("Xvfb"),      const_cast<char*>("-displayfd"),
                    const_cast<char*>("3"),         const_cast<char*>("-screen"),
                    const_cast<char*>("0"),         const_cast<char*>("640x480x24"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),
                    const_cast<char*>("-noreset"),  nullptr};
    const int rc = ::posix_spawn(&pid_, "/usr/bin/Xvfb", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    ASSERT_EQ(rc, 0);
    // The server writes its display number once it accepts connections; give it at most 20 s.
    pollfd p{fds[0], POLLIN, 0};
    std::string number;
    char buf[16];
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1) {
      const auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not start";
    display_ = ":" + number.substr(0, number.find('\n'));
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    WithoutDisplay::TearDown();
  }

  // The pointer's position on the first screen, asked of the server directly.
  std::optional<std::pair<int, int>> pointer() const {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11) return std::nullopt;
    using Display = void;
    auto open = reinterpret_cast<Display* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
    auto close = reinterpret_cast<int (*)(Display*)>(::dlsym(x11, "XCloseDisplay"));
    auto root = reinterpret_cast<unsigned long (*)(Display*, int)>(::dlsym(x11, "XRootWindow"));
    auto query = reinterpret_cast<int (*)(Display*, unsigned long, unsigned long*, unsigned long*, int*, int*, int*,
                                          int*, unsigned*)>(::dlsym(x11, "XQueryPointer"));
    Display* d = open(display_.c_str());
    if (!d) return std::nullopt;
    unsigned long r, c;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    query(d, root(d, 0), &r, &c, &rx, &ry, &wx, &wy, &mask);
    close(d);
    return std::pair{rx, ry};
  }

  pid_t pid_ = -1;
  std::string display_;
};

TEST_F(XvfbDisplay, ScreenSizeAndPointerMoves) {
  EXPECT_EQ(desktop::get_primary_screen_size(), (std::pair<std::uint64_t, std::uint64_t>(640, 480)));
  EXPECT_EQ(pd::screen_metrics(), (std::pair<std::int32_t, std::int32_t>(640, 480)));
  struct Case {
    std::int32_t x, y;
    std::pair<int, int> at;
  } cases[] = {{320, 240, {319, 239}}, {0, 0, {0, 0}}, {640, 480, {639, 479}}, {-50, 10000, {0, 479}}};
  for (const auto& c : cases) {
    mouse::simulate_mouse_input({E::Move{c.x, c.y}});
    EXPECT_EQ(pointer(), c.at) << c.x << "," << c.y;
  }
  // Buttons, the wheel and keys reach the server without upsetting it.
  for (const auto& e :
       {E{E::ButtonDown{1}}, E{E::ButtonUp{1}}, E{E::Wheel{-2}}, E{E::KeyDown{0x61}}, E{E::KeyUp{0x61}}})
    mouse::simulate_mouse_input(e);
  EXPECT_EQ(pointer(), (std::pair<int, int>(0, 479)));
}

}  // namespace
