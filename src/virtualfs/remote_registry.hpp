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

namespace virtualfs {

// What a remote provider is made from: the saved connection as it was saved (any letter case of its
// protocol).
using RemoteSettings = common::SavedConnection;

using ProviderMaker = common::Result<fm_core::rpc::FileSystemHandle> (*)(const RemoteSettings&);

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
common::Result<fm_core::rpc::FileSystemHandle> make_provider(const RemoteSettings& settings);

}  // namespace virtualfs
