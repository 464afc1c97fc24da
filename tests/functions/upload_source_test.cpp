// A local file read for an upload must be the file as it was opened, read whole, still under its name.
#include "functions/local/upload_source.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace zandrel_functions::fs_local {
namespace {

namespace fs = std::filesystem;

TEST(UploadSource, TellsAChangedOrReplacedFileFromAWholeRead) {
  const auto dir = fs::temp_directory_path() / ("varnolt-upload-source-" + std::to_string(::getpid()));
  const auto file = dir / "data.bin";
  struct Case {
    std::string name;
    std::function<void()> meanwhile;  // between open and the check
    bool read_whole;
    std::string want;  // empty: unchanged
  };
  const Case cases[] = {
      {"untouched", [] {}, true, ""},
      {"appended to", [&] { std::ofstream(file, std::ios::app) << "more"; }, true, kSourceChanged},
      {"truncated", [&] { fs::resize_file(file, 3); }, true, kSourceChanged},
      {"read only in part", [] {}, false, kSourceChanged},
      {"removed", [&] { fs::remove(file); }, true, kSourceReplaced},
      {"replaced by another file",
       [&] {
         fs::remove(file);
         std::ofstream(file) << "0123456789";
       },
       true, kSourceReplaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(file) << "0123456789";
    auto source = UploadSource::open(file.string());
    ASSERT_TRUE(source);
    if (c.read_whole) {
      auto all = source->read_all();
      ASSERT_TRUE(all);
      EXPECT_EQ(*all, "0123456789");
    } else {
      char buf[4];
      ASSERT_EQ(*source->read(buf, sizeof buf), 4u);
    }
    c.meanwhile();
    EXPECT_EQ(source->changed(), c.want);
  }
  fs::remove_all(dir);
}

TEST(UploadSource, OpenAndReadFailuresAreSystemTexts) {
  auto missing = UploadSource::open("/nonexistent-varnolt/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = UploadSource::open(fs::temp_directory_path().string());
  ASSERT_TRUE(folder);
  auto read = folder->read_all();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace zandrel_functions::fs_local
