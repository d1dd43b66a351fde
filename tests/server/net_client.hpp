#pragma once
// Loopback clients for the server tests: a raw TCP connection, a minimal
// HTTP/1.1 exchange and a WebSocket client that masks its frames as a browser
// does and reads the server's frames back.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace vk::test {

class TcpClient {
 public:
  explicit TcpClient(int port);
  void write(const std::string& bytes);
  /// Up to n bytes; empty at end of stream or after the time-out.
  std::string read_some(std::size_t n = 65536, int timeout_ms = 3000);
  /// Exactly n bytes or fewer at end of stream / time-out.
  std::string read_exact(std::size_t n, int timeout_ms = 3000);
  /// Everything until the peer closes (or the time-out).
  std::string read_all(int timeout_ms = 3000);
  /// Whether the peer closed the connection within the time-out.
  bool closed_by_peer(int timeout_ms = 3000);
  void shutdown_write();
  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  bool wait_readable(int timeout_ms);
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
};

struct HttpResult {
  int status = 0;
  std::string head;  ///< status line and headers
  std::string body;
  /// The value of a header (case-insensitive name), or "".
  std::string header(const std::string& name) const;
};

/// Sends one request (Connection: close) and reads the whole answer.
HttpResult http_request(int port, const std::string& method, const std::string& target,
                        const std::string& extra_headers = "");

class WsClient {
 public:
  /// Connects and performs the handshake; `origin` empty sends none. The
  /// answer is awaited for up to `timeout_ms`.
  explicit WsClient(int port, const std::string& origin = "http://localhost", int timeout_ms = 3000);
  /// The handshake's answer (status line and headers).
  const std::string& handshake_response() const { return response_; }
  bool upgraded() const { return upgraded_; }

  /// Sends one masked frame.
  void send_frame(int opcode, const std::string& payload, bool fin = true);
  void send_text(const std::string& text) { send_frame(1, text); }
  void send_json(const Json& j) { send_text(dump_json(j)); }
  /// The next server frame (opcode, payload); no value on close or time-out.
  std::optional<std::pair<int, std::string>> read_frame(int timeout_ms = 3000);
  /// The next text frame parsed as JSON; control frames are returned as
  /// {"__opcode": n}. Null on end of stream or time-out.
  Json read_json(int timeout_ms = 3000);
  /// Reads text frames until one has "type" == `type` (skipping meters unless
  /// asked for); null when none arrives in time.
  Json read_until(const std::string& type, int timeout_ms = 3000);
  TcpClient& tcp() { return tcp_; }

 private:
  TcpClient tcp_;
  std::string response_;
  std::string pending_;  // bytes read past the handshake
  bool upgraded_ = false;
};

}  // namespace vk::test
