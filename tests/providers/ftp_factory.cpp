// The FTP provider against a pyftpdlib server and, as root, vsftpd, ProFTPD and pure-ftpd; each instance
// starts its own server over a folder holding the seed.
#include <gtest/gtest.h>

#include "support/peers.hpp"

#include <fstream>
#include <memory>

#include "providers/provider_conformance.hpp"
#include "support/ftp_server.hpp"
#include "support/shipped_servers.hpp"
#include "virtualfs/ftp/ftp_rpc.hpp"

namespace providers_test {
namespace {

namespace fs = std::filesystem;

template <class Server>
Instance make_ftp(const Seed& seed) {
  auto server = std::make_shared<Server>();
  seed_into(server->root(), seed);
  if constexpr (!std::is_same_v<Server, ftp_test::PyFtpServer>) server->own_tree();
  Instance out;
  out.fs = std::make_shared<virtualfs::ftp_rpc::LocalFtpRpc>("test", "127.0.0.1", server->port(), server->user(),
                                                             server->password());
  // The servers as Debian ships them lock no user in: their folder is the user's home, by its full path.
  if constexpr (std::is_base_of_v<shipped_test::ShippedServer, Server>)
    out.root = server->root().string();
  else
    out.root = std::string(1, '/');
  out.cleanup = [server]() mutable { server.reset(); };
  return out;
}

const Abilities kFtp{true, true, true};
const std::string kFtpMissing = zandrel_functions::fs_ftp::kRetrFailed;

const RegisterFactory pyftpdlib({"FtpPyftpdlib", kFtp, kFtpMissing, std::nullopt, make_ftp<ftp_test::PyFtpServer>,
                                 slash_child});

const bool vsftpd_registered = [] {
  if (!ftp_test::VsftpdServer::available()) return false;
  factories().push_back({"FtpVsftpd", kFtp, kFtpMissing, std::nullopt, make_ftp<ftp_test::VsftpdServer>, slash_child});
  return true;
}();

const bool ftp_shipped_registered = [] {
  if (!shipped_test::missing("proftpd").empty() || !shipped_test::missing("pure-ftpd").empty()) return false;
  factories().push_back(
      {"FtpProftpd", kFtp, kFtpMissing, std::nullopt, make_ftp<shipped_test::ProftpdServer>, slash_child});
  factories().push_back(
      {"FtpPureFtpd", kFtp, kFtpMissing, std::nullopt, make_ftp<shipped_test::PureFtpdServer>, slash_child});
  return true;
}();

TEST(FtpConformance, ShippedServersJoinWhenRootAndUnpacked) {
  if (!ftp_shipped_registered)
    VARNOLT_SKIP_MISSING_PEER(shipped_test::missing("proftpd") + shipped_test::missing("pure-ftpd"));
  SUCCEED();
}

TEST(FtpConformance, VsftpdJoinsWhenRoot) {
  if (!vsftpd_registered) VARNOLT_SKIP_MISSING_PEER(ftp_test::VsftpdServer::kSkip);
  SUCCEED();
}

}  // namespace
}  // namespace providers_test
