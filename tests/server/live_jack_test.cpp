// The master switch and the device operations on a real audio server, over
// the real WebSocket: a JACK server with its dummy driver (started by the
// fixture under its own name), PortAudio's JACK host API, and small JACK
// clients that feed a tone into the stream or loop its outputs back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/devices.hpp"
#include "audio/fence.hpp"
#include "audio/jack_support.hpp"
#include "audio/measure.hpp"
#include "audio/stream.hpp"
#include "audio/thread_probe.hpp"
#include "fixture.hpp"

extern char** environ;

using namespace vk;
using namespace vk::test;

namespace {

constexpr const char* kJack = "JACK Audio Connection Kit";
constexpr const char* kPaPorts = "^PortAudio";

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Polls `done` until it holds or `seconds` pass; returns whether it held.
bool eventually(const std::function<bool()>& done, double seconds = 3.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    sleep_s(0.02);
  }
  return true;
}

class LiveJack : public ServerFixture {
 protected:
  void SetUp() override {
    ::unsetenv(OFFLINE_ENV);
    ASSERT_TRUE(jack_.start()) << "jackd -d dummy did not start";
    // Enumerate with the server running, until PortAudio's JACK host API has
    // connected to it; the bridge then reads the cached table.
    ASSERT_TRUE(eventually(
        [] {
          for (const auto& r : device_table(true, true).rows)
            if (r.hostapi == kJack) return true;
          return false;
        },
        2.0))
        << "PortAudio does not see the JACK server";
    control_ = std::make_unique<JackClient>("vk-control");
    ASSERT_TRUE(control_->ok());
    ServerFixture::SetUp();
  }
  void TearDown() override {
    DuplexStream::set_thread_probe(nullptr, nullptr);
    if (server_) ServerFixture::TearDown();
    control_.reset();
    jack_.stop();
    ::setenv(OFFLINE_ENV, "1", 1);
  }

  // The JACK system device's index in the bridge's table.
  static int jack_device() {
    for (const auto& r : device_table(true).rows)
      if (r.hostapi == kJack) return r.index;
    return -1;
  }

  // A fresh meter frame: asked for, so it is built after everything sent
  // before it has landed.
  Json meters(WsClient& c) {
    const std::string id = "m" + std::to_string(++asked_);
    c.send_json({{"op", "meters"}, {"id", id}});
    for (;;) {
      Json j = c.read_until("meters");
      if (j.is_null() || j.value("id", "") == id) return j;
    }
  }

  // "master" with `on`: the state broadcast, then the reply.
  std::pair<Json, Json> switch_master(WsClient& c, bool on) {
    Json state = ask(c, {{"op", "master"}, {"on", on}});
    return {state, next(c, 10000)};
  }

  JackClient& control() { return *control_; }

  JackServer jack_;
  std::unique_ptr<JackClient> control_;  // sees the graph: ports and connections
  int asked_ = 0;
};

TEST_F(LiveJack, StoppingTheServerClosesTheStream) {
  auto c = client();
  ASSERT_TRUE(switch_master(*c, true).second.value("running", false));
  ASSERT_FALSE(control().find_port(kPaPorts).empty());
  server_->stop();
  EXPECT_FALSE(bridge().running());
  EXPECT_EQ(bridge().engine_label(), "offline");
  EXPECT_EQ(control().find_port(kPaPorts), "");
}

}  // namespace
