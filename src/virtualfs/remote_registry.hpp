#pragma once
// One table from a remote protocol (upper-cased) to the maker of its provider. Adding a protocol is
// one row in remote_registry.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/saved_connection.hpp"
#include "fm-core/rpc.hpp"
#include "functions/ftp/ftp_session.hpp"
#include "functions/sftp/fs_sftp.hpp"
#include "functions/webdav/fs_webdav.hpp"

namespace virtualfs {

// What a remote provider is made from: the saved connection as it was saved (any letter case of its
// protocol).
using RemoteSettings = common::SavedConnection;

// How long a remote provider waits for a server: to connect, and for an exchange that makes no progress.
struct RemoteLimits {
  zandrel_functions::fs_ftp::TimeLimits ftp;
  zandrel_functions::fs_sftp::TimeLimits sftp;
  zandrel_functions::fs_webdav::TimeLimits webdav;
};

// The defaults, with the wait for a silent server lowered by VARNOLT_FTP_TIMEOUT_MS, VARNOLT_SFTP_TIMEOUT_MS
// and VARNOLT_WEBDAV_TIMEOUT_MS (milliseconds; other values are ignored). The one place these are read.
RemoteLimits remote_limits_from_environment();

using ProviderMaker = common::Result<fm_core::rpc::FileSystemHandle> (*)(const RemoteSettings&, const RemoteLimits&);

struct RemoteProtocol {
  std::string_view name;  // "FTP", "SFTP", "WEBDAV"
  ProviderMaker make;     // null while the protocol is not built
};

// Every protocol a connection may name, built or not.
const std::vector<RemoteProtocol>& remote_protocols();

// Null when `upper_protocol` is not a remote protocol at all.
const RemoteProtocol* find_remote_protocol(std::string_view upper_protocol);

// Makes the provider for `settings.protocol`, upper-cased. Fails with "unknown protocol: {}" for a
// protocol outside the table, and "{} connections are not available in this build" for one not built.
common::Result<fm_core::rpc::FileSystemHandle> make_provider(const RemoteSettings& settings,
                                                             const RemoteLimits& limits = {});

}  // namespace virtualfs
