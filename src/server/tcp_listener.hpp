#pragma once
// A listening TCP socket with a blocking accept loop that serves every
// connection on its own thread. Shared by the WebSocket and HTTP servers.
//
// Connections are counted in two groups. A connection starts out waiting (for
// its handshake, or for its next request); its handler counts it as
// established once it has something worth serving. Established connections
// are capped: past the cap the handler closes its connection. Waiting ones
// are capped too, but a new arrival never waits behind them: the one that has
// waited longest is shut down to make room, so peers that open connections
// and trickle bytes cannot keep a real client out.
//
// Threads: `serve` runs on the caller's thread (the server's accept-loop
// thread) and checks for a stop request every 0.1 s; each handler runs on a
// thread of its own. `stop` may be called from any other thread.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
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
  class Slot;
  /// Serves one connection. The handler may keep the socket beyond its return
  /// (a registered client does); it is shut down when the handler returns.
  using Handler = std::function<void(const SocketPtr&, Slot&)>;

  /// Binds and listens on host:port at once (port 0 picks a free one). A bind
  /// failure escapes as boost::system::system_error. `max_connections` caps
  /// the established connections, `max_waiting` the waiting ones.
  TcpListener(const std::string& host, int port, std::size_t max_connections = 128,
              std::size_t max_waiting = 128);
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

  /// Connections open right now that are waiting / established.
  std::size_t waiting_count();
  std::size_t established_count();

  /// One connection's place in the counts, handed to its handler.
  class Slot {
   public:
    /// Counts the connection as established. False when it was shut down to
    /// make room, or when the established cap is reached: the handler then
    /// ends the connection.
    bool establish();
    /// Counts it as waiting again (a kept-alive HTTP connection between
    /// requests), so a later arrival may push it out.
    void wait_again();

   private:
    friend class TcpListener;
    enum class State { Waiting, Established, Evicted };
    Slot(TcpListener& owner, boost::asio::io_context& io)
        : owner(owner), sock(std::make_shared<Socket>(io)) {}
    TcpListener& owner;
    SocketPtr sock;
    std::thread thread;
    std::atomic<bool> done{false};
    State state = State::Waiting;  // under the owner's conns_lock_
    std::chrono::steady_clock::time_point waiting_since = std::chrono::steady_clock::now();
  };

 private:
  using Conn = Slot;

  void reap_finished();
  // Shuts the longest-waiting connection down; called with conns_lock_ held.
  void evict_oldest_waiting();
  std::size_t count(Slot::State state);

  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::size_t max_connections_;
  std::size_t max_waiting_;
  std::atomic<bool> stop_requested_{false};
  std::mutex state_lock_;
  std::condition_variable state_cv_;
  bool serving_ = false;
  bool stopped_ = false;
  std::mutex conns_lock_;
  std::list<std::shared_ptr<Conn>> conns_;
};

}  // namespace vk
