/*
 * Checks that error and info notices go to standard error as one "[kind] title: text" line each,
 * with the text kept as given, so a trailing newline adds a blank line.
 */
#include "functions/dialogs.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Dialogs, NoticesAreOneLineOnStandardError) {
  ::testing::internal::CaptureStderr();
  zandrel_functions::dialogs::show_error_dialog("Upload", "Done");
  zandrel_functions::dialogs::show_info_dialog("Download", "a: b\n");
  zandrel_functions::dialogs::show_info_dialog("", "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[error] Upload: Done\n[info] Download: a: b\n\n[info] : \n");
}

}  // namespace
