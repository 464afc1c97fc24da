#include "host-functions/mouse.hpp"

#include <cmath>
#include <limits>

namespace zandrel_functions::mouse {
namespace {
namespace pd = platform::desktop;

// Truncation toward zero into 32 bits, saturating at the ends; NaN gives 0.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::int32_t absolute(std::int32_t pos, std::int32_t extent) {
  if (extent <= 0) return 0;
  return saturate(double(pos) / double(extent) * 65535.0);
}

std::optional<pd::InputRecord> mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  pd::InputRecord r;
  r.type = pd::InputRecord::Type::Mouse;
  r.dx = dx;
  r.dy = dy;
  r.mouse_data = data;
  r.flags = flags;
  return r;
}

std::optional<pd::InputRecord> button(std::uint8_t b, bool down) {
  static constexpr std::uint32_t flags[3][2] = {{pd::MOUSEEVENTF_LEFTDOWN, pd::MOUSEEVENTF_LEFTUP},
                                                {pd::MOUSEEVENTF_RIGHTDOWN, pd::MOUSEEVENTF_RIGHTUP},
                                                {pd::MOUSEEVENTF_MIDDLEDOWN, pd::MOUSEEVENTF_MIDDLEUP}};
  if (b < 1 || b > 3) return std::nullopt;
  return mouse(0, 0, 0, flags[b - 1][down ? 0 : 1]);
}

std::optional<pd::InputRecord> key(std::uint32_t keyval, bool down) {
  const auto vk = gdk_keyval_to_windows_vk(keyval);
  if (!vk) return std::nullopt;
  pd::InputRecord r;
  r.type = pd::InputRecord::Type::Keyboard;
  r.vk = *vk;
  r.flags = down ? 0 : pd::KEYEVENTF_KEYUP;
  return r;
}

}  // namespace

std::optional<std::uint16_t> gdk_keyval_to_windows_vk(std::uint32_t k) {
  if (k == 0x20 || (k >= 0x30 && k <= 0x39) || (k >= 0x41 && k <= 0x5A)) return static_cast<std::uint16_t>(k);
  if (k >= 0x61 && k <= 0x7A) return static_cast<std::uint16_t>(k - 0x20);
  switch (k) {
    case 0xFF08: return 0x08;
    case 0xFF09: return 0x09;
    case 0xFF0D:
    case 0xFF8D: return 0x0D;
    case 0xFF1B: return 0x1B;
    case 0xFF50: return 0x24;
    case 0xFF51: return 0x25;
    case 0xFF52: return 0x26;
    case 0xFF53: return 0x27;
    case 0xFF54: return 0x28;
    case 0xFF55: return 0x21;
    case 0xFF56: return 0x22;
    case 0xFF57: return 0x23;
    case 0xFF63: return 0x2D;
    case 0xFFE1:
    case 0xFFE2: return 0x10;
    case 0xFFE3:
    case 0xFFE4: return 0x11;
    case 0xFFE5: return 0x14;
    case 0xFFE9:
    case 0xFFEA: return 0x12;
    case 0xFFFF: return 0x2E;
    default: return std::nullopt;
  }
}

std::optional<pd::InputRecord> build_input_record(const MouseInputEvent& event, std::int32_t width,
                                                  std::int32_t height) {
  using E = MouseInputEvent;
  if (const auto* m = std::get_if<E::Move>(&event.event))
    return mouse(absolute(m->x, width), absolute(m->y, height), 0, pd::MOUSEEVENTF_MOVE | pd::MOUSEEVENTF_ABSOLUTE);
  if (const auto* b = std::get_if<E::ButtonDown>(&event.event)) return button(b->button, true);
  if (const auto* b = std::get_if<E::ButtonUp>(&event.event)) return button(b->button, false);
  if (const auto* w = std::get_if<E::Wheel>(&event.event))
    return mouse(0, 0, saturate(double(w->delta) * 120.0), pd::MOUSEEVENTF_WHEEL);
  if (const auto* k = std::get_if<E::KeyDown>(&event.event)) return key(k->keyval, true);
  if (const auto* k = std::get_if<E::KeyUp>(&event.event)) return key(k->keyval, false);
  return std::nullopt;
}

void simulate_mouse_input(const MouseInputEvent& event, pd::InputSink& sink) {
  // Only a move needs the screen's size; the others do not open the display.
  std::pair<std::int32_t, std::int32_t> screen{0, 0};
  if (std::holds_alternative<MouseInputEvent::Move>(event.event)) screen = pd::screen_metrics();
  if (const auto r = build_input_record(event, screen.first, screen.second)) sink.send(*r);
}

void simulate_mouse_input(const MouseInputEvent& event) { simulate_mouse_input(event, pd::system_input_sink()); }

}  // namespace zandrel_functions::mouse
