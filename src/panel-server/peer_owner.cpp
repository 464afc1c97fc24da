#include "panel-server/peer_owner.hpp"

#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/error.hpp"
#include "common/text.hpp"

namespace panel_server::http {

namespace {

using boost::asio::ip::tcp;

// An IPv4 peer of a dual-stack socket is hashed by the kernel as IPv4: it is asked for as one.
tcp::endpoint unmapped(const tcp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()), e.port()};
  return e;
}

// The kernel's name of the socket whose own address is `src` and whose peer is `dst`. With `mapped`, IPv4
// addresses as an IPv6 socket holds them (::ffff:a.b.c.d): the kernel names so a client's IPv6 socket that
// dialled an IPv4 address.
inet_diag_sockid socket_id(const tcp::endpoint& src, const tcp::endpoint& dst, bool mapped = false) {
  inet_diag_sockid id{};
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  id.idiag_sport = htons(src.port());
  id.idiag_dport = htons(dst.port());
  if (mapped && src.address().is_v4()) {
    const auto s = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, src.address().to_v4()).to_bytes();
    const auto d = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, dst.address().to_v4()).to_bytes();
    std::memcpy(id.idiag_src, s.data(), s.size());
    std::memcpy(id.idiag_dst, d.data(), d.size());
  } else if (src.address().is_v4()) {
    const auto s = src.address().to_v4().to_bytes();
    const auto d = dst.address().to_v4().to_bytes();
    std::memcpy(id.idiag_src, s.data(), s.size());
    std::memcpy(id.idiag_dst, d.data(), d.size());
  } else {
    const auto s = src.address().to_v6().to_bytes();
    const auto d = dst.address().to_v6().to_bytes();
    std::memcpy(id.idiag_src, s.data(), s.size());
    std::memcpy(id.idiag_dst, d.data(), d.size());
  }
  return id;
}

}  // namespace

PeerOwners::~PeerOwners() {
  if (netlink_ >= 0) ::close(netlink_);
}

// One exact lookup of the socket whose own address is `src` and whose peer is `dst`. Where there is none
// the kernel answers with a listener on `src`'s port, if any.
common::TextResult<inet_diag_msg> PeerOwners::ask(const tcp::endpoint& src, const tcp::endpoint& dst) {
  if (netlink_ < 0) {
    netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (netlink_ < 0) return common::err("no socket diagnostics: " + common::error::os_error_text(errno));
  }
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = ++seq_;
  msg.req.sdiag_family = src.address().is_v4() ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id = socket_id(src, dst);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(netlink_, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return common::err("socket diagnostics: " + common::error::os_error_text(errno));
  // The answer was queued by the request's own call; what is there besides it is an older answer.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    n = ::recv(netlink_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return common::err("socket diagnostics gave no answer");
    if (n < 0) return common::err("socket diagnostics: " + common::error::os_error_text(errno));
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq_) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) return common::err("socket diagnostics: a short answer");
        return common::err(common::error::os_error_text(-e->error));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return common::err("socket diagnostics: an answer of another kind");
      inet_diag_msg m;
      std::memcpy(&m, NLMSG_DATA(h), sizeof m);
      return m;
    }
  }
}

common::TextResult<uid_t> PeerOwners::owner(const tcp::endpoint& local, const tcp::endpoint& peer) {
  const auto l = unmapped(local);
  const auto p = unmapped(peer);
  if (l.address().is_v4() != p.address().is_v4()) return common::err("the connection's ends are of two families");
  auto found = ask(p, l);
  if (!found && found.error() != common::error::os_error_text(ENOENT)) return common::err(std::move(found).error());
  if (!found) {
    // Our own end, or our listener, is always there: when neither is found, the kernel cannot tell.
    if (auto self = ask(l, p); !self && self.error() == common::error::os_error_text(ENOENT))
      return common::err("the kernel has no TCP socket diagnostics (inet_diag, tcp_diag)");
    return common::err(fmt::format("no socket of this machine is at {} (a peer elsewhere, or one gone already)",
                                   p.address().to_string()));
  }
  const auto want = socket_id(p, l, found->idiag_family == AF_INET6);
  const auto& id = found->id;
  if (id.idiag_sport != want.idiag_sport || id.idiag_dport != want.idiag_dport ||
      std::memcmp(id.idiag_src, want.idiag_src, sizeof want.idiag_src) != 0 ||
      std::memcmp(id.idiag_dst, want.idiag_dst, sizeof want.idiag_dst) != 0)
    return common::err(fmt::format("no socket of this machine is at {} (one gone already)", p.address().to_string()));
  // A socket its program has closed has no file, and the kernel tells root as its owner (always for one
  // in TIME-WAIT): it can no longer read a reply, and whose request it brought is unknown.
  if (found->idiag_inode == 0) return common::err("the other end's program has closed its socket already");
  return found->idiag_uid;
}

std::vector<uid_t> parse_uid_list(std::string_view text, std::vector<std::string>* ignored) {
  std::vector<uid_t> out;
  for (auto entry : common::text::split_at(text, ',')) {
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), v);
    // (uid_t)-1 stands for "no user" in the system calls that take one.
    if (!common::text::only_digits(entry) || ec != std::errc() || end != entry.data() + entry.size() ||
        v >= std::numeric_limits<uid_t>::max()) {
      if (ignored) ignored->emplace_back(entry);
      continue;
    }
    out.push_back(static_cast<uid_t>(v));
  }
  return out;
}

}  // namespace panel_server::http
