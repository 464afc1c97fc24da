// Reads arbitrary bytes as a registry hive file; whatever loads must write out and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host-platform/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace reg = platform::registry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  reg::RegistryHive hive;
  if (!hive.load_text(text)) return 0;
  const auto once = hive.serialize();
  reg::RegistryHive again;
  if (!again.load_text(once) || again.serialize() != once) std::abort();
  // A loaded hive stays usable.
  (void)hive.read_key(reg::Root::CurrentUser, "");
  (void)hive.create_key(reg::Root::LocalMachine, "", "Fuzz\\Key");
  (void)hive.set_value(reg::Root::LocalMachine, "Fuzz\\Key", "v", reg::REG_BINARY, {1, 2});
  (void)hive.delete_key(reg::Root::LocalMachine, "Fuzz", "Key");
  return 0;
}
