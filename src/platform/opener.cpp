/*
 * Starts a program on one path and returns at once: the program comes from VARNOLT_OPENER or is
 * xdg-open, and posix_spawnp starts it with standard input and output on /dev/null, descriptors
 * from 3 up closed, and a session of its own. A detached thread reaps the child.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

std::string default_opener() {
  const char* env = std::getenv("VARNOLT_OPENER");
  // An empty VARNOLT_OPENER counts as unset.
  return (env && *env) ? env : "xdg-open";
}

void open_with_default_app(const std::string& native_path) { open_with(default_opener(), native_path); }

void open_with(const std::string& program, const std::string& native_path) {
  posix_spawn_file_actions_t actions;
  // Without file actions nothing is started, and the caller hears nothing.
  if (::posix_spawn_file_actions_init(&actions) != 0) return;
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // Its own session: a Ctrl+C meant for the server does not reach the opened program.
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(native_path.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawnp searches PATH for a program name without a slash.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0 || pid <= 0) return;
  // Reap the child without making the caller wait.
  std::thread([pid] {
    int status = 0;
    // A wait cut short by a signal is retried, so the child does not stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace platform
