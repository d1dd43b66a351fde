#pragma once
// The HTTP server: HTTP/1.1 with keep-alive, GET and HEAD only, one thread
// per connection, each request within its deadline. Parsing and serialising are Boost.Beast's; the routes are
// in http_routes.

#include <filesystem>
#include <string>

#include "server/http_routes.hpp"
#include "server/limits.hpp"
#include "server/rack_api.hpp"
#include "server/tcp_listener.hpp"

namespace vk {

/// The value of the Server header.
inline constexpr const char* SERVER_NAME = "VelmoraKaraoke/1.0";

class RackHTTPServer {
 public:
  /// Binds host:port at once (0 = ephemeral); a bind failure escapes as
  /// boost::system::system_error. `ws_port` is the WebSocket port actually
  /// bound, written into the page.
  RackHTTPServer(const std::string& host, int port, HttpHost& api, int ws_port, bool verbose,
                 std::filesystem::path ui_dir, const ServerLimits& limits = {});

  int port() const { return listener_.port(); }
  /// The accept loop; blocks until `stop`.
  void serve_forever();
  /// Ends the accept loop and every connection. Idempotent.
  void stop() { listener_.stop(); }
  TcpListener& listener() { return listener_; }

 private:
  void handle(TcpListener::Socket& sock, TcpListener::Slot& slot);

  ServerLimits limits_;
  TcpListener listener_;
  HttpContext ctx_;
  bool verbose_;
};

}  // namespace vk
