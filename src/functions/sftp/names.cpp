// Names that are not UTF-8 (common/lossy_names.hpp): a segment holding U+FFFD is restored from a listing of
// its folder read here through libssh2.
#include "common/lossy_names.hpp"
#include "functions/sftp/listing.hpp"
#include "functions/sftp/session_parts.hpp"

namespace zandrel_functions::fs_sftp::detail {

namespace {

constexpr char kUntouched = '\x01';

}  // namespace

Reached reach_raw(LIBSSH2_SFTP* sftp, SocketWatch& watch, const std::string& path, bool whole) {
  bool library_failed = false;
  const common::lossy::ListFolder list = [&](const std::string& asked,
                                             const common::lossy::EachName& each) -> TextResult<common::lossy::Listed> {
    const std::string folder = asked.empty() ? "." : asked;
    auto* dir =
        libssh2_sftp_open_ex(sftp, folder.data(), static_cast<unsigned>(folder.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (!dir) {
      library_failed = true;
      return common::err(std::string());
    }
    ListingBounds bounds;
    std::string name(8192, '\0');
    for (;;) {
      LIBSSH2_SFTP_ATTRIBUTES a{};
      name[0] = kUntouched;
      const int n = libssh2_sftp_readdir_ex(dir, name.data(), name.size(), nullptr, 0, &a);
      if (n < 0) {
        libssh2_sftp_closedir(dir);
        library_failed = true;
        return common::err(std::string());
      }
      if (n == 0 && name[0] == kUntouched) break;
      watch.credit_record(static_cast<std::uint64_t>(n), 0);
      if (auto counted = bounds.add(static_cast<std::size_t>(n), 0); !counted) {
        libssh2_sftp_closedir(dir);
        return common::err(std::move(counted).error());
      }
      if (const auto listed = listed_name(std::string_view(name.data(), static_cast<std::size_t>(n)))) each(*listed);
    }
    libssh2_sftp_closedir(dir);
    return common::lossy::Listed::names;
  };
  auto restored = common::lossy::restore_path(path, whole, list);
  if (library_failed) return {{}, std::nullopt, true};
  if (!restored) return {{}, std::move(restored).error(), false};
  return {std::move(*restored), std::nullopt, false};
}

}  // namespace zandrel_functions::fs_sftp::detail
