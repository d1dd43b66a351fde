// The self-test's network clients against a server that accepts a connection
// and then never says a word: each must give up at its deadline.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>  // Boost 1.74 asio needs std::exchange declared first

#include "app/selftest_ws.hpp"
#include "base/error.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts every connection on an ephemeral loopback port and keeps it open,
// reading nothing and writing nothing.
class SilentServer {
 public:
  SilentServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentServer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      held_.push_back(std::make_unique<tcp::socket>(std::move(s)));
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<tcp::socket>> held_;
  std::thread thread_;
};

// Runs `f` on its own thread; the failure it ended with, or "hung" when it
// has not ended long after its own deadline (the thread is then left behind).
std::string outcome_of(std::function<void()> f) {
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = done->get_future();
  std::thread([f = std::move(f), done] {
    try {
      f();
      done->set_value("no failure");
    } catch (const vk::Error& e) {
      done->set_value(e.kind() + ": " + e.what());
    }
  }).detach();
  if (result.wait_for(30s) != std::future_status::ready) return "hung";
  return result.get();
}

}  // namespace

TEST(SelftestClients, GiveUpOnAServerThatAcceptsAndStaysSilent) {
  SilentServer server;
  const int port = server.port();
  EXPECT_EQ(outcome_of([port] { vk::SelftestWS ws(port, 300ms); }), "RuntimeError: timed out");
  EXPECT_EQ(outcome_of([port] { vk::selftest_http_get(port, "/", 300ms); }),
            "RuntimeError: GET /: timed out");
}
