// The WebDAV provider against real servers started by the tests: apache2 (mod_dav_fs, properties with
// the "lp1:" prefix), rclone ("D:" prefix), and apache2, nginx and lighttpd as Debian ships them. Each
// instance is a fresh folder of the shared server.
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "providers/provider_conformance.hpp"
#include "support/webdav_server.hpp"
#include "virtualfs/webdav/webdav_rpc.hpp"

namespace providers_test {
namespace {

using test_support::WebDavServer;

// Builds one provider instance on the shared server of `kind`, or throws the reason that server
// cannot run. Each call gets its own folder under the server's data directory, seeded on disk
// before the provider is made, with `root` pointing the provider at that folder.
Instance make_webdav(WebDavServer::Kind kind, const Seed& seed) {
  std::string why;
  auto* server = test_support::shared_webdav_server(kind, &why);
  if (!server) throw std::runtime_error(why);
  static std::atomic<int> counter{0};
  // The pid keeps parallel test processes apart and the counter keeps calls within one process
  // apart: for example, the third call in process 4242 makes "conf_4242_2".
  const std::string folder = "conf_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  const auto dir = server->data() / folder;
  std::filesystem::create_directories(dir);
  for (const auto& [rel, content] : seed) {
    // Entries ending in '/' become directories; the rest become files holding their content byte
    // for byte. A file whose parent folder does not exist yet when its entry is reached is not
    // written, because the stream fails to open.
    if (rel.ends_with('/'))
      std::filesystem::create_directories(dir / rel);
    else
      std::ofstream(dir / rel, std::ios::binary) << content;
  }
  test_support::open_up(dir);
  Instance out;
  out.fs = std::make_shared<virtualfs::webdav_rpc::LocalWebDavRpc>("conformance", server->base_url(), server->user,
                                                                   server->pass, std::nullopt);
  // The same folder name as on disk, seen from the server's URL root, so provider paths land
  // inside this instance's folder only.
  out.root = "/" + folder;
  // The folder is captured by value. The error_code overload keeps cleanup from throwing when the
  // folder is already gone.
  out.cleanup = [dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  return out;
}

// The text expected when reading a missing path; the one for deleting differs only in not naming
// GET.
const std::string kMissingRead = "WebDAV GET returned error status: 404 Not Found";
const std::string kMissingDelete = "WebDAV returned error status: 404 Not Found";

// The five registrations differ only in their name and server Kind; all expect the same texts for
// missing paths.
const RegisterFactory apache({"WebDavApache",
                              {true, true},
                              kMissingRead,
                              kMissingDelete,
                              [](const Seed& s) { return make_webdav(WebDavServer::Kind::Apache, s); },
                              slash_child});
const RegisterFactory rclone({"WebDavRclone",
                              {true, true},
                              kMissingRead,
                              kMissingDelete,
                              [](const Seed& s) { return make_webdav(WebDavServer::Kind::Rclone, s); },
                              slash_child});

// The servers as Debian ships them: apache2.conf with its refusals, nginx (dav and dav_ext), lighttpd.
const RegisterFactory apache_debian({"WebDavApacheDebian",
                                     {true, true},
                                     kMissingRead,
                                     kMissingDelete,
                                     [](const Seed& s) { return make_webdav(WebDavServer::Kind::ApacheDebian, s); },
                                     slash_child});
const RegisterFactory nginx({"WebDavNginx",
                             {true, true},
                             kMissingRead,
                             kMissingDelete,
                             [](const Seed& s) { return make_webdav(WebDavServer::Kind::Nginx, s); },
                             slash_child});
const RegisterFactory lighttpd({"WebDavLighttpd",
                                {true, true},
                                kMissingRead,
                                kMissingDelete,
                                [](const Seed& s) { return make_webdav(WebDavServer::Kind::Lighttpd, s); },
                                slash_child});

}  // namespace
}  // namespace providers_test
