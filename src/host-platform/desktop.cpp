#include "host-platform/desktop.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace platform::desktop {
namespace {

struct Display;
using KeySym = unsigned long;

// The few X calls used, loaded at run time so that the program needs no X library to start.
struct XLib {
  Display* (*open)(const char*) = nullptr;
  int (*close)(Display*) = nullptr;
  int (*width)(Display*, int) = nullptr;
  int (*height)(Display*, int) = nullptr;
  int (*screens)(Display*) = nullptr;
  unsigned char (*keycode)(Display*, KeySym) = nullptr;
  int (*flush)(Display*) = nullptr;
  int (*motion)(Display*, int, int, int, unsigned long) = nullptr;
  int (*button)(Display*, unsigned, int, unsigned long) = nullptr;
  int (*key)(Display*, unsigned, int, unsigned long) = nullptr;
  bool has_x = false;
  bool has_xtest = false;
};

template <class F>
void bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
}

const XLib& xlib() {
  static const XLib x = [] {
    XLib l;
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11) return l;
    bind(x11, "XOpenDisplay", l.open);
    bind(x11, "XCloseDisplay", l.close);
    bind(x11, "XDisplayWidth", l.width);
    bind(x11, "XDisplayHeight", l.height);
    bind(x11, "XScreenCount", l.screens);
    bind(x11, "XKeysymToKeycode", l.keycode);
    bind(x11, "XFlush", l.flush);
    l.has_x = l.open && l.close && l.width && l.height && l.screens && l.keycode && l.flush;
    // Xlib's default handler ends the process on any protocol error; a refused event must stay silent.
    using Handler = int (*)(Display*, void*);
    Handler (*set_handler)(Handler) = nullptr;
    bind(x11, "XSetErrorHandler", set_handler);
    if (!set_handler)
      l.has_x = false;
    else
      set_handler([](Display*, void*) { return 0; });
    if (void* xtst = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL)) {
      bind(xtst, "XTestFakeMotionEvent", l.motion);
      bind(xtst, "XTestFakeButtonEvent", l.button);
      bind(xtst, "XTestFakeKeyEvent", l.key);
      l.has_xtest = l.motion && l.button && l.key;
    }
    return l;
  }();
  return x;
}

// A connection for one call, closed at the end of it.
class Connection {
 public:
  Connection() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name || !xlib().has_x) return;
    dpy_ = xlib().open(name);
    if (dpy_ && xlib().screens(dpy_) < 1) {
      xlib().close(dpy_);
      dpy_ = nullptr;
    }
  }
  ~Connection() {
    if (dpy_) xlib().close(dpy_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* get() const { return dpy_; }

 private:
  Display* dpy_ = nullptr;
};

// The X key symbol of each virtual-key code that the key translation produces.
KeySym keysym_of(std::uint16_t vk) {
  if (vk == 0x20 || (vk >= 0x30 && vk <= 0x39)) return vk;
  if (vk >= 0x41 && vk <= 0x5A) return vk + 0x20u;
  switch (vk) {
    case 0x08: return 0xFF08;
    case 0x09: return 0xFF09;
    case 0x0D: return 0xFF0D;
    case 0x1B: return 0xFF1B;
    case 0x24: return 0xFF50;
    case 0x25: return 0xFF51;
    case 0x26: return 0xFF52;
    case 0x27: return 0xFF53;
    case 0x28: return 0xFF54;
    case 0x21: return 0xFF55;
    case 0x22: return 0xFF56;
    case 0x23: return 0xFF57;
    case 0x2D: return 0xFF63;
    case 0x10: return 0xFFE1;
    case 0x11: return 0xFFE3;
    case 0x14: return 0xFFE5;
    case 0x12: return 0xFFE9;
    case 0x2E: return 0xFFFF;
    default: return 0;
  }
}

class NullSink final : public InputSink {
 public:
  void send(const InputRecord&) override {}
};

class XTestSink final : public InputSink {
 public:
  void send(const InputRecord& r) override {
    std::lock_guard lk(m_);
    Connection c;
    if (!c.get() || !xlib().has_xtest) return;
    const auto& x = xlib();
    if (r.type == InputRecord::Type::Keyboard) {
      const auto sym = keysym_of(r.vk);
      const unsigned code = sym ? x.keycode(c.get(), sym) : 0;
      if (code) x.key(c.get(), code, (r.flags & KEYEVENTF_KEYUP) ? 0 : 1, 0);
    } else if (r.flags & MOUSEEVENTF_MOVE) {
      const long long w = x.width(c.get(), 0), h = x.height(c.get(), 0);
      // 0..65535 spans the screen; positions beyond it are clamped by the server.
      const auto px = static_cast<int>(static_cast<long long>(r.dx) * (w - 1) / 65535);
      const auto py = static_cast<int>(static_cast<long long>(r.dy) * (h - 1) / 65535);
      x.motion(c.get(), 0, px, py, 0);
    } else if (r.flags & MOUSEEVENTF_WHEEL) {
      // One click of button 4 (up) or 5 (down) per notch, bounded.
      long notches = r.mouse_data / 120;
      const unsigned b = notches > 0 ? 4 : 5;
      for (long i = 0; i < std::min(std::labs(notches), 100L); ++i) {
        x.button(c.get(), b, 1, 0);
        x.button(c.get(), b, 0, 0);
      }
    } else {
      struct {
        std::uint32_t flag;
        unsigned button;
        int press;
      } const map[] = {{MOUSEEVENTF_LEFTDOWN, 1, 1}, {MOUSEEVENTF_LEFTUP, 1, 0},     {MOUSEEVENTF_RIGHTDOWN, 3, 1},
                       {MOUSEEVENTF_RIGHTUP, 3, 0},  {MOUSEEVENTF_MIDDLEDOWN, 2, 1}, {MOUSEEVENTF_MIDDLEUP, 2, 0}};
      for (const auto& m : map)
        if (r.flags & m.flag) x.button(c.get(), m.button, m.press, 0);
    }
    x.flush(c.get());
  }

 private:
  std::mutex m_;
};

}  // namespace

InputSink& system_input_sink() {
  static NullSink null_sink;
  static XTestSink x_sink;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name || !xlib().has_x || !xlib().has_xtest) return null_sink;
  return x_sink;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> first_display_size() {
  Connection c;
  if (!c.get()) return std::nullopt;
  const int w = xlib().width(c.get(), 0), h = xlib().height(c.get(), 0);
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h));
}

std::pair<std::int32_t, std::int32_t> screen_metrics() {
  const auto s = first_display_size();
  if (!s) return {0, 0};
  auto clamp = [](std::uint64_t v) { return static_cast<std::int32_t>(std::min<std::uint64_t>(v, INT_MAX)); };
  return {clamp(s->first), clamp(s->second)};
}

}  // namespace platform::desktop
