// The local-disk provider, once addressed through a drive letter ("/V:\...") and once through native paths.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/drives.hpp"
#include "providers/provider_conformance.hpp"
#include "virtualfs/local/local_rpc.hpp"

namespace providers_test {
namespace {

namespace fs = std::filesystem;

// The pid and an atomic counter give each call its own folder, and remove_all clears one left from
// an earlier run. Parents must precede children in the seed, because ofstream does not create
// missing folders.
fs::path seeded_folder(const Seed& seed) {
  static std::atomic<int> counter{0};
  const auto dir =
      fs::temp_directory_path() / ("providers_local_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [rel, content] : seed) {
    if (rel.ends_with('/'))
      fs::create_directories(dir / rel);
    else
      std::ofstream(dir / rel, std::ios::binary) << content;
  }
  return dir;
}

Instance make_local(const Seed& seed, bool drive_form) {
  const auto dir = seeded_folder(seed);
  Instance out;
  out.fs = std::make_shared<virtualfs::local_rpc::LocalFileSystemRpc>();
  if (drive_form) {
    ::setenv("VARNOLT_DRIVES", ("C=/;V=" + dir.string()).c_str(), 1);
    platform::reload_drive_table();
    out.root = "/V:\\";
  } else {
    out.root = dir.string();
  }
  // dir is captured by value, so the folder is removed even after make_local returns.
  out.cleanup = [dir] { fs::remove_all(dir); };
  return out;
}

const std::string kLocalMissing = "No such file or directory (os error 2)";

// Writes and ranged reads are on, and folders_first keeps its default of true. Reading and
// deleting a missing path report the same text.
const RegisterFactory drive_form({"LocalDriveForm",
                                  {true, true},
                                  kLocalMissing,
                                  kLocalMissing,
                                  [](const Seed& s) { return make_local(s, true); },
                                  slash_child});
const RegisterFactory native_form({"LocalNative",
                                   {true, true},
                                   kLocalMissing,
                                   kLocalMissing,
                                   [](const Seed& s) { return make_local(s, false); },
                                   slash_child});

}  // namespace
}  // namespace providers_test
