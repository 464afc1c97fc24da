#pragma once
// A fresh folder for the running test, served as drive T: beside C: at "/" (VARNOLT_DRIVES), so provider
// paths "/T:\/..." reach it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/drives.hpp"

namespace drive_test {

namespace fs = std::filesystem;

inline fs::path serve_fresh_folder(const std::string& tag) {
  auto root = fs::temp_directory_path() / (tag + "_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(root);
  fs::create_directories(root);
  ::setenv("VARNOLT_DRIVES", ("C=/;T=" + root.string()).c_str(), 1);
  platform::reload_drive_table();
  return root;
}

// Removes the folder and puts the drive table back.
inline void forget_folder(const fs::path& root) {
  fs::remove_all(root);
  ::unsetenv("VARNOLT_DRIVES");
  platform::reload_drive_table();
}

}  // namespace drive_test
