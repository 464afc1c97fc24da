// The host functions beside the command-line tools that do the same work: the sync-folder scan of a
// 10,000-file, 1 GB tree beside `find -type f -exec md5sum {} +`, and the process list beside
// `ps -e -o pid,ppid,comm,rss`. Each heavy row runs once, on a tree already in the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "host-functions/os_processes.hpp"
#include "host-functions/sync_folder.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileBytes = 100 * 1024;  // 10,000 x 100 KiB = 1,000 MiB

const fs::path& tree() {
  static const fs::path dir = [] {
    const char* base = std::getenv("BENCH_DATA");
    auto d = (base ? fs::path(base) : fs::temp_directory_path()) / "sync_tree_1g";
    if (fs::exists(d / ".ready")) return d;
    fs::create_directories(d);
    std::mt19937_64 rng(42);
    std::string block(kFileBytes, '\0');
    for (int f = 0; f < kFolders; ++f) {
      const auto sub = d / ("d" + std::to_string(f));
      fs::create_directories(sub);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        for (std::size_t k = 0; k + 8 <= block.size(); k += 8) {
          const auto v = rng();
          std::memcpy(&block[k], &v, 8);
        }
        std::ofstream(sub / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << block;
      }
    }
    std::ofstream(d / ".ready") << "1";
    return d;
  }();
  return dir;
}

// Runs a command with its output to /dev/null and waits for it.
bool run(const char* file, std::vector<std::string> args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const bool ok = posix_spawnp(&pid, file, &fa, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (ok) waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_sync_scan_1g(benchmark::State& state) {
  const std::string settings = "{\"path\":\"" + tree().string() + "\",\"ignores\":[\".ready\"]}";
  std::size_t files = 0;
  for (auto _ : state) {
    auto inv = zandrel_functions::sync_folder::scan_local_resource_folders({{"k", settings, 12}});
    files = inv["k"].size();
    benchmark::DoNotOptimize(inv);
  }
  state.counters["files"] = double(files);
}
BENCHMARK(BM_sync_scan_1g)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_find_md5sum_1g(benchmark::State& state) {
  for (auto _ : state)
    if (!run("find", {"find", tree().string(), "-type", "f", "-name", "*.bin", "-exec", "md5sum", "{}", "+"}))
      state.SkipWithError("find | md5sum failed");
}
BENCHMARK(BM_find_md5sum_1g)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_process_list(benchmark::State& state) {
  for (auto _ : state) {
    auto t = zandrel_functions::os_processes::get_process_list();
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_process_list)->Unit(benchmark::kMillisecond);

void BM_ps(benchmark::State& state) {
  for (auto _ : state)
    if (!run("ps", {"ps", "-e", "-o", "pid,ppid,comm,rss"})) state.SkipWithError("ps failed");
}
BENCHMARK(BM_ps)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tree();
  // Warm the page cache so both sides read from memory.
  run("find", {"find", tree().string(), "-type", "f", "-name", "*.bin", "-exec", "cat", "{}", "+"});
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
