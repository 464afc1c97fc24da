#pragma once
// Outcome notices of file transfers on standard error, and opening a downloaded file.
#include <string>
#include <string_view>

namespace zandrel_functions::dialogs {

// "[info] {title}: {body}\n" as one write to standard error.
void show_info_dialog(std::string_view title, std::string_view body);
// "[error] {title}: {body}\n" as one write to standard error.
void show_error_dialog(std::string_view title, std::string_view body);
// Opens the file with the desktop's default program; does not wait; failures are ignored.
void open_downloaded_file(std::string_view path);

}  // namespace zandrel_functions::dialogs
