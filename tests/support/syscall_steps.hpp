#pragma once
// A process killed at a known system call: `work` runs in a child that the test traces (ptrace) and kills with
// SIGKILL as it enters its n-th call, before that call runs. Calling it for n = 1, 2, ... until the child ends
// on its own kills the work once at every step it takes on the disk, the tiny windows between two calls
// included, which no kill timed from outside could promise.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace test_support {

struct KilledAt {
  bool traced = false;  // false: this machine does not let the test trace its child
  bool killed = false;  // false: the work ended before its n-th call
  int calls = 0;        // the calls the child entered
};

// `setup` runs in the child before the count starts (a journal opened, say); `work` is counted. The child
// must not start threads.
inline KilledAt kill_at_call(int n, const std::function<void()>& setup, const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    setup();
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
    ::raise(SIGSTOP);
    work();
    ::_exit(0);
  }
  int status = 0;
  KilledAt out;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return out;
  out.traced = ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0;
  if (!out.traced) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return out;
  }
  bool entering = true;
  int pass = 0;  // a signal the child got, handed on
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, pass);
    pass = 0;
    if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) return out;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass = WSTOPSIG(status);
      continue;
    }
    if (entering && ++out.calls == n) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      out.killed = true;
      return out;
    }
    entering = !entering;
  }
}

}  // namespace test_support
