#pragma once
// Interface texts in the current locale, with "%{name}" placeholders filled in.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace virtualfs {

using TextValues = std::vector<std::pair<std::string_view, std::string_view>>;

// The text of `key` in the current locale (or a shorter form of it), else the key itself. Each
// "%{name}" whose name has a value is replaced by it; other placeholders stay as written. A value is
// never scanned for placeholders itself.
std::string ui_text(std::string_view key, const TextValues& values = {});

}  // namespace virtualfs
