// The SFTP provider against a real sshd on loopback, direct, through a jump host and locking the user in a
// chroot, and against ProFTPD's mod_sftp as Debian ships it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "providers/provider_conformance.hpp"
#include "support/peers.hpp"
#include "support/shipped_servers.hpp"
#include "support/sshd_server.hpp"
#include "virtualfs/sftp/sftp_rpc.hpp"

namespace providers_test {
namespace {

namespace fs = std::filesystem;

sshd_test::SshdServer& target() {
  static sshd_test::SshdServer server;
  return server;
}
sshd_test::SshdServer& jump() {
  static sshd_test::SshdServer server("AllowTcpForwarding yes");
  return server;
}

Instance make_sftp(const Seed& seed, bool through_jump) {
  const auto dir = sshd_test::user_folder("conformance");
  seed_into(dir, seed);
  sshd_test::hand_over(dir);
  auto& u = sshd_test::TestUser::get();
  virtualfs::RemoteSettings s;
  s.name = "conformance";
  s.protocol = "SFTP";
  s.host = "127.0.0.1";
  s.port = target().port();
  s.user = u.name;
  s.pass = u.password;
  if (through_jump) {
    s.use_tunnel = true;
    s.tunnel_host = "127.0.0.1";
    s.tunnel_port = jump().port();
    s.tunnel_user = u.name;
    s.tunnel_auth_type = "key";
    s.tunnel_key_path = u.key.string();
  }
  Instance out;
  out.fs = std::make_shared<virtualfs::sftp_rpc::LocalSftpRpc>(s);
  out.root = dir.string();
  out.cleanup = [dir] { fs::remove_all(dir); };
  return out;
}

// Needs root for the test user; without it the suite runs without these two.
bool register_both() {
  if (!sshd_test::is_root()) return false;
  const std::string missing = "SFTP Stat: [SFTP(2)] no such file";
  const std::string missing_delete = "[SFTP(2)] no such file";
  factories().push_back({"SftpDirect",
                         {true, true, true},
                         missing,
                         missing_delete,
                         [](const Seed& s) { return make_sftp(s, false); },
                         slash_child});
  factories().push_back({"SftpThroughJumpHost",
                         {true, true, true},
                         missing,
                         missing_delete,
                         [](const Seed& s) { return make_sftp(s, true); },
                         slash_child});
  return true;
}
const bool registered = register_both();

// sshd with the test user locked in a chroot by ChrootDirectory and internal-sftp: the chroot and its parents
// are root's and closed to others (so not under /tmp), with a folder "share" inside that the user owns.
struct Chroot {
  fs::path root;
  Chroot() {
    fs::create_directories("/run/varnolt");
    root = "/run/varnolt/chroot-c" + std::to_string(::getpid());
    fs::remove_all(root);
    fs::create_directories(root / "share");
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    sshd_test::hand_over(root / "share");
  }
  ~Chroot() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};
Chroot& chroot_folder() {
  static Chroot c;
  return c;
}
sshd_test::SshdServer& chroot_sshd() {
  static sshd_test::SshdServer server("Match User " + sshd_test::TestUser::get().name + "\n  ChrootDirectory " +
                                      chroot_folder().root.string() + "\n  ForceCommand internal-sftp");
  return server;
}

Instance make_chroot(const Seed& seed) {
  static int counter = 0;
  const std::string name = "c" + std::to_string(counter++);
  const auto dir = chroot_folder().root / "share" / name;
  fs::create_directories(dir);
  seed_into(dir, seed);
  sshd_test::hand_over(dir);
  auto& u = sshd_test::TestUser::get();
  virtualfs::RemoteSettings s;
  s.name = "chroot";
  s.protocol = "SFTP";
  s.host = "127.0.0.1";
  s.port = chroot_sshd().port();
  s.user = u.name;
  s.pass = u.password;
  Instance out;
  out.fs = std::make_shared<virtualfs::sftp_rpc::LocalSftpRpc>(s);
  out.root = "/share/" + name;
  out.cleanup = [dir] { fs::remove_all(dir); };
  return out;
}

Instance make_mod_sftp(const Seed& seed) {
  // Made for its private HOME: each server has a host key of its own, and one recorded in the machine's
  // known-hosts file under a port a later server takes would refuse that server.
  (void)sshd_test::TestUser::get();
  auto server = std::make_shared<shipped_test::ProftpdServer>(true);
  seed_into(server->root(), seed);
  server->own_tree();
  virtualfs::RemoteSettings s;
  s.name = "mod_sftp";
  s.protocol = "SFTP";
  s.host = "127.0.0.1";
  s.port = server->port();
  s.user = server->user();
  s.pass = server->password();
  Instance out;
  out.fs = std::make_shared<virtualfs::sftp_rpc::LocalSftpRpc>(s);
  out.root = server->root().string();
  out.cleanup = [server]() mutable { server.reset(); };
  return out;
}

const bool sftp_shipped_registered = [] {
  if (!sshd_test::is_root()) return false;
  const std::string missing = "SFTP Stat: [SFTP(2)] no such file";
  factories().push_back(
      {"SftpChroot", {true, true, true}, missing, "[SFTP(2)] no such file", make_chroot, slash_child});
  if (!shipped_test::missing("proftpd").empty()) return false;
  factories().push_back({"SftpProftpd", {true, true, true}, missing, std::nullopt, make_mod_sftp, slash_child});
  return true;
}();

TEST(SftpConformance, ShippedServersJoinWhenRootAndUnpacked) {
  if (!sftp_shipped_registered) VARNOLT_SKIP_MISSING_PEER(shipped_test::missing("proftpd"));
  SUCCEED();
}

}  // namespace
}  // namespace providers_test
