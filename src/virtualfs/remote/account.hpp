#pragma once
// Whom a remote provider reaches, so that two providers can tell when a path of each names the same
// entry: one account on one server reaches the same files by the same paths, whatever the saved
// connections are named and however their fields are spelled.
#include <cstdint>
#include <string>
#include <string_view>

#include "fm-core/rpc.hpp"

namespace virtualfs::remote {

struct Account {
  std::string protocol;  // "FTP", "SFTP", "WEBDAV http", "WEBDAV https"
  std::string host;      // lower-cased
  std::uint16_t port = 0;
  std::string user;
  std::string root;  // the folder every path is under: a WebDAV share's path, normalised; empty otherwise
  friend bool operator==(const Account&, const Account&) = default;
};

Account ftp_account(std::string_view host, std::uint16_t port, std::string_view user);
Account sftp_account(std::string_view host, std::uint16_t port, std::string_view user);
// From the share's base URL; the user name saved beside it, else the one the URL carries.
Account webdav_account(std::string_view base_url, std::string_view user);

// The account as one text, for what is kept per account (the leftovers of failed writes).
std::string account_key(const Account& a);

// A remote path in one form: "/"-separated from the root, repeated "/" and "." segments dropped, ".."
// taking the segment before it, no "/" at the end. "\" is part of a name, never a separator.
std::string normal_path(std::string_view path);

// How a rename that sets a name aside for a while ended; after a failure, whether the server may have done
// it all the same (the connection was lost once the request was sent), so that the next session must look.
struct AsideRename {
  fm_core::rpc::Result<void> result;
  bool may_have_renamed = false;
};

// The ability of a remote provider to name its account and to set a name aside; found by dynamic_cast.
class RemoteAccount {
 public:
  virtual ~RemoteAccount() = default;
  virtual const Account& account() const = 0;
  virtual fm_core::rpc::Task<AsideRename> rename_aside(std::string from, std::string to) = 0;
};

// Whether `a_path` of `a` and `b_path` of `b` name one remote entry: both providers remote, the same
// account, the same normalised path.
bool same_remote_entry(const fm_core::rpc::FileSystemRpc& a, std::string_view a_path,
                       const fm_core::rpc::FileSystemRpc& b, std::string_view b_path);

}  // namespace virtualfs::remote
