#pragma once
// The HTTP/1.1 server: an acceptor thread hands connections round-robin to one worker io_context per
// logical CPU; every handler and WebSocket session runs on the worker that accepted its connection.
#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/expected.hpp"
#include "panel-server/http_router.hpp"

namespace panel_server::http {

// After `bytes` (1 MiB or more) were freed: gives the malloc arenas' free memory back to the system, at most
// once a second, with one more trim at the end of a burst (glibc would keep it for reuse for good).
void trim_after_large(std::uint64_t bytes, const boost::asio::any_io_executor& executor);

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::size_t workers = 0;  // 0: one per logical CPU, 2 when unknown
  std::size_t json_limit = kJsonLimit;
  std::size_t raw_limit = kRawLimit;
  // How long a WebSocket send may wait on a full queue before the session is dropped.
  std::chrono::milliseconds ws_full_timeout{5000};
  // A request head must arrive whole within this time, and a kept-alive connection may idle no longer.
  std::chrono::milliseconds head_timeout{5000};
  // A body that sends nothing for this long is dropped.
  std::chrono::milliseconds body_stall_timeout{5000};
  // A reply the client stops reading for this long is dropped with its connection.
  std::chrono::milliseconds write_stall_timeout{10000};
  // Open HTTP connections at most; 0: three quarters of the descriptor limit, so that files, terminals
  // and new clients always find a descriptor.
  std::size_t max_connections = 0;
  // The users served, by the owner of the socket at the connection's other end (which the kernel tells);
  // empty: the server's own effective uid alone. Any other connection, and one whose owner the kernel
  // cannot tell, is closed on the acceptor thread before its request is read.
  std::vector<uid_t> peer_uids;
};

// The connection cap for a soft descriptor limit.
std::size_t connection_cap(std::size_t descriptor_limit);

// Only local pages and local tools may talk to the server: Host must name the loopback with the bound
// port, and a state-changing request or WebSocket upgrade may carry no foreign Origin. True when allowed.
bool peer_allowed(const bhttp::fields& headers, bhttp::verb method, bool is_upgrade, std::uint16_t port);

class Server {
 public:
  // Binds and listens; the system's error text on failure.
  static common::TextResult<std::unique_ptr<Server>> bind(const ServerOptions& options,
                                                          std::shared_ptr<const Router> router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // Starts the acceptor and the workers.
  void start();
  // Stops at once, without waiting for open requests: every connection is closed and the threads end.
  void stop();

  struct Impl;

 private:
  Server() = default;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace panel_server::http
