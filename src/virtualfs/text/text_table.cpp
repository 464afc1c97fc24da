#include "virtualfs/text/text_table.hpp"

#include "virtualfs/text/rows.hpp"

namespace virtualfs {

std::unique_ptr<TextCatalog> build_text_table() {
  auto store = std::make_unique<MessageCatalog>();
  for (const auto& locale : text_rows::locales()) {
    const auto rows = text_rows::rows().subspan(locale.first, locale.count);
    for (const auto& row : rows) {
      TextPairs pairs;
      pairs.emplace_back(text_rows::key_of(row), text_rows::text_of(row));
      store->add(locale.code, pairs);
    }
  }
  // Sets up the current locale without changing it.
  if (const auto code = current_locale(); code == "en") {
    set_current_locale("en");
  } else {
    set_current_locale(current_locale());
  }
  return store;
}

constinit OnceSlot<TextCatalog> TEXT_TABLE_BACKEND{&build_text_table};

namespace {

// The locale cut before its last "-", then stripped of trailing "-x" groups; nothing when it has no "-".
std::optional<std::string_view> shorter_form(std::string_view form) noexcept {
  const auto dash = form.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  form = form.substr(0, dash);
  while (form.ends_with("-x")) form.remove_suffix(2);
  return form;
}

}  // namespace

std::optional<std::string_view> try_translate_in(const TextCatalog& catalog, std::string_view locale,
                                                 std::string_view key) noexcept {
  std::optional<std::string_view> form = locale;
  while (form) {
    if (auto text = catalog.translate(*form, key)) return text;
    form = shorter_form(*form);
  }
  return std::nullopt;
}

std::optional<std::string_view> try_translate(std::string_view locale, std::string_view key) noexcept {
  // Exhausted memory during the build ends the process here.
  return try_translate_in(TEXT_TABLE_BACKEND.get(), locale, key);
}

}  // namespace virtualfs
