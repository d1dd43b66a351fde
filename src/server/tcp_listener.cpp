#include "server/tcp_listener.hpp"

#include <boost/asio/ip/address.hpp>
#include <system_error>

#include "server/platform.hpp"

namespace vk {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Sockets may outlive their listener (a connection object still held by a
// writer), so they all live on one context that is never destroyed.
asio::io_context& socket_context() {
  static auto* io = new asio::io_context();
  return *io;
}
}  // namespace

TcpListener::TcpListener(const std::string& host, int port, std::size_t max_connections,
                         std::size_t max_waiting)
    : acceptor_(socket_context()), max_connections_(max_connections), max_waiting_(max_waiting) {
  tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
  acceptor_.open(ep.protocol());
#ifndef _WIN32
  // Off on Windows, where it would let a second copy bind a port the first holds.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
#endif
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

TcpListener::~TcpListener() { stop(); }

void TcpListener::reap_finished() {
  std::list<std::shared_ptr<Conn>> finished;
  {
    std::lock_guard<std::mutex> g(conns_lock_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished)
    if (c->thread.joinable()) c->thread.join();
}

std::size_t TcpListener::count(Slot::State state) {
  std::size_t n = 0;
  for (const auto& c : conns_)
    if (c->state == state && !c->done.load()) ++n;
  return n;
}

void TcpListener::evict_oldest_waiting() {
  std::shared_ptr<Conn> oldest;
  for (const auto& c : conns_)
    if (c->state == Slot::State::Waiting && !c->done.load() &&
        (!oldest || c->waiting_since < oldest->waiting_since))
      oldest = c;
  if (!oldest) return;
  oldest->state = Slot::State::Evicted;
  boost::system::error_code ec;
  oldest->sock->shutdown(Socket::shutdown_both, ec);
}

std::size_t TcpListener::waiting_count() {
  std::lock_guard<std::mutex> g(conns_lock_);
  return count(Slot::State::Waiting);
}

std::size_t TcpListener::established_count() {
  std::lock_guard<std::mutex> g(conns_lock_);
  return count(Slot::State::Established);
}

bool TcpListener::Slot::establish() {
  std::lock_guard<std::mutex> g(owner.conns_lock_);
  if (state == State::Established) return true;
  if (state == State::Evicted || owner.count(State::Established) >= owner.max_connections_) return false;
  state = State::Established;
  return true;
}

void TcpListener::Slot::wait_again() {
  std::lock_guard<std::mutex> g(owner.conns_lock_);
  if (state != State::Established) return;
  state = State::Waiting;
  waiting_since = std::chrono::steady_clock::now();
}

void TcpListener::serve(const Handler& handler_in) {
  auto handler = std::make_shared<Handler>(handler_in);
  {
    std::lock_guard<std::mutex> g(state_lock_);
    if (stopped_) return;
    serving_ = true;
  }
  const auto fd = static_cast<platform::SocketHandle>(acceptor_.native_handle());
  while (!stop_requested_.load()) {
    // Finished connections are closed here, at least every 100 ms: a socket
    // that is only shut down stays open, and a peer still sending to it (its
    // receive buffer full) would wait for ever.
    reap_finished();
    if (!platform::wait_readable(fd, 100) || stop_requested_.load()) continue;
    std::shared_ptr<Conn> conn(new Conn(*this, socket_context()));
    boost::system::error_code ec;
    acceptor_.accept(*conn->sock, ec);
    if (ec) continue;
    std::lock_guard<std::mutex> g(conns_lock_);
    if (max_waiting_ == 0) {
      conn->sock->close(ec);
      continue;
    }
    while (count(Slot::State::Waiting) >= max_waiting_) evict_oldest_waiting();
    try {
      conn->thread = std::thread([conn, handler] {
        try {
          (*handler)(conn->sock, *conn);
        } catch (...) {
          // A handler failure ends only its own connection.
        }
        boost::system::error_code ignored;
        conn->sock->shutdown(Socket::shutdown_both, ignored);
        conn->done.store(true);
      });
    } catch (const std::system_error&) {
      // No thread to be had (the system's limit): this connection is closed,
      // the server goes on.
      conn->sock->close(ec);
      continue;
    }
    conns_.push_back(conn);
  }
  std::lock_guard<std::mutex> g(state_lock_);
  serving_ = false;
  state_cv_.notify_all();
}

void TcpListener::stop() {
  {
    std::unique_lock<std::mutex> g(state_lock_);
    if (stopped_) return;
    stop_requested_.store(true);
    state_cv_.wait(g, [this] { return !serving_; });
    stopped_ = true;
  }
  boost::system::error_code ec;
  acceptor_.close(ec);
  std::list<std::shared_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> g(conns_lock_);
    all.swap(conns_);
  }
  for (auto& c : all) c->sock->shutdown(Socket::shutdown_both, ec);
  for (auto& c : all)
    if (c->thread.joinable()) c->thread.join();
}

}  // namespace vk
