/*
 * Initializes OpenSSL's crypto library at most once per process, skipping its exit-time cleanup.
 */
#include "functions/crypto_library.hpp"

#include <openssl/crypto.h>

#include <mutex>

namespace zandrel_functions {

void init_crypto_library() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

}  // namespace zandrel_functions
