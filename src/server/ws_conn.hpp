#pragma once
// One connected WebSocket client. Frames may be sent from many threads (the
// client's own handler, other handlers' broadcasts, the meter pump). Each frame
// is queued whole under the connection's lock and written by the connection's
// own writer thread, so frames never interleave on the wire, they leave in the
// order they were queued, and a client that stops reading delays nobody but
// itself (its queue has a byte limit, and a write that cannot make progress
// for a few seconds ends the connection).

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.hpp"
#include "server/limits.hpp"

namespace vk {

class WSConn {
 public:
  using Bytes = std::shared_ptr<const std::string>;
  /// Most bytes queued for one client; a client this far behind is dropped.
  static constexpr std::size_t MAX_QUEUED_BYTES = 16u << 20;

  /// Shares the connected socket with its handler, so a writer that still
  /// holds the connection after the handler ended never touches a freed socket.
  explicit WSConn(std::shared_ptr<boost::asio::ip::tcp::socket> sock);
  /// Stops the writer (pending frames are dropped).
  ~WSConn();
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  /// Serialises `obj` (text is sent as it is) as one text frame. False when
  /// the connection is dead; never throws.
  bool send(const Json& obj);
  /// Sends text as one text frame.
  bool send_text(std::string_view text);
  /// Queues an already encoded frame.
  bool send_raw(std::string_view frame);
  /// Queues an encoded frame shared with other connections (broadcasts).
  bool send_shared(const Bytes& frame);
  /// Queues a frame without waking the writer; `wake` must follow. Lets a
  /// broadcast queue its frame on every connection in order quickly and wake
  /// the writers afterwards, outside its ordering lock.
  bool enqueue(const Bytes& frame, bool& needs_wake);
  /// Wakes the writer thread.
  void wake() { cv_.notify_all(); }

  /// Starts the writer thread (the handler does, after the handshake).
  void start_writer();
  /// Waits up to `timeout_ms` for the queue to be written out, then stops the
  /// writer thread. Called by the handler before it returns.
  void finish(int timeout_ms = 2000);

  /// Marks the connection dead and shuts the socket down both ways; a blocked
  /// read on the handler thread then sees end of stream.
  void close();

  bool alive() const { return alive_.load(); }
  void mark_dead() { alive_.store(false); }

 private:
  void writer_loop();

  std::shared_ptr<boost::asio::ip::tcp::socket> sock_;
  std::atomic<bool> alive_{true};
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Bytes> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool writer_idle_ = false;
  bool finishing_ = false;
  bool stop_writer_ = false;
  std::thread writer_;
};

/// Writes all of `data` to a socket; false on any failure (including the
/// send time-out set by `configure_socket`). Never raises SIGPIPE.
bool write_all(boost::asio::ip::tcp::socket& sock, std::string_view data);

/// Applies the per-connection socket options: no Nagle delay, and a send
/// time-out so a peer that stops reading cannot hold a writer forever.
void configure_socket(boost::asio::ip::tcp::socket& sock);

/// Reads up to n bytes; 0 at end of stream, on a failure, or once the
/// connection's deadline (when one is given and set) has passed. Blocks until
/// then; shutting the socket down ends the wait.
std::size_t read_some(boost::asio::ip::tcp::socket& sock, std::uint8_t* buf, std::size_t n,
                      const Deadline* deadline = nullptr);

}  // namespace vk
