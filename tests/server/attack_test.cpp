// The server under attack by slow and greedy local peers, with a real client
// measured throughout. Runs alone with `ctest -L attack`.
//
// - Slow peers: 200 connections on each port that send their handshake or
//   request one byte every half second (each byte well within any per-read
//   time-out), reopened whenever the server closes them.
// - Greedy peers: 24 upgraded clients that each try to hold a 16 MiB message
//   open by sending 1 MiB fragments and never the last one.
//
// Throughout, a real client connects, upgrades and gets a pong, and GET
// /healthz is answered; each is timed. The deadlines are shortened to 3 s so
// the attack needs seconds, not minutes; VK_ATTACK_DEADLINE_S=10 runs it at
// the server's own deadlines.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace vk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::chrono::milliseconds DEADLINE = [] {
  const char* s = std::getenv("VK_ATTACK_DEADLINE_S");
  const double v = s ? std::atof(s) : 0.0;
  return std::chrono::milliseconds(v > 0.0 ? static_cast<long>(v * 1000.0) : 3000L);
}();
constexpr int PROBES = 8;
// A probe slower than this counts as not served. It is far above the time a
// client takes under attack (well under a second here), so a busy machine
// does not fail it; a server that shuts the client out fails it outright.
constexpr double PROBE_LIMIT_S = 5.0;
constexpr auto DRIP = 500ms;
constexpr int SLOW_PEERS = 200;
constexpr int GREEDY_PEERS = 24;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The resident memory of this process, MiB.
double resident_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

int open_raw(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Keeps `count` slow connections open on `port` until `stop`, dripping
// `script` a byte at a time. Records how long each lived until the server
// closed it.
struct SlowPeers {
  int port;
  std::string script;
  std::atomic<bool>& stop;
  std::vector<double> lifetimes;  // seconds, of connections the server closed
  std::size_t opened = 0;

  void run() {
    struct Peer {
      int fd;
      Clock::time_point opened, next_drip;
      std::size_t pos;
    };
    std::vector<Peer> peers;
    auto open_one = [&] {
      const int fd = open_raw(port);
      if (fd < 0) return;
      ++opened;
      peers.push_back({fd, Clock::now(), Clock::now(), 0});
    };
    for (int i = 0; i < SLOW_PEERS; ++i) open_one();
    while (!stop.load()) {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < peers.size();) {
        Peer& p = peers[i];
        char c;
        const ssize_t r = ::recv(p.fd, &c, 1, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          lifetimes.push_back(seconds(now - p.opened));
          ::close(p.fd);
          peers.erase(peers.begin() + static_cast<long>(i));
          continue;
        }
        if (now >= p.next_drip && p.pos < script.size()) {
          ::send(p.fd, script.data() + p.pos, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          ++p.pos;
          p.next_drip = now + DRIP;
        }
        ++i;
      }
      // Closed peers come back, up to 100 a second.
      for (int n = 0; n < 2 && peers.size() < static_cast<std::size_t>(SLOW_PEERS); ++n) open_one();
      std::this_thread::sleep_for(20ms);
    }
    for (auto& p : peers) ::close(p.fd);
  }
};

// One greedy client after another: each sends 1 MiB fragments of a message
// it never finishes until the server drops it.
void greedy_peer(int port, std::atomic<bool>& stop, std::atomic<int>& dropped) {
  const std::string part(1u << 20, 'g');
  while (!stop.load()) {
    try {
      WsClient c(port);
      if (!c.upgraded()) continue;
      for (int i = 0; i < 16 && !stop.load(); ++i) c.send_frame(i == 0 ? 1 : 0, part, false);
      while (!stop.load()) {
        if (c.tcp().closed_by_peer(200)) {
          dropped.fetch_add(1);
          break;
        }
      }
    } catch (const std::exception&) {
      dropped.fetch_add(1);  // dropped while still sending
    }
    // Back again soon: the point is to hold memory, not to burn the CPU.
    std::this_thread::sleep_for(100ms);
  }
}

class Attack : public ServerFixture {
 protected:
  ServerLimits limits() const override {
    ServerLimits l;
    l.handshake_timeout = l.message_timeout = l.request_timeout = DEADLINE;
    return l;
  }
};

TEST_F(Attack, ARealClientIsServedThroughout) {
  const std::string handshake =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int> greedy_dropped{0};
  SlowPeers ws_slow{ws_port(), handshake, stop, {}}, http_slow{http_port(), request, stop, {}};
  const double rss_before = resident_mib(), heap_before = heap_in_use_mib();
  std::vector<std::thread> threads;
  struct StopAtExit {  // also when a check below throws
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~StopAtExit() {
      stop.store(true);
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } stop_at_exit{stop, threads};
  threads.emplace_back([&] { ws_slow.run(); });
  threads.emplace_back([&] { http_slow.run(); });
  for (int i = 0; i < GREEDY_PEERS; ++i)
    threads.emplace_back([&] { greedy_peer(ws_port(), stop, greedy_dropped); });
  std::this_thread::sleep_for(1s);  // the attack is under way

  std::vector<double> ws_latency, http_latency;
  std::size_t budget_peak = 0;
  double rss_peak = rss_before, heap_peak = heap_before;
  const auto started = Clock::now();
  for (int probe = 0; probe < PROBES; ++probe) {
    auto t0 = Clock::now();
    {
      WsClient c(ws_port());
      EXPECT_TRUE(c.upgraded()) << "probe " << probe;
      c.send_json({{"op", "ping"}, {"id", 1}});
      EXPECT_EQ(c.read_until("pong", 5000), Json({{"type", "pong"}, {"id", 1}})) << "probe " << probe;
    }
    ws_latency.push_back(seconds(Clock::now() - t0));
    t0 = Clock::now();
    EXPECT_EQ(http_request(http_port(), "GET", "/healthz").status, 200);
    http_latency.push_back(seconds(Clock::now() - t0));
    for (int i = 0; i < 5; ++i) {
      budget_peak = std::max(budget_peak, server_->ws_server().reassembly_in_use());
      rss_peak = std::max(rss_peak, resident_mib());
      heap_peak = std::max(heap_peak, heap_in_use_mib());
      std::this_thread::sleep_for(100ms);
    }
  }
  // Long enough for every first slow peer to have met its deadline.
  std::this_thread::sleep_until(started + DEADLINE + 2s);
  stop.store(true);
  for (auto& t : threads) t.join();
  threads.clear();

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ws_max = *std::max_element(ws_latency.begin(), ws_latency.end());
  const double http_max = *std::max_element(http_latency.begin(), http_latency.end());
  auto longest = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  };
  std::printf(
      "real client: %zu WebSocket upgrade + ping, median %.3f s, slowest %.3f s; %zu GET /healthz, "
      "median %.3f s, slowest %.3f s\n"
      "slow peers: ws %zu opened, %zu closed by the server, longest lived %.2f s; "
      "http %zu opened, %zu closed, longest lived %.2f s\n"
      "greedy peers dropped: %d; reassembly budget peak %.1f MiB; heap in use %.0f -> peak %.0f MiB; "
      "resident %.0f -> peak %.0f MiB\n",
      ws_latency.size(), median(ws_latency), ws_max, http_latency.size(), median(http_latency), http_max,
      ws_slow.opened, ws_slow.lifetimes.size(), longest(ws_slow.lifetimes), http_slow.opened,
      http_slow.lifetimes.size(), longest(http_slow.lifetimes), greedy_dropped.load(),
      static_cast<double>(budget_peak) / (1 << 20), heap_before, heap_peak, rss_before, rss_peak);

  // Served throughout (a client shut out fails the probe's own checks).
  EXPECT_LT(ws_max, PROBE_LIMIT_S);
  EXPECT_LT(http_max, PROBE_LIMIT_S);
  // No slow connection outlived its deadline by much, however steadily it
  // dripped; every one of the first 200 on each port was closed.
  const double bound = seconds(DEADLINE) + 3.0;
  EXPECT_LT(longest(ws_slow.lifetimes), bound);
  EXPECT_LT(longest(http_slow.lifetimes), bound);
  EXPECT_GE(ws_slow.lifetimes.size(), static_cast<std::size_t>(SLOW_PEERS));
  EXPECT_GE(http_slow.lifetimes.size(), static_cast<std::size_t>(SLOW_PEERS));
  // The greedy peers were dropped instead of holding 24 x 16 MiB.
  EXPECT_GT(greedy_dropped.load(), 0);
  EXPECT_LE(budget_peak, ServerLimits{}.reassembly_budget);
  // What the server holds stays near the budget (the greedy peers' own
  // buffers, 2 x 1 MiB each, are counted too); 24 x 16 MiB would be 384 MiB.
  EXPECT_LT(heap_peak - heap_before, 256.0);
  EXPECT_LT(rss_peak - rss_before, 512.0);
}

}  // namespace
}  // namespace vk::test
