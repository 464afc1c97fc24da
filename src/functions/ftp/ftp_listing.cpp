#include "functions/ftp/ftp_listing.hpp"

#include "common/text.hpp"

namespace zandrel_functions::fs_ftp {

namespace {

std::string join(const std::vector<std::string>& t, std::size_t from, std::size_t to, const char* sep = " ") {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += t[i];
  }
  return out;
}

bool dot_name(const std::string& n) { return n == "." || n == ".."; }

bool unix_line(const std::vector<std::string>& t) { return t.size() >= 9 && (t[0][0] == '-' || t[0][0] == 'd'); }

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

}  // namespace

std::vector<std::string> split_tokens(std::string_view raw) {
  const auto text = common::text::utf8_lossy(raw);
  const std::string_view line = text;
  std::vector<std::string> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t at = i;
    const bool space = common::text::is_white_space(common::text::decode_utf8(line, i));
    if (space && start != std::string_view::npos) {
      out.emplace_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.emplace_back(line.substr(start));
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
  const auto t = split_tokens(line);
  const auto n = t.size();
  if (n < 4) return;
  if (unix_line(t)) {
    auto name = join(t, 8, n);
    if (dot_name(name)) return;
    auto date = join(t, 5, 8);
    if (t[0][0] == 'd')
      out.folders.push_back({std::move(name), std::move(date)});
    else
      out.files.push_back({std::move(name), parse_listing_size(t[4]), std::move(date)});
    return;
  }
  auto name = join(t, 3, n);
  auto date = t[0] + " " + t[1];
  if (t[2] == "<DIR>") {
    if (!dot_name(name)) out.folders.push_back({std::move(name), std::move(date)});
    return;
  }
  out.files.push_back({std::move(name), parse_listing_size(t[2]), std::move(date)});
}

FtpListing parse_listing(std::string_view text) {
  FtpListing out;
  for_each_line(text, [&](std::string_view line) { parse_listing_line(line, out); });
  return out;
}

ListingNames listing_names(std::string_view text) {
  ListingNames out;
  for_each_line(text, [&](std::string_view line) {
    const auto t = split_tokens(line);
    const auto n = t.size();
    if (n < 4) return;
    const bool unix = unix_line(t);
    auto name = join(t, unix ? 8 : 3, n);
    if (dot_name(name)) return;
    const bool folder = unix ? t[0][0] == 'd' : t[2] == "<DIR>";
    (folder ? out.folders : out.files).push_back(std::move(name));
  });
  return out;
}

}  // namespace zandrel_functions::fs_ftp
