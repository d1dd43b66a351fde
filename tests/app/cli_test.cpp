/*
 * Checks the path from command-line words to a launch plan: each test parses arguments, plans the
 * launch and compares the mode, ports and switches that come out. Refused input must yield no
 * options. A separate test at the end fixes the text layout of the device listing.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vk {
namespace {

std::optional<AppOptions> parse(std::vector<const char*> args) {
  // Argument parsing expects the program name in first place, so the cases can list only what a
  // user would type.
  args.insert(args.begin(), "velmora-karaoke");
  int status = -1;
  return parse_args(static_cast<int>(args.size()), args.data(), status);
}

TEST(CommandLine, PlansTheLaunch) {
  struct Case {
    std::vector<const char*> args;
    bool packaged;
    LaunchMode mode;
    int http, ws;
    bool asio;
  };
  // Columns are the arguments, whether the build is packaged, then the expected mode, HTTP port,
  // WebSocket port and ASIO switch. Of `--window` and `--browser` the later one wins, and a single
  // port option leaves the other port at its mode's default.
  const Case cases[] = {
      {{}, false, LaunchMode::Browser, 8737, 8738, true},
      {{}, true, LaunchMode::Window, 0, 0, false},
      {{"--window"}, false, LaunchMode::Window, 0, 0, true},
      {{"--window", "--port", "9000"}, false, LaunchMode::Window, 9000, 0, true},
      {{"--window", "--browser"}, false, LaunchMode::Browser, 8737, 8738, true},
      {{"--browser", "--window"}, false, LaunchMode::Window, 0, 0, true},
      {{"--browser"}, true, LaunchMode::Browser, 8737, 8738, false},
      {{"--selftest", "--devices"}, false, LaunchMode::SelfTest, 8737, 8738, true},
      {{"--devices", "--window"}, false, LaunchMode::Devices, 8737, 8738, true},
      {{"--no-asio"}, false, LaunchMode::Browser, 8737, 8738, false},
      {{"--no-asio"}, true, LaunchMode::Window, 0, 0, false},
      {{"--port", "0"}, false, LaunchMode::Browser, 0, 8738, true},
      {{"--ws-port", "9001"}, false, LaunchMode::Browser, 8737, 9001, true},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    ASSERT_TRUE(o);
    LaunchPlan p = plan_launch(*o, c.packaged);
    std::string label;
    for (const char* a : c.args) label += std::string(a) + " ";
    label += c.packaged ? "(packaged)" : "(source)";
    // Ports are compared only for the modes that serve pages; the values in the self-test and
    // device rows are not checked.
    if (c.mode == LaunchMode::Window || c.mode == LaunchMode::Browser) {
      EXPECT_EQ(p.http_port, c.http) << label;
      EXPECT_EQ(p.ws_port, c.ws) << label;
    }
    EXPECT_EQ(p.mode, c.mode) << label;
    EXPECT_EQ(p.enable_asio, c.asio) << label;
  }
}

TEST(CommandLine, PresetBrowserAndVerboseChoices) {
  auto o = parse({"--preset", "ktv", "--no-browser", "-v"});
  ASSERT_TRUE(o);
  LaunchPlan p = plan_launch(*o, false);
  EXPECT_EQ(p.preset, "ktv");
  EXPECT_FALSE(p.open_browser);
  EXPECT_TRUE(p.verbose);
  // The same fields with no arguments, so the choices above are shown to differ from the defaults.
  LaunchPlan d = plan_launch(*parse({}), false);
  EXPECT_EQ(d.preset, "tolvo-rock");
  EXPECT_TRUE(d.open_browser);
  EXPECT_FALSE(d.verbose);
}

// A plain browser launch would use 8737 and 8738; falling back from the window must keep its 0 and
// 0 instead.
TEST(CommandLine, TheWindowFallbackKeepsTheWindowsPorts) {
  LaunchPlan p = plan_launch(*parse({"--window"}), false);
  LaunchPlan b = browser_fallback(p);
  EXPECT_EQ(b.mode, LaunchMode::Browser);
  EXPECT_EQ(b.http_port, 0);
  EXPECT_EQ(b.ws_port, 0);
}

// Covers an unknown option, a port that is no number, one above 65535 and one with its value
// missing.
TEST(CommandLine, BadArgumentsAreRefused) {
  for (std::vector<const char*> args :
       {std::vector<const char*>{"--bogus"}, {"--port", "x"}, {"--port", "70000"}, {"--port"}}) {
    // Whatever the parser prints about a refusal is captured and dropped, which keeps the test
    // output readable.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(parse(args)) << args[0];
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
  }
}

}  // namespace
}  // namespace vk

#include "audio/devices.hpp"

namespace vk {
namespace {

TEST(DeviceListing, LinesInTheFixedColumns) {
  struct Case {
    DeviceSummary d;
    std::string line;
  };
  // The number is right-aligned in 5 places and the host name padded to 16. A longer name is not
  // cut: the 25 characters of the JACK name push the rest of the line to the right.
  const Case cases[] = {
      {{3, "Mic", "ALSA", 2, 0}, "    3  ALSA             in=2   out=0   Mic"},
      {{12, "ZenGo USB (1/2)", "Windows WASAPI", 2, 2},
       "   12  Windows WASAPI   in=2   out=2   ZenGo USB (1/2)"},
      {{101, "Big", "JACK Audio Connection Kit", 128, 64},
       "  101  JACK Audio Connection Kit in=128 out=64  Big"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_listing_line(c.d), c.line);
}

}  // namespace
}  // namespace vk
