#pragma once
// Remote mouse and keyboard input injected into the local session.
#include <cstdint>
#include <optional>
#include <variant>

#include "host-platform/desktop.hpp"

namespace zandrel_functions::mouse {

struct MouseInputEvent {
  struct Move {
    std::int32_t x = 0;
    std::int32_t y = 0;
  };
  struct ButtonDown {
    std::uint8_t button = 0;  // 1 left, 2 right, 3 middle
  };
  struct ButtonUp {
    std::uint8_t button = 0;
  };
  struct Wheel {
    std::int32_t delta = 0;  // notches
  };
  struct KeyDown {
    std::uint32_t keyval = 0;  // a GDK key value
  };
  struct KeyUp {
    std::uint32_t keyval = 0;
  };
  std::variant<Move, ButtonDown, ButtonUp, Wheel, KeyDown, KeyUp> event;
};

// The GDK key value's Windows virtual-key code, if the key is one of those translated.
std::optional<std::uint16_t> gdk_keyval_to_windows_vk(std::uint32_t keyval);

// The one input record an event becomes on a screen of the given size, or none (invalid button,
// untranslatable key). Every conversion saturates.
std::optional<platform::desktop::InputRecord> build_input_record(const MouseInputEvent& event,
                                                                 std::int32_t screen_width, std::int32_t screen_height);

// Sends the event's record through the system's sink; failures are silent.
void simulate_mouse_input(const MouseInputEvent& event);
void simulate_mouse_input(const MouseInputEvent& event, platform::desktop::InputSink& sink);

}  // namespace zandrel_functions::mouse
