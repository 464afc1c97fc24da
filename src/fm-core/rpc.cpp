#include "fm-core/rpc.hpp"

namespace fm_core::rpc {

std::vector<PathSegment> default_path_segments(const std::string& path) {
  std::vector<PathSegment> out;
  std::string joined;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      std::string piece = path.substr(i, j - i);
      if (!joined.empty()) joined += '/';
      joined += piece;
      std::string p;
      if (joined.empty()) {
        p = "/";
      } else if (joined.find(':') == std::string::npos) {
        p = "/" + joined;
      } else if (joined.back() == ':') {
        p = joined + "/";
      } else {
        p = joined;
      }
      out.push_back({std::move(piece), std::move(p)});
    }
    i = j + 1;
  }
  return out;
}

namespace {
template <class T>
Task<Result<T>> not_implemented() {
  co_return common::fail_message(kNotImplemented);
}
}  // namespace

std::vector<PathSegment> FileSystemRpc::get_path_segments(const std::string& path) const {
  return default_path_segments(path);
}
Task<Result<void>> FileSystemRpc::duplicate_entry(std::string, std::string) { return not_implemented<void>(); }
Task<Result<std::uint32_t>> FileSystemRpc::get_permissions(std::string) { return not_implemented<std::uint32_t>(); }
Task<Result<void>> FileSystemRpc::set_permissions(std::string, std::uint32_t) { return not_implemented<void>(); }
Task<Result<Bytes>> FileSystemRpc::read_file(std::string, ProgressCallback) { return not_implemented<Bytes>(); }
Task<Result<void>> FileSystemRpc::write_file(std::string, Bytes, std::optional<std::uint32_t>, ProgressCallback) {
  return not_implemented<void>();
}
Task<Result<void>> FileSystemRpc::extract_archive(std::string) { return not_implemented<void>(); }
Task<Result<void>> FileSystemRpc::compress_to_archive(std::string, std::string) { return not_implemented<void>(); }
std::optional<std::string> FileSystemRpc::get_last_selected(const std::string&) const { return std::nullopt; }
std::optional<std::vector<std::string>> FileSystemRpc::get_ssh_connection_command(const std::string&) const {
  return std::nullopt;
}

Task<Result<FileStamp>> RangedRead::file_stamp(std::string path) {
  auto size = co_await file_size(std::move(path));
  if (!size) co_return common::fail(std::move(size).error());
  co_return FileStamp{*size, 0};
}

Task<Result<ByteStreamHandle>> RangedRead::open_stream(std::string, std::uint64_t) { co_return ByteStreamHandle(); }

}  // namespace fm_core::rpc
