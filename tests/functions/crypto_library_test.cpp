#include "functions/crypto_library.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// A process that exits while another thread still draws random bytes (as a pool thread closing an SSH
// session does) must exit cleanly. Each run races, so several are made.
TEST(CryptoLibrary, ExitWhileAnotherThreadUsesItIsClean) {
  for (int run = 0; run < 20; ++run) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      zandrel_functions::init_crypto_library();
      std::atomic<bool> drawing{false};
      std::thread([&drawing] {
        unsigned char bytes[16];
        for (;;) {
          RAND_bytes(bytes, sizeof bytes);
          drawing.store(true);
        }
      }).detach();
      while (!drawing.load()) std::this_thread::yield();
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
