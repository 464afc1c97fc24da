#pragma once
// One record of facts about the machine, gathered afresh on each call.
#include <cstdint>
#include <string>
#include <vector>

#include "host-platform/sysinfo.hpp"

namespace zandrel_functions::system_info {

struct SystemInfo {
  std::string hostname;
  std::string platform;
  std::string os_name;
  std::string os_version;
  std::string arch;
  std::uint64_t cpu_count = 0;
  float cpu_usage = 0;
  std::uint64_t total_memory = 0;
  std::uint64_t used_memory = 0;
  std::uint64_t total_swap = 0;
  std::uint64_t used_swap = 0;
  std::uint64_t uptime = 0;
  std::vector<std::string> network_addresses;  // "{interface}: {address}"
};

SystemInfo get_system_info();

// The record from given facts (the tests give their own).
SystemInfo build_system_info(const platform::sysinfo::Snapshot& s,
                             const std::optional<std::vector<platform::sysinfo::InterfaceAddress>>& addresses);

}  // namespace zandrel_functions::system_info
