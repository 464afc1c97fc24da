// Names that are not UTF-8: a listing shows them in their lossy form (each ill-formed sequence as U+FFFD),
// and a path that comes back holding U+FFFD is taken to the raw name it was shown for.
#include "functions/remote/names.hpp"
#include "common/text.hpp"
#include "functions/sftp/listing.hpp"
#include "functions/sftp/session_parts.hpp"

namespace zandrel_functions::fs_sftp::detail {

namespace {

constexpr char kUntouched = '\x01';

// The raw names of `folder` shown as `shown`; nothing when the listing failed in the library.
std::optional<std::vector<std::string>> shown_as(LIBSSH2_SFTP* sftp, SocketWatch& watch, const std::string& folder,
                                                 std::string_view shown, std::string& refusal) {
  auto* dir =
      libssh2_sftp_open_ex(sftp, folder.data(), static_cast<unsigned>(folder.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
  if (!dir) return std::nullopt;
  std::vector<std::string> out;
  ListingBounds bounds;
  std::string name(8192, '\0');
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    name[0] = kUntouched;
    const int n = libssh2_sftp_readdir_ex(dir, name.data(), name.size(), nullptr, 0, &a);
    if (n < 0) {
      libssh2_sftp_closedir(dir);
      return std::nullopt;
    }
    if (n == 0 && name[0] == kUntouched) break;
    watch.credit_record(static_cast<std::uint64_t>(n), 0);
    if (auto counted = bounds.add(static_cast<std::size_t>(n), 0); !counted) {
      refusal = counted.error();
      break;
    }
    const auto listed = listed_name(std::string_view(name.data(), static_cast<std::size_t>(n)));
    if (listed && common::text::utf8_lossy(*listed) == shown) out.emplace_back(*listed);
  }
  libssh2_sftp_closedir(dir);
  return out;
}

}  // namespace

Reached reach_raw(LIBSSH2_SFTP* sftp, SocketWatch& watch, const std::string& path, bool whole) {
  if (path.find(remote::kReplacementChar) == std::string::npos) return {path, std::nullopt, false};
  std::string out = path.starts_with('/') ? "/" : "";
  std::size_t i = 0;
  while (i < path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string segment = path.substr(i, j - i);
    const bool last = path.find_first_not_of('/', j) == std::string::npos;
    i = j + 1;
    if (segment.empty()) continue;
    if (segment.find(remote::kReplacementChar) != std::string::npos && (whole || !last)) {
      const std::string folder = out.empty() ? "." : out;
      std::string refusal;
      auto found = shown_as(sftp, watch, folder, segment, refusal);
      if (!found) return {{}, std::nullopt, true};
      if (!refusal.empty()) return {{}, refusal, false};
      if (found->size() > 1)
        return {{},
                "\"" + segment + "\" could name more than one entry of " + folder +
                    " (a name that is not UTF-8 shows like another): rename one of them on the server",
                false};
      if (found->size() == 1) segment = std::move(found->front());
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += segment;
  }
  return {out.empty() ? path : out, std::nullopt, false};
}

}  // namespace zandrel_functions::fs_sftp::detail
