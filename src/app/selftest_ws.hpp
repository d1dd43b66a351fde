#pragma once
// The self-test's minimal WebSocket client: one masked text frame per
// message, no Origin header, blocking reads with a time-out.

#include <utility>  // Boost 1.74 asio needs std::exchange declared first

#include <boost/asio.hpp>
#include <chrono>
#include <string>

#include "base/json.hpp"

namespace vk {

class SelftestWS {
 public:
  /// Connects to 127.0.0.1:port and completes the handshake (8 s time-outs).
  explicit SelftestWS(int port);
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
