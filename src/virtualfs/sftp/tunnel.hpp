#pragma once
// Local port forwarding through an SSH jump host. One thread per tunnel owns the jump session (non-blocking)
// and multiplexes the loopback listeners, the forwarded connections and the SSH socket with poll(2). Each
// listener is opened for one caller and closed once that caller's connection is accepted.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "functions/sftp/fs_sftp.hpp"

namespace virtualfs::sftp_rpc {

struct TunnelCore;

// The live tunnel as the provider's slot records it. Leaving the slot (being dropped) retires the tunnel:
// its thread then closes the listener and the jump session once its last forwarded connection has ended.
class TunnelSession {
 public:
  TunnelSession(std::shared_ptr<TunnelCore> core, std::uint16_t local_port);
  ~TunnelSession();
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  // The port of the tunnel's first listener.
  std::uint16_t local_port() const { return local_port_; }
  // The port of a listener opened for one caller about to connect: it takes that one connection (even if
  // the tunnel retires first) and closes. Nothing when the tunnel has ended or its jump session failed:
  // build a new tunnel then.
  // Such a port for another program (the terminal's ssh), whose socket is not known here.
  std::optional<std::uint16_t> hand_out_port() const;
  // A target through a listener of its own that takes only the client socket the session opens: the
  // session names that socket's local port (`Target::bound`) before it connects.
  std::optional<zandrel_functions::fs_sftp::Target> hand_out_target(
      const zandrel_functions::fs_sftp::HostKeyName& key) const;
  // The target of `port`, a listener of this tunnel that takes only the named peer.
  zandrel_functions::fs_sftp::Target target_for(std::uint16_t port,
                                                const zandrel_functions::fs_sftp::HostKeyName& key) const;
  const TunnelCore* core() const { return core_.get(); }

 private:
  std::shared_ptr<TunnelCore> core_;
  std::uint16_t local_port_;
};

struct TunnelSlot {
  std::mutex mutex;
  std::unique_ptr<TunnelSession> tunnel;
};
using TunnelSlotRef = std::shared_ptr<TunnelSlot>;

// Takes the live tunnel out of the slot: it takes no new caller, and its thread and jump session end
// with its last connection.
void retire_tunnel(const TunnelSlotRef& slot);

struct JumpSettings {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> auth_type;
  std::optional<std::string> pass;
  std::optional<std::string> key_path;
  std::optional<std::string> passphrase;
};

// Builds a tunnel to `target_host`:`target_port` through the jump host, stores it in `slot` and returns
// the target of its first listener (its loopback port, checked under `key`, taking only the session's own
// socket); or the set-up's failure text.
// Connecting and the handshake with the jump host take at most `limits.connect_ms`, and so does the wait
// for a caller to take a listener up.
common::TextResult<zandrel_functions::fs_sftp::Target> open_tunnel(
    const TunnelSlotRef& slot, const JumpSettings& jump, const std::string& target_host, std::uint16_t target_port,
    const zandrel_functions::fs_sftp::HostKeyName& key, const zandrel_functions::fs_sftp::TimeLimits& limits = {});

// Tunnel threads still running (tests check that retired tunnels end).
int live_tunnel_threads();

}  // namespace virtualfs::sftp_rpc
