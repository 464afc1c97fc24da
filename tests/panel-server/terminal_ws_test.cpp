/*
 * Tests how a terminal WebSocket frame becomes a command. parse_resize reads a text frame as a
 * resize only when it is a JSON object with a resize key. terminal_frame_command turns the frame
 * into TerminalResize for the given side, or else into TerminalInput carrying the frame's bytes
 * unchanged.
 */
#include "panel-server/terminal_ws.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using panel_server::ApiCmd;
using panel_server::PanelSide;
using panel_server::TermResize;

// TermResize is {rows, cols}. Any value under the resize key gives a resize. A missing, negative,
// fractional, quoted or overflowing number falls back to 24 rows or 80 columns, as the second case
// shows with rows alone absent. Anything else, malformed JSON included, is input.
TEST(TerminalFrames, TextFramesAreResizesOnlyWithTheResizeKey) {
  struct Case {
    std::string text;
    std::optional<TermResize> resize;  // none: the text is input
  } cases[] = {
      {R"({"resize":{"cols":120,"rows":40}})", TermResize{40, 120}},
      {R"({"resize":{"cols":120}})", TermResize{24, 120}},
      {R"({"resize":true})", TermResize{24, 80}},
      {R"({"resize":{"cols":70000,"rows":65616}})", TermResize{80, 4464}},
      {R"({"resize":{"cols":-5,"rows":100.5}})", TermResize{24, 80}},
      {R"({"resize":{"cols":"120","rows":1e2}})", TermResize{24, 80}},
      {R"({"resize":{"cols":18446744073709551616}})", TermResize{24, 80}},
      {R"({"resize":null,"x":1})", TermResize{24, 80}},
      {"{}", std::nullopt},
      {"5", std::nullopt},
      {R"([{"resize":{}}])", std::nullopt},
      {"ls\r", std::nullopt},
      {R"({"resize":{"cols":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panel_server::parse_resize(c.text), c.resize) << c.text;
    auto cmd = panel_server::terminal_frame_command(PanelSide::Right, {c.text, false});
    if (c.resize) {
      ASSERT_TRUE(cmd.is<ApiCmd::TerminalResize>()) << c.text;
      const auto& r = cmd.as<ApiCmd::TerminalResize>();
      EXPECT_EQ(r.side, PanelSide::Right);
      EXPECT_EQ(r.rows, c.resize->rows);
      EXPECT_EQ(r.cols, c.resize->cols);
    } else {
      ASSERT_TRUE(cmd.is<ApiCmd::TerminalInput>()) << c.text;
      EXPECT_EQ(cmd.as<ApiCmd::TerminalInput>().data, c.text);
    }
  }
}

TEST(TerminalFrames, BinaryFramesAreInputByteForByte) {
  // The length 17 is given so the leading NUL byte is kept. A binary frame is input even when it
  // holds resize JSON.
  const std::string bytes("\x00\xff{\"resize\":{}}\x1b[A", 17);
  auto cmd = panel_server::terminal_frame_command(PanelSide::Left, {bytes, true});
  ASSERT_TRUE(cmd.is<ApiCmd::TerminalInput>());
  EXPECT_EQ(cmd.as<ApiCmd::TerminalInput>().side, PanelSide::Left);
  EXPECT_EQ(cmd.as<ApiCmd::TerminalInput>().data, bytes);
}
