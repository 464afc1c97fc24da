// The process table, ending processes, system information and the UTF-16 conversions.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "host-functions/os_processes.hpp"
#include "host-functions/os_services.hpp"
#include "host-functions/system_info.hpp"

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace {
namespace pp = platform::processes;
using namespace zandrel_functions;

// A child that sleeps until it is killed; reaped by the destructor.
class Sleeper {
 public:
  // posix_spawnp looks up "sleep" on PATH; if spawning fails, pid_ becomes -1 and the poll is
  // skipped. The poll gives up quietly after 200 tries of 10 ms, about 2 s, and the tests then see
  // the child in whatever state it has reached.
  Sleeper() {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("300"), nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Wait until exec is done and the new image is mapped.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      auto p = pp::read_process(static_cast<std::uint32_t>(pid_));
      if (p && p->name == "sleep" && p->memory > 0) break;
      ::usleep(10000);
    }
  }
  // Kills and waits only while pid_ is positive, so a child that has already failed to spawn or
  // been reaped is left alone.
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Reaps the child and returns the signal that ended it (0 when it did not end by a signal).
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Clearing pid_ keeps the destructor from signalling a pid the system may have handed to
    // another process.
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
};

// The command line is expected to be argv joined with spaces, and the parent to be this test
// process. Rows of get_process_list must be ordered by the lower-cased name.
TEST(Processes, SnapshotHoldsOurChild) {
  Sleeper child;
  ASSERT_GT(child.pid(), 0);
  const auto all = pp::snapshot();
  const auto it = std::find_if(all.begin(), all.end(), [&](auto& p) { return p.pid == std::uint32_t(child.pid()); });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->name, "sleep");
  EXPECT_EQ(it->command_line, "sleep 300");
  EXPECT_EQ(it->parent, std::uint32_t(::getpid()));
  EXPECT_GT(it->memory, 0u);
  EXPECT_EQ(it->uid, ::getuid());
  EXPECT_FALSE(it->user.empty());

  const auto self = pp::read_process(std::uint32_t(::getpid()));
  ASSERT_TRUE(self);
  // Depends on the test executable's name, so renaming the binary breaks this check.
  EXPECT_NE(self->command_line.find("test_host-functions"), std::string::npos);

  const auto table = os_processes::get_process_list();
  EXPECT_EQ(table.columns, (std::array<std::string, 4>{"pid", "name", "memory", "cpu_usage"}));
  const auto row =
      std::find_if(table.rows.begin(), table.rows.end(), [&](auto& r) { return r.pid == std::uint32_t(child.pid()); });
  ASSERT_NE(row, table.rows.end());
  EXPECT_EQ(row->name, "sleep");
  EXPECT_TRUE(std::is_sorted(table.rows.begin(), table.rows.end(), [](auto& a, auto& b) {
    return os_processes::unicode_lower(a.name) < os_processes::unicode_lower(b.name);
  }));
}

// The sort must be stable: pids 2, 4 and 7 share the lower form "idle" and must keep their input
// order.
TEST(Processes, SortIgnoresCaseAndKeepsTheOrderOfEqualNames) {
  auto proc = [](std::uint32_t pid, std::string name) {
    pp::ProcessInfo p;
    p.pid = pid;
    p.name = std::move(name);
    return p;
  };
  const auto t =
      os_processes::process_table({proc(1, "svchost.exe"), proc(2, "Idle"), proc(3, "explorer.exe"), proc(4, "idle"),
                                   proc(5, "ÄRGER"), proc(6, "b"), proc(7, "IDLE"), proc(8, "ΣΑΣ")});
  std::vector<std::uint32_t> order;
  for (const auto& r : t.rows) order.push_back(r.pid);
  // Lower-case forms: explorer.exe, idle x3 (kept in listed order), svchost.exe, b, ärger (0xC3...), σας (0xCF...).
  EXPECT_EQ(order, (std::vector<std::uint32_t>{6, 3, 2, 4, 7, 1, 5, 8}));
  EXPECT_EQ(os_processes::unicode_lower("ΣΑΣ"), "σας");  // full mapping: final sigma
  EXPECT_EQ(os_processes::unicode_lower("İ"), "i\xCC\x87");
}

// kill(2) treats 0, -1 and other negative pids as groups. 2147483648 does not fit an int and would
// become negative, so each of these must be reported as not found.
TEST(Processes, KillGoesOnlyToAProcessOfAFreshSnapshot) {
  struct Case {
    std::uint32_t pid;
    const char* text;
  } refused[] = {
      {4294967295u, "Process PID: 4294967295 not found."},  // would be kill(-1): every process of the user
      {0, "Process PID: 0 not found."},                     // would be our own process group
      {std::uint32_t(INT_MAX) + 1u, "Process PID: 2147483648 not found."},
  };
  for (const auto& c : refused) {
    const auto r = os_processes::kill_process(c.pid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  // The lower-level call takes a pid and an expected start time, and reports Refused for these
  // pids rather than Gone.
  EXPECT_EQ(pp::kill_process(4294967295u, 0), pp::KillResult::Refused);
  EXPECT_EQ(pp::kill_process(0, 0), pp::KillResult::Refused);

  // A pid that no longer exists: our reaped child's.
  std::uint32_t gone;
  {
    Sleeper s;
    gone = std::uint32_t(s.pid());
  }
  // The reaped pid may already belong to a new process, so the not-found check runs only when the
  // pid is absent.
  if (!pp::read_process(gone)) {
    const auto r = os_processes::kill_process(gone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Process PID: " + std::to_string(gone) + " not found.");
  }

  Sleeper child;
  const auto info = pp::read_process(std::uint32_t(child.pid()));
  ASSERT_TRUE(info);
  // The pid with another start time is another process: no signal.
  EXPECT_EQ(pp::kill_process(info->pid, info->start_ticks + 1), pp::KillResult::Gone);
  // The mismatched call must have left the child alive before the real kill is tried.
  ASSERT_TRUE(pp::read_process(info->pid));
  ASSERT_TRUE(os_processes::kill_process(info->pid));
  // os_processes::kill_process takes only a pid, and the reaped status shows it delivered SIGKILL.
  EXPECT_EQ(child.reap(), SIGKILL);
}

// Builds an address entry from an interface name, an address family and its text form.
platform::sysinfo::InterfaceAddress addr(std::string name, int family, std::string a) {
  return {std::move(name), family, std::move(a)};
}

TEST(SystemInfo, RecordFromFacts) {
  platform::sysinfo::Snapshot s;
  s.hostname = "box";
  s.cpu_count = 8;
  s.total_memory = 1000;
  s.available_memory = 300;
  s.total_swap = 50;
  s.free_swap = 60;  // more free than total must not wrap
  s.uptime = 42;
  const auto info = system_info::build_system_info(
      s, std::vector{addr("eth0", AF_INET, "127.0.0.1"), addr("eth0", AF_INET6, "::1"),
                     addr("eth0", AF_INET, "192.168.1.5"), addr("eth0", AF_INET6, "fe80::1"),
                     addr("lo", AF_INET, "127.0.1.1"), addr("lo", AF_INET6, "::2"),
                     addr("x", AF_INET6, "::ffff:127.0.0.1")});
  EXPECT_EQ(info.hostname, "box");
  EXPECT_EQ(info.os_name, "N/A");
  EXPECT_EQ(info.os_version, "N/A");
  EXPECT_EQ(info.platform, "windows");
  EXPECT_EQ(info.arch, "x86_64");
  EXPECT_EQ(info.used_memory, 700u);
  EXPECT_EQ(info.used_swap, 0u);
  EXPECT_EQ(info.network_addresses,
            (std::vector<std::string>{"eth0: 192.168.1.5", "eth0: fe80::1", "lo: ::2", "x: ::ffff:127.0.0.1"}));
  EXPECT_TRUE(system_info::build_system_info(s, std::nullopt).network_addresses.empty());
}

// Checks the live machine against loose bounds only: more than 64 MiB (64 << 20) of memory, a real
// hostname and OS name, no address starting with 127., and at least one disk in the snapshot.
TEST(SystemInfo, ThisMachineLooksPlausible) {
  const auto info = system_info::get_system_info();
  EXPECT_NE(info.hostname, "N/A");
  EXPECT_NE(info.os_name, "N/A");
  EXPECT_GE(info.cpu_count, 1u);
  EXPECT_GE(info.cpu_usage, 0.0f);
  EXPECT_LE(info.cpu_usage, 100.0f);
  EXPECT_GT(info.total_memory, 64u << 20);
  EXPECT_GT(info.used_memory, 0u);
  EXPECT_LT(info.used_memory, info.total_memory);
  EXPECT_LE(info.used_swap, info.total_swap);
  EXPECT_GT(info.uptime, 0u);
  for (const auto& a : info.network_addresses) {
    EXPECT_NE(a.find(": "), std::string::npos) << a;
    EXPECT_EQ(a.find(": 127."), std::string::npos) << a;
  }
  const auto snap = platform::sysinfo::snapshot();
  ASSERT_FALSE(snap.disks.empty());  // the drive table's roots
  EXPECT_GT(snap.disks[0].total, 0u);
  EXPECT_LE(snap.disks[0].available, snap.disks[0].total);
}

// Double or single quotes are stripped and an escaped quote inside double quotes is unescaped. An
// empty value and an absent key both give nullopt, and "VERSION" does not match "VERSION_ID", so
// the key must match whole.
TEST(SystemInfo, OsReleaseValues) {
  const std::string text = "NAME=\"Debian GNU/Linux\"\nVERSION_ID='12'\nID=debian\nEMPTY=\"\"\nQ=\"a\\\"b\"\n";
  EXPECT_EQ(platform::sysinfo::os_release_value(text, "NAME"), "Debian GNU/Linux");
  EXPECT_EQ(platform::sysinfo::os_release_value(text, "VERSION_ID"), "12");
  EXPECT_EQ(platform::sysinfo::os_release_value(text, "ID"), "debian");
  EXPECT_EQ(platform::sysinfo::os_release_value(text, "Q"), "a\"b");
  EXPECT_EQ(platform::sysinfo::os_release_value(text, "EMPTY"), std::nullopt);
  EXPECT_EQ(platform::sysinfo::os_release_value(text, "VERSION"), std::nullopt);
}

// from_wide_ptr returns "" for null or empty input and stops at the first zero unit, so the
// trailing 'z' is never read. A valid surrogate pair becomes one code point, while the lone low
// unit 0xDC00 and the high unit 0xD800 before the zero each get the same replacement bytes.
// to_wide always appends a terminating 0.
TEST(Utf16, Conversions) {
  EXPECT_EQ(os_services::from_wide_ptr(nullptr), "");
  const char16_t zero[] = {0};
  EXPECT_EQ(os_services::from_wide_ptr(zero), "");
  const char16_t units[] = {u'h', 0xD83D, 0xDE00, 0xDC00, u'x', 0xD800, 0, u'z', 0};
  EXPECT_EQ(os_services::from_wide_ptr(units), "h\xF0\x9F\x98\x80\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_EQ(os_services::to_wide(""), std::vector<char16_t>{0});
  EXPECT_EQ(os_services::to_wide("h😀"), (std::vector<char16_t>{u'h', 0xD83D, 0xDE00, 0}));
  EXPECT_EQ(os_services::to_wide("a\xFF"), (std::vector<char16_t>{u'a', 0xFFFD, 0}));
}

}  // namespace
