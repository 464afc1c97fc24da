#pragma once
// The process table from /proc, and ending a process, as stand-ins for the system's process facility.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::processes {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string name;          // the kernel's short name (comm)
  std::string command_line;  // arguments joined by blanks; empty for kernel threads
  std::uint64_t memory = 0;  // resident set in bytes
  std::uint64_t cpu_time_ms = 0;
  float cpu_usage = 0;  // CPU time over the process's lifetime, in percent of one processor
  std::uint32_t uid = 0;
  std::string user;               // the account name, else the decimal uid
  std::uint64_t start_ticks = 0;  // start time in clock ticks since boot: tells a reused pid apart
};

// One pass over /proc in directory order; a process that ends during the pass is left out.
std::vector<ProcessInfo> snapshot();
// One process read afresh, nullopt when it is gone.
std::optional<ProcessInfo> read_process(std::uint32_t pid);

enum class KillResult { Sent, Gone, Refused };
// Sends SIGKILL to `pid` only if it is still the process that started at `start_ticks`; pids outside
// 1..INT_MAX are refused (kill(2) reads 0 and negative values as whole groups).
KillResult kill_process(std::uint32_t pid, std::uint64_t start_ticks);

}  // namespace platform::processes
