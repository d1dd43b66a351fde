#pragma once
// The WebSocket server: one handler thread per client performs the handshake
// and then runs the frame loop, handing every text message to the host.

#include <memory>
#include <string>

#include "server/rack_api.hpp"
#include "server/tcp_listener.hpp"

namespace vk {

class WSServer {
 public:
  /// Binds host:port at once (0 = ephemeral); a bind failure escapes as
  /// boost::system::system_error.
  WSServer(const std::string& host, int port, WsHost& host_api);

  int port() const { return listener_.port(); }
  /// The accept loop; blocks until `stop`.
  void serve_forever();
  /// Ends the accept loop, closes the listening socket and every connection,
  /// and joins the connection threads. Idempotent.
  void stop() { listener_.stop(); }

  /// Handshake and frame loop for one accepted connection (public for tests).
  static void handle(const TcpListener::SocketPtr& sock, WsHost& host);

 private:
  TcpListener listener_;
  WsHost& host_;
};

}  // namespace vk
