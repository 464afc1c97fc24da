/*
 * Gathers a snapshot of host facts by reading the text files of /proc and /etc and calling uname,
 * sysconf, statvfs and getifaddrs. Each source is read on its own, and one that fails only leaves
 * its fields empty or zero. Disk space comes from the drive table, and interface addresses are
 * listed on request.
 */
#include "host-platform/sysinfo.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/drives.hpp"

namespace platform::sysinfo {
namespace {

std::string read_text(const char* path) {
  // A missing or unreadable file yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::string> non_empty(const char* s) {
  if (!s || !*s) return std::nullopt;
  return std::string(s);
}

// "Key:   123 kB" lines of /proc/meminfo, in bytes.
std::uint64_t meminfo_bytes(const std::string& text, const std::string& key) {
  // Matches only at the start of the text or just after a newline, and needs the colon, so "Mem"
  // does not match "MemTotal:". "MemTotal:  16384 kB" gives 16384 * 1024 = 16777216; a missing key
  // gives 0.
  const auto at = text.find("\n" + key + ":");
  const auto pos = text.starts_with(key + ":") ? 0 : at == std::string::npos ? std::string::npos : at + 1;
  if (pos == std::string::npos) return 0;
  return std::strtoull(text.c_str() + pos + key.size() + 1, nullptr, 10) * 1024;
}

float cpu_busy_percent() {
  std::ifstream in("/proc/stat");
  std::string label;
  in >> label;
  if (label != "cpu") return 0;
  std::uint64_t v[10] = {};
  std::uint64_t total = 0;
  // The first line sums the counters since boot: user, nice, system, idle, iowait, irq, softirq,
  // steal, guest, guest_nice. Fields that are missing stay 0.
  for (int i = 0; i < 10 && in >> v[i]; ++i) total += v[i];
  // guest and guest_nice are already counted in user and nice.
  total -= v[8] + v[9];
  // Idle plus iowait counts as not busy. Example: total 1000 and idle 750 gives 25%.
  const std::uint64_t idle = v[3] + v[4];
  return total ? static_cast<float>(double(total - idle) * 100.0 / double(total)) : 0.0f;
}

}  // namespace

std::optional<std::string> os_release_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The first line for the key decides, even when its value is empty.
    if (!line.starts_with(key + "=")) continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      std::string out;
      for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        // Inside quotes a backslash keeps the next character, but not the closing quote. "\"1.2\""
        // gives 1.2.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
      }
      v = std::move(out);
    }
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

Snapshot snapshot() {
  Snapshot s;
  utsname u{};
  if (::uname(&u) == 0) {
    s.hostname = non_empty(u.nodename);
    s.os_name = non_empty(u.sysname);
    s.kernel = u.release;
  }
  std::string osr = read_text("/etc/os-release");
  if (osr.empty()) osr = read_text("/usr/lib/os-release");
  // os-release NAME, when present, replaces uname's system name.
  if (auto name = os_release_value(osr, "NAME")) s.os_name = std::move(name);
  s.os_version = os_release_value(osr, "VERSION_ID");
  if (!s.os_version) s.os_version = os_release_value(osr, "VERSION");

  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf can fail with -1; at least one processor is always reported.
  s.cpu_count = n > 0 ? static_cast<std::uint64_t>(n) : 1;
  s.cpu_usage = cpu_busy_percent();

  const auto mem = read_text("/proc/meminfo");
  s.total_memory = meminfo_bytes(mem, "MemTotal");
  s.available_memory = meminfo_bytes(mem, "MemAvailable");
  s.total_swap = meminfo_bytes(mem, "SwapTotal");
  s.free_swap = meminfo_bytes(mem, "SwapFree");
  // /proc/uptime begins with seconds as a fraction; strtod reads that first number, and the cast
  // drops the fraction.
  s.uptime = static_cast<std::uint64_t>(std::strtod(read_text("/proc/uptime").c_str(), nullptr));

  for (const auto& d : drive_table()) {
    struct statvfs v {};
    // A drive whose root cannot be queried is left out. f_bavail counts the blocks an unprivileged
    // user may use.
    if (::statvfs(d.root.c_str(), &v) != 0) continue;
    s.disks.push_back(
        {d.letter, d.root, std::uint64_t(v.f_blocks) * v.f_frsize, std::uint64_t(v.f_bavail) * v.f_frsize});
  }
  return s;
}

std::optional<std::vector<InterfaceAddress>> interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  // One entry per address, so an interface can appear several times. Entries with no address, or
  // of other families, are skipped.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    InterfaceAddress ia;
    ia.interface = a->ifa_name;
    ia.family = a->ifa_addr->sa_family;
    if (ia.family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      ::inet_ntop(AF_INET, &in, text, sizeof text);
    } else if (ia.family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      ::inet_ntop(AF_INET6, &in6, text, sizeof text);
    } else {
      continue;
    }
    ia.address = text;
    out.push_back(std::move(ia));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace platform::sysinfo
