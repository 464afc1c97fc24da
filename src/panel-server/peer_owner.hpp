#pragma once
// Who is at the other end of a TCP connection on this machine: the kernel knows the owner of the peer's
// socket, and tells it through its socket diagnostics (netlink sock_diag, asked by the connection's four
// addresses and ports, as `ss -e` shows it). The server serves only the users it names.
#include <linux/inet_diag.h>
#include <sys/types.h>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace panel_server::http {

class PeerOwners {
 public:
  PeerOwners() = default;
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // The uid owning the socket at `peer` that is connected to our `local`; or why it cannot be told: no
  // such socket on this machine (a peer elsewhere, or one already gone), a socket its program closed
  // already, or no socket diagnostics in the kernel.
  // The kernel answers within the request's own system call, so this never waits on anything else.
  common::TextResult<uid_t> owner(const boost::asio::ip::tcp::endpoint& local,
                                  const boost::asio::ip::tcp::endpoint& peer);

 private:
  common::TextResult<inet_diag_msg> ask(const boost::asio::ip::tcp::endpoint& src,
                                        const boost::asio::ip::tcp::endpoint& dst);
  int netlink_ = -1;  // kept open between questions
  std::uint32_t seq_ = 0;
};

// The users a setting lists besides the server's own: decimal uids separated by "," (blanks around them
// allowed). An entry that is not one is left out and named in `ignored`; empty entries are passed over.
std::vector<uid_t> parse_uid_list(std::string_view text, std::vector<std::string>* ignored = nullptr);

}  // namespace panel_server::http
