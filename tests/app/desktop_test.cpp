// The window path of the command line on a recording window library: the
// server it starts, the window it asks for, and a startup failure's display.

#include "app/desktop.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "server/rack_server.hpp"
#include "window/fake_window.hpp"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::FakeLibrary;

// Gives each test its own configuration folder and a window-mode plan, with both output streams
// captured so that a failure can print them.
class DesktopRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the test's name, so tests do not meet in one place, and it is cleared
    // first in case an aborted run left something behind.
    config = fs::temp_directory_path() /
             ("vk-desktop-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(config);
    // The state folder is derived from this variable, so window state and logs land in the
    // temporary folder instead of the user's own. It must be set before the run starts.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    plan.mode = LaunchMode::Window;
    plan.preset = "tolvo-rock";
    plan.enable_asio = false;
  }
  void TearDown() override { fs::remove_all(config); }
  fs::path config;
  LaunchPlan plan;
  std::ostringstream out, err;
};

TEST_F(DesktopRun, APortInUseShowsThePortMessageAndEndsWithOne) {
  boost::asio::io_context io;
  // Binding to port 0 lets the system pick a free port, and the acceptor holds it until the test
  // ends, so the server is certain to find it taken.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  plan.http_port = busy.local_endpoint().port();
  FakeLibrary lib;
  EXPECT_EQ(run_desktop(lib, plan, out, err), 1);
  ASSERT_EQ(lib.errors.size(), 1u);
  const std::string& shown = lib.errors[0];
  const std::string summary_start =
      "Velmora Karaoke|Velmora Karaoke could not start.\n\nVelmora Karaoke could not start: port " +
      std::to_string(plan.http_port) + " is already in use.\n";
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(shown.rfind(summary_start, 0), 0u) << shown;
  const fs::path log = config / "velmora-karaoke" / "startup-error.log";
  EXPECT_NE(shown.find("\n\nFull details were written to:\n" + log.string()), std::string::npos) << shown;
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(lib.created) << "no window before the server runs";
}

TEST_F(DesktopRun, TheWindowShowsTheServedRackAndClosingStopsTheServer) {
  FakeLibrary lib;
  std::string url;
  // Runs while `run_desktop` is still active, so it can act as both the page and the user: bridge
  // calls first, then the closing question, then the closed notice.
  lib.on_run = [&](FakeLibrary& l) {
    url = l.created->url;
    EXPECT_EQ(l.bridge("is_desktop", Json::array()), true);
    EXPECT_EQ(l.bridge("toggle_on_top", Json::array()), true);
    EXPECT_TRUE(l.window.top);
    EXPECT_TRUE(l.events.closing());
    l.events.closed();
    // The server is stopped: its port no longer answers.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    // With an error code passed in, a refused connection is a result to check rather than an
    // exception.
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    // The port is one of the ephemeral ones, so with nothing listening the
    // system may hand the connecting socket that very port, and the socket
    // then meets itself: that is no server.
    boost::system::error_code ignored;
    // The endpoints are compared only after a successful connect; a real server would have a
    // remote port different from the socket's own.
    const bool met_itself = !ec && s.local_endpoint(ignored) == s.remote_endpoint(ignored);
    EXPECT_TRUE(ec || met_itself) << "still serving on " << url;
  };
  EXPECT_EQ(run_desktop(lib, plan, out, err), 0) << err.str();
  ASSERT_TRUE(lib.created);
  EXPECT_EQ(lib.created->title, "Velmora Karaoke");
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_NE(out.str().find(READY_MARKER), std::string::npos) << out.str();
  EXPECT_TRUE(lib.drag_marked);
  EXPECT_TRUE(lib.errors.empty());
  // Read after the run has returned, so it shows what was left on disk by the toggle and the
  // closing event.
  const Json saved = parse_json([&] {
    std::ifstream in(config / "velmora-karaoke" / "window.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }());
  EXPECT_EQ(saved["on_top"], true);
  EXPECT_EQ(saved["x"], 100) << "the closing event remembered the geometry";
}

TEST_F(DesktopRun, WithoutAStateFolderTheWindowStillOpensAndSaysWhy) {
  fs::create_directories(config);
  // An ordinary file stands where the configuration folder should be, so no folder can be created
  // beneath it. The temporary stream closes at the end of the statement, before the run looks at
  // the path.
  std::ofstream(config / "a-file") << "x";
  setenv("XDG_CONFIG_HOME", (config / "a-file").c_str(), 1);
  std::ostringstream captured;
  // With no folder for a log, entries go to standard error, so that stream is redirected to be
  // inspected.
  std::streambuf* was = std::cerr.rdbuf(captured.rdbuf());
  FakeLibrary lib;
  lib.on_run = [](FakeLibrary& l) {
    EXPECT_EQ(l.bridge("toggle_on_top", Json::array()), true) << "nothing to save it in, still applied";
    EXPECT_TRUE(l.events.closing());
    l.events.closed();
  };
  const int status = run_desktop(lib, plan, out, err);
  // Restored before any assertion can leave the test early; otherwise std::cerr would keep
  // pointing at a destroyed buffer.
  std::cerr.rdbuf(was);
  EXPECT_EQ(status, 0) << err.str();
  ASSERT_TRUE(lib.created);
  EXPECT_EQ(lib.created->width, DEFAULT_W);
  EXPECT_EQ(lib.created->height, DEFAULT_H);
  EXPECT_FALSE(lib.created->x) << "centred";
  EXPECT_TRUE(lib.window.top);
  // The match stops at the opening bracket because the reason after it is the system's own
  // wording.
  EXPECT_NE(
      captured.str().find("  window-state -----\nCannot use " +
                          (config / "a-file" / "velmora-karaoke").string() + " for the window's state ("),
      std::string::npos)
      << captured.str();
}

}  // namespace
}  // namespace vk
