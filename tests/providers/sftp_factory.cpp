// The SFTP provider against a real sshd on loopback, once direct and once through a jump host.
#include <filesystem>
#include <fstream>
#include <memory>

#include "providers/provider_conformance.hpp"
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
  for (const auto& [rel, content] : seed) {
    if (rel.ends_with('/'))
      fs::create_directories(dir / rel);
    else
      std::ofstream(dir / rel, std::ios::binary) << content;
  }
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

}  // namespace
}  // namespace providers_test
