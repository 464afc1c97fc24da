/*
 * Serves replies on a loopback socket bound in the constructor, whose port the kernel picks. A
 * background thread accepts one connection at a time and reads until the head and body are
 * complete or the client goes quiet. It then records the request under the mutex, sends the
 * handler's bytes, optionally stalls, and closes. Destruction sets stop_ and joins; the 50 ms
 * accept poll bounds how long that takes.
 */
#pragma once
// A tiny HTTP server on a free loopback port for replies no real WebDAV server gives (odd prefixes,
// charsets, unknown status codes, redirect loops, stalled bodies). One request per connection; the
// handler returns the raw reply bytes. Every request is recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct StubRequest {
  std::string method;
  std::string target;
  std::string head;  // the whole request head, header names as sent
  std::string body;
  // Header names match case for case and need exactly ": " after them. For "Host" in "GET /
  // HTTP/1.1\r\nHost: x\r\n", `from` skips 4 + 4 characters to "x". The head always ends in
  // "\r\n", so the value's end is found; a missing header gives "".
  std::string header(const std::string& name) const {
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// The reply, and after it how long to keep the connection open without sending more (a stall).
struct StubReply {
  std::string bytes;
  int stall_ms = 0;
};

inline std::string http_reply(int status, const std::string& reason, const std::string& body,
                              const std::string& extra_headers = "") {
  // Each line in extra_headers must end in "\r\n", since the blank line that ends the head follows
  // it directly.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

class HttpStub {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  explicit HttpStub(Handler handler, const char* address = "127.0.0.1") : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // Read back because the address was bound with port 0.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStub() {
    stop_ = true;
    // Joined before the socket is closed, because the thread still polls and accepts on fd_.
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }
  std::vector<StubRequest> requests() {
    std::lock_guard lk(m_);
    // Returns a copy, so callers can inspect it while the thread keeps serving.
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      StubRequest req;
      std::string in;
      char buf[65536];
      std::size_t need = std::string::npos;
      // `idle` counts 20 ms polls with no data: 100 of them (about 2 s of silence) end the read.
      // The request is then handled with whatever arrived.
      for (int idle = 0; idle < 100 && !stop_;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) {
          ++idle;
          continue;
        }
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        req.head = in.substr(0, end + 2);
        const auto cl = req.header("Content-Length");
        const bool chunked = req.header("Transfer-Encoding") == "chunked";
        // Fixed once, from the first complete head: for a head ending at offset 100 and a
        // Content-Length of 10, need is 114.
        if (need == std::string::npos) need = end + 4 + (cl.empty() ? 0 : std::stoul(cl));
        // A chunked body is complete at its zero-size chunk. The compare covers an empty body that
        // starts straight with "0\r\n\r\n", which the search for a leading CRLF misses.
        if (chunked ? in.find("\r\n0\r\n\r\n", end) != std::string::npos || in.compare(end + 4, 5, "0\r\n\r\n") == 0
                    : in.size() >= need) {
          // Kept raw: chunk framing is not decoded, and any bytes past `need` stay in the body.
          req.body = in.substr(end + 4);
          break;
        }
      }
      const auto sp = req.head.find(' ');
      req.method = req.head.substr(0, sp);
      req.target = req.head.substr(sp + 1, req.head.find(' ', sp + 1) - sp - 1);
      {
        std::lock_guard lk(m_);
        // Recorded before the handler runs, so a request counts even when its reply fails to send.
        seen_.push_back(req);
      }
      const auto reply = handler_(req);
      std::size_t off = 0;
      while (off < reply.bytes.size()) {
        // MSG_NOSIGNAL turns a peer that hung up into an error instead of SIGPIPE. The loop
        // resends after partial writes.
        const auto n = ::send(c, reply.bytes.data() + off, reply.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      // The stall sleeps in 20 ms steps and checks stop_ between them, so destruction is not held
      // for the whole stall.
      for (int waited = 0; waited < reply.stall_ms && !stop_; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<StubRequest> seen_;
};

}  // namespace test_support
