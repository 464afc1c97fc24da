#include "functions/ftp/ftp_listing.hpp"

#include <optional>

#include "common/text.hpp"
#include "functions/remote/names.hpp"

namespace zandrel_functions::fs_ftp {

namespace {

template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// A token and where it ends in the (lossily decoded) line.
struct Token {
  std::string text;
  std::size_t end = 0;
};

std::vector<Token> tokens_of(std::string_view line) {
  std::vector<Token> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t at = i;
    const bool space = common::text::is_white_space(common::text::decode_utf8(line, i));
    if (space && start != std::string_view::npos) {
      out.push_back({std::string(line.substr(start, at - start)), at});
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back({std::string(line.substr(start)), line.size()});
  return out;
}

// The text after the token ending at `end` and the one separator that follows it.
std::string_view after_field(std::string_view line, std::size_t end) {
  if (end >= line.size()) return {};
  std::size_t next = end;
  (void)common::text::decode_utf8(line, next);
  return line.substr(next);
}

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty()) {
    std::size_t next = 0;
    if (!common::text::is_white_space(common::text::decode_utf8(s, next))) break;
    s.remove_prefix(next);
  }
  return s;
}

// One line read: what it names, or nothing.
struct Entry {
  enum class Kind { Folder, File, Link } kind = Kind::File;
  std::string name;
  std::uint64_t size = 0;
  std::string date;
};

// The line's bytes as they are: a name that is not UTF-8 keeps its own bytes (the decoder passes over an
// ill-formed sequence as one non-blank character), so an operation can reach exactly that entry.
std::optional<Entry> read_line(std::string_view line) {
  const auto t = tokens_of(line);
  const auto n = t.size();
  if (n < 4) return std::nullopt;
  const char type = t[0].text[0];
  Entry e;
  if (n >= 9 && (type == '-' || type == 'd' || type == 'l')) {
    // Unix: mode, links, owner, group, size, three date fields, then the name as written.
    std::string_view name = after_field(line, t[7].end);
    e.kind = type == 'd' ? Entry::Kind::Folder : type == 'l' ? Entry::Kind::Link : Entry::Kind::File;
    if (e.kind == Entry::Kind::Link) name = name.substr(0, name.find(" -> "));
    e.name = std::string(name);
    e.size = parse_listing_size(t[4].text);
    e.date = t[5].text + " " + t[6].text + " " + t[7].text;
  } else {
    // DOS: date, time, size or <DIR>, then the name: after one blank behind a size, after the padding
    // behind <DIR>.
    const bool folder = t[2].text == "<DIR>";
    const auto rest = after_field(line, t[2].end);
    e.kind = folder ? Entry::Kind::Folder : Entry::Kind::File;
    e.name = std::string(folder ? skip_blanks(rest) : rest);
    e.size = folder ? 0 : parse_listing_size(t[2].text);
    e.date = t[0].text + " " + t[1].text;
  }
  // Some servers mark a folder by a "/" after its name. Any other "/" would make the name a path: such
  // an entry could reach a file elsewhere (a copy would land on another name), so it is not listed.
  if (e.kind != Entry::Kind::File)
    while (e.name.size() > 1 && e.name.back() == '/') e.name.pop_back();
  if (e.name.empty() || remote::is_dot_name(e.name) || e.name.find('/') != std::string::npos) return std::nullopt;
  return e;
}

}  // namespace

std::vector<std::string> split_tokens(std::string_view raw) {
  const auto text = common::text::utf8_lossy(raw);
  std::vector<std::string> out;
  for (auto& t : tokens_of(text)) out.push_back(std::move(t.text));
  return out;
}

std::uint64_t parse_listing_size(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

void parse_listing_line(std::string_view line, FtpListing& out) {
  auto e = read_line(line);
  if (!e) return;
  switch (e->kind) {
    case Entry::Kind::Folder: out.folders.push_back({std::move(e->name), std::move(e->date)}); break;
    case Entry::Kind::File: out.files.push_back({std::move(e->name), e->size, std::move(e->date)}); break;
    case Entry::Kind::Link: out.links.push_back({std::move(e->name), e->size, std::move(e->date)}); break;
  }
}

FtpListing parse_listing(std::string_view text) {
  FtpListing out;
  for_each_line(text, [&](std::string_view line) { parse_listing_line(line, out); });
  return out;
}

ListingNames listing_names(std::string_view text) {
  ListingNames out;
  for_each_line(text, [&](std::string_view line) {
    auto e = read_line(line);
    if (!e) return;
    (e->kind == Entry::Kind::Folder ? out.folders : out.files).push_back(std::move(e->name));
  });
  return out;
}

}  // namespace zandrel_functions::fs_ftp
