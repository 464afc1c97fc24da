#pragma once
// The stand-in for the system registry: a tree of keys under five fixed roots, each key holding ordered
// sub-keys and values with their raw REG_* kind and bytes. Names compare without regard to case and keep
// the case they were written with. A file-backed hive writes itself whole after every change, through a
// temporary file, fsync and rename, so a crash leaves either the old or the new file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace platform::registry {

enum class Root : std::uint8_t { LocalMachine, CurrentUser, ClassesRoot, Users, CurrentConfig };
inline constexpr std::array<std::string_view, 5> kRootNames = {"HKLM", "HKCU", "HKCR", "HKU", "HKCC"};

// Value kinds as the system numbers them.
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_LINK = 6;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

// Limits of the system registry; they also bound what a hive file may hold.
inline constexpr std::size_t kMaxKeyNameBytes = 255 * 4;
inline constexpr std::size_t kMaxValueNameBytes = 16383 * 4;
inline constexpr std::size_t kMaxDepth = 512;

struct RawValue {
  std::string name;
  std::uint32_t type = REG_NONE;
  std::vector<std::uint8_t> data;
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

struct KeyContents {
  std::vector<std::string> keys;  // sub-key names, ordered without regard to case
  std::vector<RawValue> values;   // in the order they were first set
};

// Sub-key paths use "\" between components; the empty path is the root itself. Failures carry the OS
// error text: a missing key or value ENOENT, a key that still has sub-keys ENOTEMPTY, a name that the
// registry would not take EINVAL, a file that cannot be written its own code.
class RegistryHive {
 public:
  // A hive that lives only in memory.
  RegistryHive();
  // A hive kept in `file`. A missing file starts empty; a file that does not parse also starts empty and
  // is copied to "<file>.bak" before the first save replaces it.
  explicit RegistryHive(std::filesystem::path file);
  ~RegistryHive();
  RegistryHive(const RegistryHive&) = delete;
  RegistryHive& operator=(const RegistryHive&) = delete;

  common::Result<KeyContents> read_key(Root root, std::string_view subkey) const;
  common::Result<void> open_key(Root root, std::string_view subkey) const;
  // Sets or replaces a value; a replaced value keeps its place and its written name.
  common::Result<void> set_value(Root root, std::string_view subkey, std::string_view name, std::uint32_t type,
                                 std::vector<std::uint8_t> data);
  // Creates `name` (a "\"-separated chain) under the existing key `parent`; existing keys are kept.
  common::Result<void> create_key(Root root, std::string_view parent, std::string_view name);
  // Deletes the key `name` under `parent`. An empty name is refused: a root is never deleted.
  common::Result<void> delete_key(Root root, std::string_view parent, std::string_view name);
  common::Result<void> delete_value(Root root, std::string_view subkey, std::string_view name);

  // The file form, and the reverse: false (and the hive unchanged) when the text is not a well-formed hive.
  std::string serialize() const;
  bool load_text(std::string_view text);

  const std::optional<std::filesystem::path>& file() const { return file_; }

  struct Key;

 private:
  common::Result<void> commit_locked();

  mutable std::mutex m_;
  std::array<std::unique_ptr<Key>, 5> roots_;
  std::optional<std::filesystem::path> file_;
  std::string saved_;  // the last text on disk, to undo a change that could not be saved
  bool backup_pending_ = false;
};

// The hive of this user: "registry.json" beside the settings file ($XDG_CONFIG_HOME/varnolt/, else
// ~/.config/varnolt/), created 0600 in a 0700 folder on the first change. Opened on first use.
RegistryHive& user_hive();
std::filesystem::path user_hive_path();

}  // namespace platform::registry
