#pragma once
// A saved remote connection as the user saved it: the one record of its 18 fields, read and written by
// the API server and the settings file, and handed as it is to the maker of its remote provider.
#include <cstdint>
#include <optional>
#include <string>

namespace common {

struct SavedConnection {
  std::string name;
  std::string protocol;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::optional<std::string> pass;
  std::optional<std::string> auth_type;
  std::optional<std::string> key_path;
  std::optional<std::string> passphrase;
  std::optional<std::string> remote_path;
  std::optional<bool> use_tunnel;  // absent and false are kept apart in every form
  std::optional<std::string> tunnel_host;
  std::optional<std::uint16_t> tunnel_port;
  std::optional<std::string> tunnel_user;
  std::optional<std::string> tunnel_auth_type;
  std::optional<std::string> tunnel_pass;
  std::optional<std::string> tunnel_key_path;
  std::optional<std::string> tunnel_passphrase;

  friend bool operator==(const SavedConnection&, const SavedConnection&) = default;
};

}  // namespace common
