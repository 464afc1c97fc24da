/*
 * Keeps interface texts in a two-level hash map, keyed first by locale code and then by message
 * key, and keeps the current locale in a process-wide atomic shared pointer. Both maps hash
 * transparently, so string_view arguments are looked up without first building a std::string.
 */
#include "virtualfs/text/catalog.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

namespace virtualfs {

void MessageCatalog::add(std::string_view locale, const TextPairs& pairs) {
  auto it = locales_.find(locale);
  // A locale seen for the first time gets an empty text map, and later calls merge into that same
  // map.
  if (it == locales_.end()) it = locales_.emplace(std::string(locale), Texts{}).first;
  for (const auto& [key, text] : pairs) it->second.insert_or_assign(key, text);
}

std::vector<std::string_view> MessageCatalog::locales() const {
  std::vector<std::string_view> out;
  out.reserve(locales_.size());
  for (const auto& [code, _] : locales_) out.emplace_back(code);
  // Hash-map order is unspecified, so the codes are sorted bytewise to give the ascending order
  // the interface promises.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string_view> MessageCatalog::translate(std::string_view locale,
                                                          std::string_view key) const noexcept {
  const auto loc = locales_.find(locale);
  if (loc == locales_.end()) return std::nullopt;
  const auto text = loc->second.find(key);
  if (text == loc->second.end()) return std::nullopt;
  return std::string_view(text->second);
}

std::size_t MessageCatalog::size() const noexcept {
  std::size_t n = 0;
  for (const auto& [_, pairs] : locales_) n += pairs.size();
  return n;
}

namespace {

std::atomic<std::shared_ptr<const std::string>>& locale_cell() {
  // Starts as "en". Each set swaps in a new immutable string, so a reader that loaded the old
  // pointer keeps a valid string until it is done.
  static std::atomic<std::shared_ptr<const std::string>> cell{std::make_shared<const std::string>("en")};
  return cell;
}

}  // namespace

std::string current_locale() { return *locale_cell().load(std::memory_order_acquire); }

void set_current_locale(std::string_view code) {
  locale_cell().store(std::make_shared<const std::string>(code), std::memory_order_release);
}

}  // namespace virtualfs
