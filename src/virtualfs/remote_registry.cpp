/*
 * Maps a remote protocol name to the function that builds its provider, and reads per-protocol
 * wait limits from the environment. make_provider upper-cases the saved protocol and looks it up
 * in the static table. It fails for a name not in the table or for a row whose maker is null;
 * otherwise it hands the settings and limits to that row's maker.
 */
#include "virtualfs/remote_registry.hpp"

#include <cstdlib>

#include "common/text.hpp"

#include "virtualfs/ftp/ftp_rpc.hpp"
#include "virtualfs/sftp/sftp_rpc.hpp"
#include "virtualfs/webdav/webdav_rpc.hpp"

namespace virtualfs {

const std::vector<RemoteProtocol>& remote_protocols() {
  // A function-local static, built once on the first call and shared by every caller. The pointers
  // that find_remote_protocol returns point into it and stay valid for the whole run.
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

namespace {

// A positive whole number of milliseconds from the environment.
std::optional<long long> milliseconds_from(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // Zero, negatives and trailing text such as "30s" are refused, so the default stays. On overflow
  // strtoll returns LLONG_MAX, which is positive and so is accepted.
  if (*end != '\0' || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

RemoteLimits remote_limits_from_environment() {
  RemoteLimits out;
  if (const auto ms = milliseconds_from("VARNOLT_FTP_TIMEOUT_MS")) out.ftp.io = std::chrono::milliseconds(*ms);
  if (const auto ms = milliseconds_from("VARNOLT_SFTP_TIMEOUT_MS"))
    out.sftp.stall_ms = static_cast<int>(std::min(*ms, 1LL << 30));
  if (const auto ms = milliseconds_from("VARNOLT_WEBDAV_TIMEOUT_MS")) {
    out.webdav.request_ms = static_cast<long>(*ms);
    // Rounded up to whole seconds: 1500 ms gives 2 and 1 ms gives 1, so a positive timeout never
    // becomes 0 seconds.
    out.webdav.low_speed_seconds = static_cast<long>((*ms + 999) / 1000);
  }
  return out;
}

common::Result<fm_core::rpc::FileSystemHandle> make_provider(const RemoteSettings& settings,
                                                             const RemoteLimits& limits) {
  const auto upper = common::text::ascii_upper(settings.protocol);
  const auto* protocol = find_remote_protocol(upper);
  if (!protocol) return common::fail_message("unknown protocol: " + upper);
  if (!protocol->make) return common::fail_message(upper + " connections are not available in this build");
  return protocol->make(settings, limits);
}

}  // namespace virtualfs
