/*
 * Turns a remote connection's settings into an Account and compares entries across providers. The
 * FTP and SFTP builders only lower-case the host and leave root empty, while webdav_account takes
 * a URL apart into scheme, user, host, port and share path. normal_path gives every path one
 * spelling, and same_remote_entry uses it to decide whether two providers' paths name one entry.
 * account_key turns an Account into a single text key.
 */
#include "virtualfs/remote/account.hpp"

#include <charconv>
#include <vector>

#include "common/text.hpp"
#include "functions/webdav/fs_webdav_text.hpp"

namespace virtualfs::remote {

namespace {

namespace fs_webdav = zandrel_functions::fs_webdav;

std::string lower(std::string_view s) { return common::text::ascii_lower(s); }

}  // namespace

Account ftp_account(std::string_view host, std::uint16_t port, std::string_view user) {
  return {"FTP", lower(host), port, std::string(user), {}};
}

Account sftp_account(std::string_view host, std::uint16_t port, std::string_view user) {
  return {"SFTP", lower(host), port, std::string(user), {}};
}

Account webdav_account(std::string_view url, std::string_view user) {
  Account a;
  // With no "://", the scheme is empty, so the protocol is "WEBDAV " alone and the whole URL is
  // taken as authority and path.
  const auto scheme_end = url.find("://");
  const auto scheme = scheme_end == std::string_view::npos ? std::string() : lower(url.substr(0, scheme_end));
  a.protocol = "WEBDAV " + scheme;
  auto rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  auto authority = rest.substr(0, path_start);
  auto path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  std::string url_user;
  // The last '@' ends the user info; anything after its ':' (a password) is dropped, and the name
  // is percent-decoded.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto info = authority.substr(0, at);
    url_user = fs_webdav::percent_decode_bytes(info.substr(0, info.find(':')));
    authority = authority.substr(at + 1);
  }
  // Host and port; a bracketed IPv6 address keeps its colons.
  std::string_view host = authority;
  std::string_view port;
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // For "[::1]:8080", ']' is at 4 and ':' at 5, so the port is "8080"; for "[::1]", the last ':'
  // is before ']', so there is no port and the brackets stay in the host.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  a.host = lower(host);
  unsigned value = 0;
  // The port must be all digits and at most 65535; otherwise it falls back to 443 for https and to
  // 80 for any other scheme, even an empty one.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size() && value <= 65535)
    a.port = static_cast<std::uint16_t>(value);
  else
    a.port = scheme == "https" ? 443 : 80;
  // A saved user name wins over the one in the URL.
  a.user = user.empty() ? url_user : std::string(user);
  a.root = normal_path(fs_webdav::percent_decode_bytes(path));
  return a;
}

std::string account_key(const Account& a) {
  // Fields are joined by "\n" in a fixed order, and the root is included, so two shares of one
  // account get different keys.
  return a.protocol + "\n" + a.host + "\n" + std::to_string(a.port) + "\n" + a.user + "\n" + a.root;
}

std::string normal_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (const auto part : common::text::split_at(path, '/')) {
    // For "a//b/./../c/", the empty and "." segments are skipped, ".." pops "b", and the result is
    // "/a/c"; a ".." at the top is dropped, and nothing left gives "/".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out.append(p);
  }
  return out.empty() ? std::string("/") : out;
}

bool same_remote_entry(const fm_core::rpc::FileSystemRpc& a, std::string_view a_path,
                       const fm_core::rpc::FileSystemRpc& b, std::string_view b_path) {
  const auto* ra = dynamic_cast<const RemoteAccount*>(&a);
  const auto* rb = dynamic_cast<const RemoteAccount*>(&b);
  // If either provider is not remote, the answer is no.
  if (!ra || !rb) return false;
  const auto& x = ra->account();
  const auto& y = rb->account();
  // The root is not compared here because it is folded into both paths on the next line.
  if (x.protocol != y.protocol || x.host != y.host || x.port != y.port || x.user != y.user) return false;
  // A share's root is part of the path: shares at /dav and /dav/sub reach /dav/sub/f as /sub/f and /f.
  return normal_path(x.root + "/" + std::string(a_path)) == normal_path(y.root + "/" + std::string(b_path));
}

}  // namespace virtualfs::remote
