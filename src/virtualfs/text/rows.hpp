#pragma once
// The compiled rows of the interface text table, generated at build time from locales/*.json.
#include <cstdint>
#include <span>
#include <string_view>

namespace virtualfs::text_rows {

// Offsets and sizes point into blob().
struct KeyEntry {
  std::uint32_t key_offset;
  std::uint16_t key_size;
  std::uint32_t placeholders_offset;  // placeholder names joined by ","; empty when none
  std::uint16_t placeholders_size;
};

struct Row {
  std::uint16_t key;  // index into keys()
  std::uint16_t text_size;
  std::uint32_t text_offset;
};

// A locale's rows are rows()[first, first + count), keys ascending by bytes.
struct LocaleEntry {
  std::string_view code;
  std::uint32_t first;
  std::uint32_t count;
};

std::string_view blob() noexcept;
std::span<const KeyEntry> keys() noexcept;        // ascending by bytes
std::span<const Row> rows() noexcept;             // locale by locale
std::span<const LocaleEntry> locales() noexcept;  // ascending by bytes

inline std::string_view key_of(const KeyEntry& k) noexcept { return blob().substr(k.key_offset, k.key_size); }
inline std::string_view placeholders_of(const KeyEntry& k) noexcept {
  return blob().substr(k.placeholders_offset, k.placeholders_size);
}
inline std::string_view key_of(const Row& r) noexcept { return key_of(keys()[r.key]); }
inline std::string_view text_of(const Row& r) noexcept { return blob().substr(r.text_offset, r.text_size); }

}  // namespace virtualfs::text_rows
