#pragma once
// A test whose peer (a server it starts) this machine cannot run skips; under CI=true, where every peer
// must run, it fails instead, so a missing one never passes for a green run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace test_support {

inline bool peers_required() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace test_support

#define VARNOLT_SKIP_MISSING_PEER(why)                                            \
  do {                                                                            \
    if (test_support::peers_required()) {                                         \
      GTEST_FAIL() << "a test peer is missing and CI=true asks for all: " << why; \
    } else {                                                                      \
      GTEST_SKIP() << why;                                                        \
    }                                                                             \
  } while (0)
