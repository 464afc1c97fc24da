#include "virtualfs/remote_registry.hpp"

#include "common/text.hpp"

#include "virtualfs/ftp/ftp_rpc.hpp"
#include "virtualfs/sftp/sftp_rpc.hpp"
#include "virtualfs/webdav/webdav_rpc.hpp"

namespace virtualfs {

const std::vector<RemoteProtocol>& remote_protocols() {
  static const std::vector<RemoteProtocol> table{
      {"FTP", &ftp_rpc::make_ftp_provider},
      {"SFTP", &sftp_rpc::make_sftp_provider},
      {"WEBDAV", &webdav_rpc::make_webdav_provider},
  };
  return table;
}

const RemoteProtocol* find_remote_protocol(std::string_view upper_protocol) {
  for (const auto& p : remote_protocols())
    if (p.name == upper_protocol) return &p;
  return nullptr;
}

common::Result<fm_core::rpc::FileSystemHandle> make_provider(const RemoteSettings& settings) {
  const auto upper = common::text::ascii_upper(settings.protocol);
  const auto* protocol = find_remote_protocol(upper);
  if (!protocol) return common::fail_message("unknown protocol: " + upper);
  if (!protocol->make) return common::fail_message(upper + " connections are not available in this build");
  return protocol->make(settings);
}

}  // namespace virtualfs
