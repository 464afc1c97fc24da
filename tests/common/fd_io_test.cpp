/*
 * Tests write_all, pwrite_all and UniqueFd from common::io against temp files, /dev/full and a
 * pipe. Both write functions return 0 on success or an errno value and must carry on across short
 * and interrupted writes. UniqueFd owns one descriptor, closes it once and hands it over by move
 * or release.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/fd_io.hpp"

using common::io::UniqueFd;

namespace {

// mkstemp fills in the XXXXXX in place and creates the file; only the name is kept, and each
// caller unlinks it.
std::string temp_file() {
  std::string name = ::testing::TempDir() + "fd_io_XXXXXX";
  const int fd = ::mkstemp(name.data());
  EXPECT_GE(fd, 0);
  ::close(fd);
  return name;
}

// Reads until read returns 0 or fails; a failure just ends the loop with what was read so far.
std::string read_all(const std::string& name) {
  std::string out;
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// An empty handler, so SIGALRM interrupts system calls instead of ending the process.
void on_alarm(int) {}

}  // namespace

TEST(FdIo, WriteAllResults) {
  const auto name = temp_file();
  UniqueFd file(::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  UniqueFd read_only(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid() && read_only.valid() && full.valid());
  struct Case {
    const char* what;
    int fd;
    std::string_view data;
    int want;
  } cases[] = {
      {"file", file.get(), "hello", 0},         {"nothing to write", -1, "", 0},
      {"closed descriptor", -1, "x", EBADF},    {"read-only descriptor", read_only.get(), "x", EBADF},
      {"full device", full.get(), "x", ENOSPC},
  };
  // An empty write succeeds even on descriptor -1, so nothing is attempted for zero bytes, while
  // one byte to /dev/full gives ENOSPC.
  for (const auto& c : cases) EXPECT_EQ(common::io::write_all(c.fd, c.data), c.want) << c.what;
  EXPECT_EQ(read_all(name), "hello");
  ::unlink(name.c_str());
}

// A pipe drained slowly while a timer keeps interrupting the writer: writes come back short or with
// EINTR, and every byte must still arrive once, in order.
TEST(FdIo, WriteAllGoesOnAfterShortAndInterruptedWrites) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  // 4 MiB is far more than a pipe buffers, so the writer must block and be interrupted many times.
  std::string data(4 << 20, '\0');
  // The pattern changes with position and with every 4096-byte block, so a lost, repeated or
  // reordered chunk shows in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  // No SA_RESTART: an interrupted write returns instead of resuming.
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_alarm;
  ::sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  // Only this thread takes the signal.
  sigset_t alarm;
  ::sigemptyset(&alarm);
  ::sigaddset(&alarm, SIGALRM);
  ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  std::string got;
  // Created while SIGALRM is blocked, so the reader inherits the mask and never takes the signal;
  // only the writer, unblocked just after, is interrupted.
  std::thread reader([&] {
    char buf[3000];
    for (ssize_t n; (n = ::read(rd.get(), buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      // Pauses now and then so the pipe fills and the writer blocks.
      if (got.size() % 64 < 8) ::usleep(50);
    }
  });
  ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  // Fires first after 200 microseconds and then every 200 microseconds.
  itimerval every{{0, 200}, {0, 200}}, off{};
  ::setitimer(ITIMER_REAL, &every, nullptr);
  const int e = common::io::write_all(wr.get(), data);
  ::setitimer(ITIMER_REAL, &off, nullptr);
  // Closing the write end makes the reader's read return 0 and its loop end.
  wr.reset();
  reader.join();
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(e, 0);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes arrived";
}

TEST(FdIo, PwriteAllWritesAtTheOffsetAndKeepsThePosition) {
  const auto name = temp_file();
  UniqueFd fd(::open(name.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC));
  ASSERT_EQ(common::io::write_all(fd.get(), "0123456789"), 0);
  EXPECT_EQ(common::io::pwrite_all(fd.get(), "ab", 3), 0);
  // pwrite_all leaves the file position at 10, where write_all left it.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 10);
  EXPECT_EQ(common::io::pwrite_all(fd.get(), "Z", 12), 0);
  // Writing at offset 12 past the end leaves a two-byte gap that reads back as NULs, hence the
  // explicit length 13.
  EXPECT_EQ(read_all(name), std::string("012ab56789\0\0Z", 13));
  EXPECT_EQ(common::io::pwrite_all(-1, "x", 0), EBADF);
  ::unlink(name.c_str());
}

TEST(FdIo, UniqueFdClosesOnceAndHandsOver) {
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = -1;
  {
    UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = a.get();
    UniqueFd b(std::move(a));
    // A moved-from UniqueFd is no longer valid, so only one owner ever closes the descriptor.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  // Leaving the block closes the descriptor once, through c.
  EXPECT_FALSE(is_open(raw));

  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // release gives up ownership without closing, so d's destruction would not touch kept.
  const int kept = d.release();
  EXPECT_FALSE(d.valid());
  EXPECT_TRUE(is_open(kept));
  d.reset(kept);
  EXPECT_EQ(d.close(), 0);
  EXPECT_FALSE(is_open(kept));
  // A second close on an emptied UniqueFd returns EBADF.
  EXPECT_EQ(d.close(), EBADF);
}
