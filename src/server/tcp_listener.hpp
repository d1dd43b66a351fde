#pragma once
// A listening TCP socket with a blocking accept loop that serves every
// connection on its own thread. Shared by the WebSocket and HTTP servers.
//
// Threads: `serve` runs on the caller's thread (the server's accept-loop
// thread) and checks for a stop request every 0.1 s; each handler runs on a
// thread of its own. `stop` may be called from any other thread.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vk {

class TcpListener {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using SocketPtr = std::shared_ptr<Socket>;
  /// Serves one connection. The handler may keep the socket beyond its return
  /// (a registered client does); it is shut down when the handler returns.
  using Handler = std::function<void(const SocketPtr&)>;

  /// Binds and listens on host:port at once (port 0 picks a free one). A bind
  /// failure escapes as boost::system::system_error. `max_connections` caps
  /// the connections served at once; more are closed on arrival.
  TcpListener(const std::string& host, int port, std::size_t max_connections = 128);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  /// The port actually bound.
  int port() const { return port_; }

  /// Runs the accept loop until `stop`; each accepted socket is handed to
  /// `handler` on a new thread, and closed when the handler returns. Blocks.
  void serve(const Handler& handler);

  /// Asks the accept loop to end, waits until it has, closes the listening
  /// socket, shuts every open connection down and joins their threads.
  /// Idempotent.
  void stop();

 private:
  struct Conn {
    explicit Conn(boost::asio::io_context& io) : sock(std::make_shared<Socket>(io)) {}
    SocketPtr sock;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void reap_finished();

  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::size_t max_connections_;
  std::atomic<bool> stop_requested_{false};
  std::mutex state_lock_;
  std::condition_variable state_cv_;
  bool serving_ = false;
  bool stopped_ = false;
  std::mutex conns_lock_;
  std::list<std::shared_ptr<Conn>> conns_;
};

}  // namespace vk
