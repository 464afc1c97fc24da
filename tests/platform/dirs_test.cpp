// The Downloads folder: the user's XDG setting, else ~/Downloads, else the temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/dirs.hpp"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope and puts the old value back.
class EnvVar {
 public:
  // The old value is copied into old_ before the change, since a later setenv may overwrite the
  // text getenv returned. name_ keeps only the pointer, so the name must outlive the object.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Puts back the earlier value, or unsets the variable if it had none.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DownloadsDir, SettingThenHomeFolderThenTemporaryFolder) {
  // The process id keeps concurrent runs apart. HOME, XDG_CONFIG_HOME and TMPDIR all point inside
  // this folder.
  const auto home = fs::temp_directory_path() / ("varnolt-dirs-" + std::to_string(::getpid()));
  struct Case {
    std::string name;
    std::optional<std::string> user_dirs;  // the line in user-dirs.dirs; none: no file
    bool has_downloads;                    // ~/Downloads exists
    std::string want;                      // "~" stands for the home folder, "TMP" for the temporary one
  };
  const Case cases[] = {
      {"home-relative setting", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming files\"", true, "~/Incoming files"},
      {"absolute setting", "XDG_DOWNLOAD_DIR=\"" + (home / "Incoming files").string() + "\"", false,
       "~/Incoming files"},
      {"setting names a missing folder", "XDG_DOWNLOAD_DIR=\"$HOME/gone\"", true, "~/Downloads"},
      {"relative setting is ignored", "XDG_DOWNLOAD_DIR=\"Incoming files\"", true, "~/Downloads"},
      {"other keys only", "XDG_MUSIC_DIR=\"$HOME/Incoming files\"", true, "~/Downloads"},
      {"no file", std::nullopt, true, "~/Downloads"},
      {"nothing at all", std::nullopt, false, "TMP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an emptied folder. "Incoming files" always exists, so only the setting
    // decides whether it is chosen.
    fs::remove_all(home);
    fs::create_directories(home / "config");
    fs::create_directories(home / "Incoming files");
    if (c.has_downloads) fs::create_directories(home / "Downloads");
    // A comment line comes first, so the setting must be found past lines that hold none.
    if (c.user_dirs) std::ofstream(home / "config" / "user-dirs.dirs") << "# comment\n" << *c.user_dirs << "\n";
    // Declared inside the loop, these EnvVar objects restore the environment at the end of each
    // case.
    EnvVar h("HOME", home.string());
    EnvVar x("XDG_CONFIG_HOME", (home / "config").string());
    EnvVar t("TMPDIR", (home / "tmp").string());
    std::string want = c.want;
    if (want.starts_with("~")) want = home.string() + want.substr(1);
    // The expected temporary folder is the TMPDIR value, a folder never created here.
    if (want == "TMP") want = (home / "tmp").string();
    EXPECT_EQ(platform::downloads_dir(), want);
  }
  fs::remove_all(home);
}

}  // namespace
