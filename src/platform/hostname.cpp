/*
 * Works out the machine's display name from a host-name file, then the HOSTNAME variable, then a
 * fixed fallback; hostname() caches the process's answer.
 */
#include "platform/hostname.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/text.hpp"

namespace platform {

std::string compute_hostname(const std::string& hostname_file, const std::optional<std::string>& hostname_env) {
  std::ifstream in(hostname_file, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read error, bytes that are not UTF-8 or a blank file all fall through to the environment
    // value.
    if (!in.bad() && common::text::is_valid_utf8(text)) {
      auto trimmed = std::string(common::text::trim_unicode(text));
      if (!trimmed.empty()) return trimmed;
    }
  }
  if (hostname_env && !hostname_env->empty() && common::text::is_valid_utf8(*hostname_env)) return *hostname_env;
  return "Computer";
}

std::string hostname() {
  // Computed on the first call only, so later changes to the file or the variable are not seen.
  static const std::string name = [] {
    const char* env = std::getenv("HOSTNAME");
    return compute_hostname("/etc/hostname", env ? std::optional<std::string>(env) : std::nullopt);
  }();
  return name;
}

}  // namespace platform
