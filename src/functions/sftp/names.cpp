// Names that are not UTF-8 (common/lossy_names.hpp): a segment holding U+FFFD is restored from a listing of
// its folder read here through libssh2.
#include "common/lossy_names.hpp"
#include "functions/sftp/session_parts.hpp"

namespace zandrel_functions::fs_sftp::detail {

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
    const auto read = read_folder(dir, watch, [&](std::string_view listed, LIBSSH2_SFTP_ATTRIBUTES&) {
      each(listed);
      return ok();
    });
    libssh2_sftp_closedir(dir);
    if (read.end == FolderRead::End::library_failed) {
      library_failed = true;
      return common::err(std::string());
    }
    if (read.end != FolderRead::End::whole) return common::err(read.text);
    return common::lossy::Listed::names;
  };
  auto restored = common::lossy::restore_path(path, whole, list);
  if (library_failed) return {{}, std::nullopt, true};
  if (!restored) return {{}, std::move(restored).error(), false};
  return {std::move(*restored), std::nullopt, false};
}

}  // namespace zandrel_functions::fs_sftp::detail
