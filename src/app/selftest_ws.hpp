#pragma once
// The self-test's network clients: a minimal WebSocket client (one masked
// text frame per message, no Origin header) and a one-shot HTTP GET. Every
// connect and read has a deadline, so a server that accepts and then stays
// silent fails the check instead of hanging it.

// clang-format off
#include <utility>  // Boost 1.74 asio needs std::exchange declared first
// clang-format on
#include <boost/asio.hpp>
#include <chrono>
#include <string>

#include "base/json.hpp"

namespace vk {

/// The status and body of an HTTP reply.
struct PageReply {
  int status = 0;
  std::string body;
};

/// GET `target` from 127.0.0.1:port; RuntimeError "GET {target}: timed out"
/// when the whole exchange takes longer than `timeout`.
PageReply selftest_http_get(int port, const std::string& target,
                            std::chrono::milliseconds timeout = std::chrono::seconds(15));

class SelftestWS {
 public:
  /// Connects to 127.0.0.1:port and completes the handshake, connecting and
  /// each read within `timeout` (RuntimeError "timed out" otherwise).
  explicit SelftestWS(int port, std::chrono::milliseconds timeout = std::chrono::seconds(8));
  ~SelftestWS();
  void send(const Json& message);
  /// The next data frame as JSON; pings and pongs are skipped.
  Json receive(std::chrono::milliseconds timeout);
  /// The first frame whose "type" is `type` within 8 s.
  Json wait_for(const std::string& type, double timeout_s = 8.0);
  /// Sends a close frame (ignoring failures) and closes the socket.
  void close();

 private:
  void read_exact(void* data, size_t n, std::chrono::steady_clock::time_point deadline);
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  bool closed_ = false;
};

}  // namespace vk
