/*
 * Writes transfer outcome notices as single tagged lines to standard error, and hands downloaded
 * files to the platform's default opener.
 */
#include "functions/dialogs.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/fd_io.hpp"
#include "common/text.hpp"
#include "platform/opener.hpp"

namespace zandrel_functions::dialogs {
namespace {
// Builds the whole line first so it goes out in one write rather than in pieces.
void notice(std::string_view tag, std::string_view title, std::string_view body) {
  std::string line;
  line.reserve(tag.size() + title.size() + body.size() + 5);
  line += '[';
  line += tag;
  line += "] ";
  line += title;
  line += ": ";
  line += body;
  line += '\n';
  (void)common::io::write_all(STDERR_FILENO, line);
}
}  // namespace

void show_info_dialog(std::string_view title, std::string_view body) { notice("info", title, body); }
void show_error_dialog(std::string_view title, std::string_view body) { notice("error", title, body); }

// The path goes through a lossy UTF-8 conversion before it reaches the platform opener.
void open_downloaded_file(std::string_view path) { platform::open_with_default_app(common::text::utf8_lossy(path)); }

}  // namespace zandrel_functions::dialogs
