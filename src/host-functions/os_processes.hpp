#pragma once
// The running processes as a table, and ending one by its identifier.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "host-platform/processes.hpp"

namespace zandrel_functions::os_processes {

struct ProcessRow {
  std::uint32_t pid = 0;
  std::string name;
  std::uint64_t memory = 0;  // resident bytes
  float cpu_usage = 0;       // percent
};

struct ProcessTable {
  std::array<std::string, 4> columns{"pid", "name", "memory", "cpu_usage"};
  std::vector<ProcessRow> rows;
};

// A fresh snapshot, sorted stably by the names' full Unicode lower-case forms, compared byte-wise.
ProcessTable get_process_list();
// The same over a given snapshot (the tests give their own).
ProcessTable process_table(const std::vector<platform::processes::ProcessInfo>& snapshot);

// Ends `pid` if a fresh snapshot holds it: "Process PID: {} not found." when none does,
// "Failed to kill PID: {} (Permission denied?)" when it cannot be ended.
common::TextResult<> kill_process(std::uint32_t pid);

// The full Unicode lower-case form of a text (ill-formed UTF-8 read as U+FFFD).
std::string unicode_lower(const std::string& text);

}  // namespace zandrel_functions::os_processes
