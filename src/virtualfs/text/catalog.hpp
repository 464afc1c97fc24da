#pragma once
// The message-catalog store that holds the interface texts, and the process-wide current locale.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace virtualfs {

// The built table as its readers see it; destroying it releases the store.
class TextCatalog {
 public:
  virtual ~TextCatalog() = default;
  // Locale codes, ascending by bytes.
  virtual std::vector<std::string_view> locales() const = 0;
  // Exact, byte-for-byte match of both; the view lives as long as the catalog.
  virtual std::optional<std::string_view> translate(std::string_view locale, std::string_view key) const noexcept = 0;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Key-to-text pairs handed to MessageCatalog::add; the catalog copies them. A later pair for the same key wins.
using TextPairs = std::vector<std::pair<std::string, std::string>>;

class MessageCatalog final : public TextCatalog {
 public:
  // Merges the pairs into the locale's pairs, creating the locale if needed; a key already held takes the new text.
  void add(std::string_view locale, const TextPairs& pairs);
  std::vector<std::string_view> locales() const override;
  std::optional<std::string_view> translate(std::string_view locale, std::string_view key) const noexcept override;
  // Number of texts over all locales.
  std::size_t size() const noexcept;

 private:
  // Texts live in map nodes, so views into them survive later additions and rehashing.
  using Texts = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
  std::unordered_map<std::string, Texts, TextHash, std::equal_to<>> locales_;
};

// The process-wide current locale: "en" until set; a set replaces the whole code for every thread at once.
std::string current_locale();
void set_current_locale(std::string_view code);

}  // namespace virtualfs
