#pragma once
// The interface text table: built once per process on the first lookup, read without a lock afterwards.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "virtualfs/text/catalog.hpp"

namespace virtualfs {

// Filled at most once, by the first caller of get(); callers arriving meanwhile wait for that build.
// The value is never released, so views into it stay valid until the process ends.
template <class T>
class OnceSlot {
 public:
  using Builder = std::unique_ptr<T> (*)();
  constexpr explicit OnceSlot(Builder build) noexcept : build_(build) {}
  OnceSlot(const OnceSlot&) = delete;
  OnceSlot& operator=(const OnceSlot&) = delete;

  const T& get() {
    if (const T* value = value_.load(std::memory_order_acquire)) return *value;
    std::lock_guard lock(mutex_);
    if (const T* value = value_.load(std::memory_order_relaxed)) return *value;
    // A builder that throws leaves the slot empty.
    std::unique_ptr<T> built = build_();
    builds_.fetch_add(1, std::memory_order_relaxed);
    const T* value = built.release();
    value_.store(value, std::memory_order_release);
    return *value;
  }

  bool built() const noexcept { return value_.load(std::memory_order_acquire) != nullptr; }
  int builds() const noexcept { return builds_.load(std::memory_order_relaxed); }

 private:
  Builder build_;
  std::atomic<const T*> value_{nullptr};
  std::atomic<int> builds_{0};
  std::mutex mutex_;
};

// Builds the store from the compiled rows, one addition per row, then keeps the current locale as it was.
std::unique_ptr<TextCatalog> build_text_table();

extern constinit OnceSlot<TextCatalog> TEXT_TABLE_BACKEND;

// The table names no fallback locale.
inline constexpr std::string_view TEXT_TABLE_FALLBACK_LOCALE{};

// Looks the key up under the locale, then under ever shorter forms of it: cut at the last "-",
// trailing "-x" groups dropped. Nothing when every form misses. Allocates nothing.
std::optional<std::string_view> try_translate_in(const TextCatalog& catalog, std::string_view locale,
                                                 std::string_view key) noexcept;
std::optional<std::string_view> try_translate(std::string_view locale, std::string_view key) noexcept;

}  // namespace virtualfs
