#pragma once
// The WebSocket server: one handler thread per client performs the handshake
// and then runs the frame loop, handing every text message to the host.

#include <memory>
#include <string>

#include "server/limits.hpp"
#include "server/rack_api.hpp"
#include "server/tcp_listener.hpp"

namespace vk {

class WSServer {
 public:
  /// Binds host:port at once (0 = ephemeral); a bind failure escapes as
  /// boost::system::system_error.
  WSServer(const std::string& host, int port, WsHost& host_api, const ServerLimits& limits = {});

  int port() const { return listener_.port(); }
  /// The accept loop; blocks until `stop`.
  void serve_forever();
  /// Ends the accept loop, closes the listening socket and every connection,
  /// and joins the connection threads. Idempotent.
  void stop() { listener_.stop(); }

  /// The reassembly memory in use right now (for tests).
  std::size_t reassembly_in_use() const { return budget_.in_use(); }
  TcpListener& listener() { return listener_; }

 private:
  /// Handshake and frame loop for one accepted connection.
  void handle(const TcpListener::SocketPtr& sock, TcpListener::Slot& slot);

  ServerLimits limits_;
  ReassemblyBudget budget_;
  TcpListener listener_;
  WsHost& host_;
};

}  // namespace vk
