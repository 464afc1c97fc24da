#pragma once
// Desktop streaming pieces: the first display's size, a synthetic test frame, and the stream status.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/expected.hpp"

namespace zandrel_functions::desktop {

// Width and height of the first display the system lists; nullopt without a reachable display.
std::optional<std::pair<std::uint64_t, std::uint64_t>> get_primary_screen_size();

// The status of a desktop stream, read from its JSON form: "Idle", "Stopped" or
// {"Active": {"width": W, "height": H, "fps": F}} (a variant may also be named by its index).
struct DesktopStreamStatus {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Active {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    friend bool operator==(const Active&, const Active&) = default;
  };
  struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  std::variant<Idle, Active, Stopped> state;
  friend bool operator==(const DesktopStreamStatus&, const DesktopStreamStatus&) = default;
};

// The value, or a text saying what was found and what was expected.
common::TextResult<DesktopStreamStatus> read_desktop_stream_status(const nlohmann::json& j);

}  // namespace zandrel_functions::desktop

namespace zandrel_functions::desktop::synthetic_desktop {

// Frames above this many bytes are refused rather than allocated (8192 x 8192 pixels).
inline constexpr std::uint64_t kMaxFrameBytes = 8192ull * 8192ull * 4ull;

// A BGRA frame of moving rings with the local date and time drawn over it. Refused with a text when
// width x height x 4 overflows or exceeds kMaxFrameBytes.
common::TextResult<std::vector<std::uint8_t>> generate_bgra_frame(std::uint32_t width, std::uint32_t height,
                                                                  std::uint64_t frame);
// The same with a given stamp text in place of the clock.
common::TextResult<std::vector<std::uint8_t>> render_bgra_frame(std::uint32_t width, std::uint32_t height,
                                                                std::uint64_t frame, std::string_view stamp);

}  // namespace zandrel_functions::desktop::synthetic_desktop
