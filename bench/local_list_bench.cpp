// Listing a folder of 10,000 files through the local-file helpers and the local provider, beside
// `ls -la` of the same folder.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/runtime.hpp"
#include "functions/local/fs_local.hpp"
#include "virtualfs/local/local_rpc.hpp"

// Passed to posix_spawnp so that ls runs with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Created once on first call: 10,000 files, each holding its index as text, plus 50 empty folders.
// The pid in the name keeps concurrent runs apart.
const fs::path& folder() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("local_list_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    for (int i = 0; i < 10000; ++i) std::ofstream(d / ("file_" + std::to_string(i) + ".txt")) << i;
    for (int i = 0; i < 50; ++i) fs::create_directories(d / ("dir_" + std::to_string(i)));
    return d;
  }();
  return dir;
}

void BM_list_local_directory(benchmark::State& state) {
  const std::string dir = folder().string();
  for (auto _ : state) {
    auto l = zandrel_functions::fs_local::list_local_directory(dir);
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_list_local_directory)->Unit(benchmark::kMillisecond);

void BM_local_provider_list_dir(benchmark::State& state) {
  const std::string dir = folder().string();
  virtualfs::local_rpc::LocalFileSystemRpc p;
  for (auto _ : state) {
    // run_sync blocks until the provider's coroutine finishes, so each iteration includes the
    // whole listing.
    auto r = common::runtime::run_sync(p.list_dir(dir));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_local_provider_list_dir)->Unit(benchmark::kMillisecond);

// The floor of any listing: readdir and one fstatat per entry, nothing kept.
void BM_readdir_fstatat(benchmark::State& state) {
  for (auto _ : state) {
    // readdir also yields "." and "..", so 10,052 entries are stat'ed per pass.
    DIR* dir = ::opendir(folder().c_str());
    std::size_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW stats links themselves. The sizes are summed only so the calls'
      // results are used.
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) n += static_cast<std::size_t>(st.st_size);
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_readdir_fstatat)->Unit(benchmark::kMillisecond);

void BM_ls_la(benchmark::State& state) {
  const std::string dir = folder().string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Set up once and reused, so every spawned ls writes its stdout to /dev/null.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    char* argv[] = {const_cast<char*>("ls"), const_cast<char*>("-la"), const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "ls", &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("ls did not start");
      break;
    }
    int status = 0;
    // Waiting for the child makes each iteration cover the whole ls run.
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(BM_ls_la)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Creating the folder before any benchmark keeps its cost out of every timing. It is removed
  // once all benchmarks have run.
  folder();
  benchmark::RunSpecifiedBenchmarks();
  fs::remove_all(folder());
  return 0;
}
