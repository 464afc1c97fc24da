#pragma once
// Facts about the machine from uname(2), /etc/os-release, sysconf, /proc and getifaddrs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::sysinfo {

struct DiskSpace {
  char letter;  // the drive table's letter
  std::string root;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

struct Snapshot {
  std::optional<std::string> hostname;    // uname's node name
  std::optional<std::string> os_name;     // os-release NAME, else uname's system name
  std::optional<std::string> os_version;  // os-release VERSION_ID, else VERSION
  std::string kernel;                     // uname's release
  std::uint64_t cpu_count = 0;
  float cpu_usage = 0;  // busy share of all processors since boot, in percent
  std::uint64_t total_memory = 0;
  std::uint64_t available_memory = 0;
  std::uint64_t total_swap = 0;
  std::uint64_t free_swap = 0;
  std::uint64_t uptime = 0;  // seconds
  std::vector<DiskSpace> disks;
};

Snapshot snapshot();

// Reads os-release text: the unquoted value of `key`, nullopt when absent or empty.
std::optional<std::string> os_release_value(const std::string& text, const std::string& key);

struct InterfaceAddress {
  std::string interface;
  int family = 0;       // AF_INET or AF_INET6
  std::string address;  // inet_ntop's form
};

// Every IPv4 and IPv6 address of every interface, in the system's order; nullopt when the list fails.
std::optional<std::vector<InterfaceAddress>> interface_addresses();

}  // namespace platform::sysinfo
