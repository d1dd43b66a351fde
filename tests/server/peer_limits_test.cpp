// What a slow or greedy peer may cost the server: the handshake, request and
// message deadlines, the two connection caps and the shared reassembly
// memory. The deadlines are shortened so the cases run in about a second.

#include <sys/socket.h>

#include <thread>

#include "fixture.hpp"

namespace vk::test {
namespace {

using namespace std::chrono_literals;

constexpr auto SHORT = 600ms;

/// Sends `bytes` one at a time with `gap` between them until the peer closes
/// the connection; returns how many were sent by then.
std::size_t trickle(TcpClient& c, const std::string& bytes, std::chrono::milliseconds gap) {
  const int fd = c.socket().native_handle();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char probe;
    if (::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK) == 0) return i;  // closed by the server
    if (::send(fd, bytes.data() + i, 1, MSG_NOSIGNAL) != 1) return i;
    std::this_thread::sleep_for(gap);
  }
  return bytes.size();
}

const std::string HANDSHAKE =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

class Deadlines : public ServerFixture {
 protected:
  ServerLimits limits() const override {
    ServerLimits l;
    l.handshake_timeout = SHORT;
    l.message_timeout = SHORT;
    l.request_timeout = SHORT;
    return l;
  }
};

// Each byte arrives well within any per-read time-out; only a deadline for
// the whole handshake (or request) ends the connection. 20 ms a byte makes
// both last several times the deadline.
TEST_F(Deadlines, ATrickledHandshakeOrRequestIsCutAtItsDeadline) {
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(80, 'p') +
                              "\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    int port;
    const std::string& bytes;
  };
  const Case cases[] = {{"handshake", ws_port(), HANDSHAKE}, {"request", http_port(), request}};
  for (const auto& c : cases) {
    TcpClient t(c.port);
    const std::size_t sent = trickle(t, c.bytes, 20ms);
    EXPECT_LT(sent, c.bytes.size()) << c.what;
    // Closed without being served (the handshake's end of input is its 400).
    const std::string answer = t.read_all(1000);
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 400", 0) == 0) << c.what << ": " << answer;
  }
}

TEST_F(Deadlines, AnUnfinishedMessageIsCutButAnIdleClientStays) {
  auto idle = client();
  auto slow = client();
  slow->send_frame(1, "{\"op\": ", false);
  // Pings between the fragments are answered but do not extend the deadline.
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {
    slow->send_frame(9, "p");
    closed = slow->tcp().closed_by_peer(100);
  }
  EXPECT_TRUE(closed);
  std::this_thread::sleep_for(SHORT);
  // The idle client has been silent for twice the deadline and is still
  // served.
  EXPECT_EQ(ask(*idle, {{"op", "ping"}})["type"], "pong");
  // A single frame trickled byte by byte meets the same deadline.
  auto trickler = client();
  std::string frame = "\x81\x85" + std::string("\0\0\0\0", 4) + "hello";
  EXPECT_LT(trickle(trickler->tcp(), frame, 150ms), frame.size());
}

TEST_F(Deadlines, AnHttpConnectionMayIdleBetweenRequests) {
  TcpClient t(http_port());
  t.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(t.read_some().find("200 OK"), std::string::npos);
  std::this_thread::sleep_for(2 * SHORT);  // longer than a request may take, shorter than the idle limit
  t.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(t.read_some().find("200 OK"), std::string::npos);
}

class Caps : public ServerFixture {
 protected:
  ServerLimits limits() const override {
    ServerLimits l;
    l.max_connections = 2;
    l.max_waiting = 3;
    return l;
  }
};

TEST_F(Caps, ANewArrivalPushesTheLongestWaitingPeerOut) {
  std::vector<std::unique_ptr<TcpClient>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<TcpClient>(ws_port()));
  std::this_thread::sleep_for(100ms);  // accepted in this order
  auto c = client();                   // the fourth waiting connection: the first silent one goes
  EXPECT_TRUE(silent[0]->closed_by_peer(2000));
  EXPECT_FALSE(silent[2]->closed_by_peer(200));
  EXPECT_EQ(ask(*c, {{"op", "ping"}})["type"], "pong");
  // The same on the HTTP port.
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<TcpClient>(http_port()));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(http_request(http_port(), "GET", "/healthz").status, 200);
  EXPECT_TRUE(idle[0]->closed_by_peer(2000));
}

TEST_F(Caps, EstablishedClientsAreCapped) {
  auto a = client();
  auto b = client();
  WsClient third(ws_port());
  EXPECT_FALSE(third.upgraded());
  EXPECT_TRUE(third.tcp().closed_by_peer());
  a.reset();  // a place comes free once a client leaves
  bool upgraded = false;
  for (int i = 0; i < 250 && !upgraded; ++i) {
    upgraded = WsClient(ws_port()).upgraded();
    if (!upgraded) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(upgraded);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// 300 connections at once and 2,000 connect/close cycles leave no connection
// counted and no thread behind, and a real client is served throughout.
TEST_F(Caps, ConnectionStormsLeaveNothingBehind) {
  auto& listener = server_->ws_server().listener();
  auto settled = [&] {
    for (int i = 0; i < 1000 && listener.waiting_count() + listener.established_count() != 0; ++i)
      std::this_thread::sleep_for(10ms);
    return listener.waiting_count() + listener.established_count();
  };
  // The real client queues behind the storm's connections in the accept
  // backlog; on a busy machine working through them takes a while.
  auto behind_the_storm = [&] {
    WsClient c(ws_port(), "http://localhost", 30000);
    EXPECT_TRUE(c.upgraded());
    c.send_json({{"op", "ping"}});
    EXPECT_EQ(c.read_until("pong", 10000).value("type", ""), "pong");
  };
  const std::size_t threads_before = thread_count();
  {
    std::vector<std::unique_ptr<TcpClient>> crowd;
    for (int i = 0; i < 300; ++i) crowd.push_back(std::make_unique<TcpClient>(ws_port()));
    behind_the_storm();
    EXPECT_LE(listener.waiting_count(), limits().max_waiting);
  }
  for (int i = 0; i < 2000; ++i) TcpClient{ws_port()};
  // Finished handlers are joined by the accept loop, at least every 100 ms.
  behind_the_storm();
  EXPECT_EQ(settled(), 0u);
  EXPECT_LE(thread_count(), threads_before + 2);
}

class Reassembly : public ServerFixture {
 protected:
  static constexpr std::size_t SHARED = 1u << 20, FREE = 64u << 10, PART = 300u << 10;
  ServerLimits limits() const override {
    ServerLimits l;
    l.reassembly_budget = SHARED;
    l.reassembly_free_bytes = FREE;
    return l;
  }
  std::size_t in_use() { return server_->ws_server().reassembly_in_use(); }
};

TEST_F(Reassembly, HalfSentMessagesShareOneBudget) {
  // Each holder keeps a 300 KiB first fragment: 236 KiB of it beyond its own
  // allowance. Four fit into 1 MiB, the fifth does not.
  std::vector<std::unique_ptr<WsClient>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(client());
    holders.back()->send_frame(1, std::string(PART, 'x'), false);
    holders.back()->send_frame(9, "read?");  // answered once the fragment is in
    EXPECT_EQ(next(*holders.back())["__opcode"], 10) << i;
  }
  EXPECT_EQ(in_use(), 4 * (PART - FREE));
  auto greedy = client();
  try {
    greedy->send_frame(1, std::string(PART, 'y'), false);
  } catch (const boost::system::system_error&) {
    // dropped while still sending
  }
  EXPECT_TRUE(greedy->tcp().closed_by_peer());
  EXPECT_EQ(in_use(), 4 * (PART - FREE));
  // Messages within a connection's own allowance never touch the budget.
  auto small = client();
  small->send_frame(1, "{\"op\": \"ping\", ", false);
  small->send_frame(9, "between");
  EXPECT_EQ(next(*small)["__opcode"], 10);
  EXPECT_EQ(in_use(), 4 * (PART - FREE));
  small->send_frame(0, "\"id\": 4}");
  EXPECT_EQ(dump_json(next(*small)), R"({"type": "pong", "id": 4})");
  // A finished message gives its memory back, and so does a closed holder.
  holders[0]->send_frame(0, "");
  EXPECT_EQ(next(*holders[0])["type"], "error");  // 300 KiB of x is no JSON
  holders.pop_back();
  for (int i = 0; i < 500 && in_use() != 2 * (PART - FREE); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(in_use(), 2 * (PART - FREE));
  holders.clear();
  for (int i = 0; i < 500 && in_use() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(in_use(), 0u);
}

}  // namespace
}  // namespace vk::test
