#pragma once
// Known folders and environment facts, Linux stand-ins for the system's known folders.
#include <optional>
#include <string>

namespace platform {

// $HOME, else the password database; none when neither gives a folder.
std::optional<std::string> home_dir();
// $XDG_CONFIG_HOME, else $HOME/.config; none when neither exists (the caller then uses ".").
std::optional<std::string> config_dir();
// XDG_DOWNLOAD_DIR from ~/.config/user-dirs.dirs, else ~/Downloads when it exists, else the temporary folder.
std::string downloads_dir();
// $SHELL when set and valid UTF-8, else /bin/sh.
std::string default_shell();
// $TMPDIR, else /tmp.
std::string temp_dir();

}  // namespace platform
