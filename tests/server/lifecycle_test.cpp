// Server lifecycle: serve and its port rules, the ready line, the meter pump
// and stop.

#include <cstdlib>
#include <regex>
#include <sstream>

#include "base/error.hpp"
#include "fixture.hpp"

namespace vk::test {
namespace {

// Starts real servers on loopback ports inside the test process and checks which ports they take,
// what they print, how they fail and how they shut down. Each test builds its settings with the
// fixture's helper, hands them to serve, and then talks to the returned server over HTTP,
// WebSocket or plain TCP. The printed output lands in a string stream, so a test can compare it
// exactly or show that a failed start printed nothing.
class Lifecycle : public ::testing::Test {
 protected:
  // Passing 0 as a port leaves the choice to the system, so tests do not collide on fixed numbers.
  // With block off, serve hands the running server back to the test.
  ServeOptions options(int http, int ws) {
    ServeOptions o;
    o.http_port = http;
    o.ws_port = ws;
    o.block = false;
    o.out = &out_;
    o.bridge = test_bridge_options(dir_.path());
    write_ui(dir_.path() / "ui");
    o.ui_dir = dir_.path() / "ui";
    return o;
  }
  // Binding to port 0 makes the system pick a free port. The acceptor closes on return, which
  // releases the number for serve to bind.
  static int free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
  TempDir dir_;
  // The options carry a pointer to this stream, so it must outlive the server; servers are locals
  // of the test bodies and go first.
  std::ostringstream out_;
};

TEST_F(Lifecycle, AnEphemeralHttpPortTakesTheWebSocketPortAlong) {
  auto server = serve(options(0, DEFAULT_WS_PORT));
  EXPECT_NE(server->http_port(), 0);
  // With HTTP at 0, even the default WebSocket port gives way to an ephemeral one.
  EXPECT_NE(server->ws_port(), DEFAULT_WS_PORT);
  EXPECT_NE(server->ws_port(), 0);
  EXPECT_EQ(out_.str(), ready_line(server->http_port(), server->ws_port()) + "\n");
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->http_port()) + "/");
  HttpResult r = http_request(server->http_port(), "GET", "/api/ports");
  EXPECT_EQ(Json::parse(r.body), (Json{{"http", server->http_port()}, {"ws", server->ws_port()}}));
  server->stop();
}

TEST_F(Lifecycle, AnExplicitWebSocketPortStaysAsChosen) {
  const int ws = free_port();
  auto server = serve(options(0, ws));
  EXPECT_EQ(server->ws_port(), ws);
  server->stop();
}

TEST_F(Lifecycle, TheReadyLineShowsTheOfflineSwitch) {
  const char* saved = std::getenv("KARAOKE_OFFLINE");
  // Copied because later setenv calls may invalidate the pointer getenv returned.
  const std::string keep = saved ? saved : "";
  const std::regex form(
      "VELMORA-KARAOKE SERVER http=127\\.0\\.0\\.1:\\d+ ws=127\\.0\\.0\\.1:\\d+ offline=[01]");
  setenv("KARAOKE_OFFLINE", "1", 1);
  EXPECT_EQ(ready_line(1, 2), "VELMORA-KARAOKE SERVER http=127.0.0.1:1 ws=127.0.0.1:2 offline=1");
  for (const char* v : {"0", "true", ""}) {
    setenv("KARAOKE_OFFLINE", v, 1);
    EXPECT_EQ(ready_line(1, 2), "VELMORA-KARAOKE SERVER http=127.0.0.1:1 ws=127.0.0.1:2 offline=0") << v;
  }
  unsetenv("KARAOKE_OFFLINE");
  EXPECT_TRUE(std::regex_match(ready_line(8737, 8738), form));
  // The last nine characters are exactly the length of "offline=0".
  EXPECT_EQ(ready_line(8737, 8738).substr(ready_line(8737, 8738).size() - 9), "offline=0");
  // If the variable was unset at the start, the unsetenv above has already restored that.
  if (saved) setenv("KARAOKE_OFFLINE", keep.c_str(), 1);
}

TEST_F(Lifecycle, APortInUseIsTheStartupExit) {
  boost::asio::io_context io;
  // This acceptor keeps the port bound and listening until the test ends, so serve must fail on
  // it.
  boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = held.local_endpoint().port();
  try {
    serve(options(port, 0));
    FAIL() << "serve bound a port that is held";
  } catch (const ServeExit& e) {
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(std::string(e.what()), port_in_use_text(port, "Address already in use"));
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(Lifecycle, AnUnknownBootPresetEscapesBeforeBinding) {
  auto o = options(0, 0);
  o.preset = "nosuch";
  EXPECT_THROW(serve(std::move(o)), FileNotFoundError);
  EXPECT_EQ(out_.str(), "");
  auto p = options(0, 0);
  p.preset = "tolvo-rock";
  auto server = serve(std::move(p));
  EXPECT_EQ(server->bridge().preset_name(), "tolvo-rock");
  server->stop();
}

TEST_F(Lifecycle, ThePumpRunsOnlyWithClientsAtFifteenHertz) {
  auto server = serve(options(0, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // At fifteen frames a second, 400 ms would have sent about six.
  EXPECT_EQ(server->meter_frames_sent(), 0u);
  WsClient c(server->ws_port());
  ASSERT_TRUE(c.upgraded());
  c.read_json();  // state
  c.read_json();  // greeting meters
  // 45 frames are three seconds of the pump's schedule. A busy machine may
  // make them late (the pump skips ahead rather than burst, one frame early
  // after each late one), never early all through: a pump half again too
  // fast is done in under two seconds; one that stops never gets there.
  const auto start = std::chrono::steady_clock::now();
  int frames = 0;
  while (frames < 45 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    Json j = c.read_json(10000);
    ASSERT_FALSE(j.is_null());
    // Other message types are read and skipped without counting.
    if (j["type"] == "meters") ++frames;
  }
  const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(frames, 45);
  EXPECT_GE(took_s, 2.0) << frames << " meter frames";
  RecordProperty("seconds_for_45_frames", std::to_string(took_s));
  server->stop();
}

TEST_F(Lifecycle, StopClosesClientsAndIsIdempotent) {
  auto server = serve(options(0, 0));
  WsClient c(server->ws_port());
  ASSERT_TRUE(c.upgraded());
  server->stop();
  EXPECT_TRUE(c.tcp().closed_by_peer(3000));
  EXPECT_FALSE(server->bridge().running());
  // A second stop must return normally.
  server->stop();
  EXPECT_THROW(TcpClient probe(server->http_port()), boost::system::system_error);
}

}  // namespace
}  // namespace vk::test
