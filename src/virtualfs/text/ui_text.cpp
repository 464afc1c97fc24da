/*
 * Takes the key's text in the current locale (or the key itself) and scans it left to right,
 * copying the text between "%{...}" placeholders and filling each one.
 */
#include "virtualfs/text/ui_text.hpp"

#include "virtualfs/text/text_table.hpp"

namespace virtualfs {

std::string ui_text(std::string_view key, const TextValues& values) {
  const auto locale = current_locale();
  const std::string_view text = try_translate(locale, key).value_or(key);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto first = text.find("%{", pos);
    if (first == std::string_view::npos) break;
    const auto close = text.find('}', first + 2);
    if (close == std::string_view::npos) break;
    // The placeholder is the innermost one: "%{a%{path}" fills "%{path}".
    const auto open = text.rfind("%{", close);
    const auto name = text.substr(open + 2, close - open - 2);
    out.append(text.substr(pos, open - pos));
    const std::string_view* value = nullptr;
    for (const auto& [n, v] : values)
      if (n == name) value = &v;
    if (value) {
      out.append(*value);
    } else {
      // An unknown name is copied back verbatim, braces included.
      out.append(text.substr(open, close + 1 - open));
    }
    pos = close + 1;
  }
  // Whatever follows the last closed placeholder, or the whole text when there is none, is copied
  // unchanged.
  out.append(text.substr(pos));
  return out;
}

}  // namespace virtualfs
