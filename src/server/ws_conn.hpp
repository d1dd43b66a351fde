#pragma once
// One connected WebSocket client. Frames may be written from many threads (the
// client's own handler, other handlers' broadcasts, the meter pump); the
// connection's write lock makes every frame's write whole, so frames never
// interleave on the wire.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vk {

class WSConn {
 public:
  /// Shares the connected socket with its handler, so a writer that still
  /// holds the connection after the handler ended never touches a freed socket.
  explicit WSConn(std::shared_ptr<boost::asio::ip::tcp::socket> sock) : sock_(std::move(sock)) {}
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  /// Serialises `obj` (text is sent as it is) as one text frame. False when
  /// the connection is dead or the write failed; never throws.
  bool send(const Json& obj);
  /// Sends text as one text frame.
  bool send_text(std::string_view text);
  /// Writes an already encoded frame whole, under the write lock.
  bool send_raw(std::string_view frame);
  /// Marks the connection dead and shuts the socket down both ways; a blocked
  /// read on the handler thread then sees end of stream.
  void close();

  bool alive() const { return alive_.load(); }
  void mark_dead() { alive_.store(false); }

 private:
  std::shared_ptr<boost::asio::ip::tcp::socket> sock_;
  std::mutex lock_;
  std::atomic<bool> alive_{true};
};

/// Writes all of `data` to a socket; false on any failure (including the
/// send time-out set by `configure_socket`). Never raises SIGPIPE.
bool write_all(boost::asio::ip::tcp::socket& sock, std::string_view data);

/// Applies the per-connection socket options: no Nagle delay, and a send
/// time-out so a peer that stops reading cannot hold a writer forever.
void configure_socket(boost::asio::ip::tcp::socket& sock);

/// Reads up to n bytes; 0 at end of stream or on a failure.
std::size_t read_some(boost::asio::ip::tcp::socket& sock, std::uint8_t* buf, std::size_t n);

}  // namespace vk
