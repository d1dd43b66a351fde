// The page's window operations, on a recording window.

#include "window/api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "window/fake_window.hpp"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::FakeWindow;

// The directory is emptied before use as well as after, so files left by an aborted run cannot
// reach a test. The environment variable belongs to the whole process and is cleared at both ends
// for the same reason.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vk-api-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    unsetenv("KARAOKE_NO_MARSHAL");
  }
  void TearDown() override {
    unsetenv("KARAOKE_NO_MARSHAL");
    fs::remove_all(dir);
  }
  // The file is read anew on each call, so tests see what was really saved and not the state in
  // memory.
  Json on_disk() {
    std::ifstream in(dir / "window.json");
    std::stringstream s;
    s << in.rdbuf();
    return parse_json(s.str());
  }
  // If no log has been written, the stream fails to open and the result is an empty string.
  std::string log() {
    std::ifstream in(dir / "runtime-errors.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir;
  FakeWindow window;
};

// Each toggle must reach the window and the file before the next one is made. The new state is the
// return value.
TEST_F(ApiTest, ToggleOnTopTwiceEndsFalseInTheFile) {
  Api api(WindowStateFile(dir), Rect{0, 0, 1920, 1080});
  api.attach(&window);
  EXPECT_EQ(api.call("get_on_top", Json::array()), false);
  EXPECT_EQ(api.call("toggle_on_top", Json::array()), true);
  EXPECT_EQ(on_disk()["on_top"], true);
  EXPECT_EQ(api.call("toggle_on_top", Json::array()), false);
  EXPECT_EQ(on_disk()["on_top"], false);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"set_on_top(true)", "set_on_top(false)"}));
  EXPECT_EQ(api.call("set_on_top", Json::array({1})), true) << "any truth value";
}

// Three calls take three routes: native, plain because the variable forbids native, and plain
// because native failed. The variable is set after the Api was built, so it has to be read at each
// call.
TEST_F(ApiTest, OnTopPrefersTheNativePathUnlessDisabledOrFailing) {
  Api api(WindowStateFile(dir), std::nullopt);
  api.attach(&window);
  window.native = true;
  api.set_on_top(true);
  setenv("KARAOKE_NO_MARSHAL", "1", 1);
  api.set_on_top(false);
  unsetenv("KARAOKE_NO_MARSHAL");
  window.native_fails = true;
  api.set_on_top(true);
  // The failed native attempt leaves no entry of its own, only the plain call that replaced it.
  EXPECT_EQ(window.calls,
            (std::vector<std::string>{"native(true)", "set_on_top(false)", "set_on_top(true)"}));
  EXPECT_NE(log().find("  set_on_top -----\nno native form\n"), std::string::npos) << log();
  EXPECT_TRUE(window.top);
}

// The state is kept even with no window attached: the first toggle gives true, so the next one,
// now with a window, gives false. A refused change leaves the state at false and reports ok as
// false.
TEST_F(ApiTest, FullScreenReportsTheTrueState) {
  Api api(WindowStateFile(dir), std::nullopt);
  EXPECT_EQ(api.toggle_fullscreen(), Json({{"fullscreen", true}, {"ok", true}})) << "no window yet";
  api.attach(&window);
  EXPECT_EQ(api.call("toggle_fullscreen", Json::array()), Json({{"fullscreen", false}, {"ok", true}}));
  window.fullscreen_fails = true;
  EXPECT_EQ(api.toggle_fullscreen(), Json({{"fullscreen", false}, {"ok", false}}));
  EXPECT_NE(log().find("toggle_fullscreen -----\nfull screen refused"), std::string::npos);
}

// The saved size of 440 by 760 is replaced by the window's 500 by 600, and its position is added.
// Keys that do not concern the geometry, even the unknown "note", must survive the rewrite.
TEST_F(ApiTest, CloseSavesTheGeometryThenDestroys) {
  std::ofstream(dir / "window.json")
      << R"({"w": 440, "h": 760, "layout": 2, "on_top": true, "note": "kept"})";
  Api api(WindowStateFile(dir), Rect{0, 0, 1920, 1080});
  api.attach(&window);
  EXPECT_EQ(api.call("minimize", Json::array()), true);
  EXPECT_EQ(api.call("close", Json::array()), true);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"minimize", "destroy"}));
  EXPECT_EQ(on_disk(), Json({{"w", 500},
                             {"h", 600},
                             {"layout", 2},
                             {"on_top", true},
                             {"note", "kept"},
                             {"x", 100},
                             {"y", 200}}));
  EXPECT_EQ(api.call("is_desktop", Json::array()), true);
  // An unknown operation name raises an error and does not return a quiet null to the page.
  EXPECT_THROW(api.call("reboot", Json::array()), KeyError);
}

TEST_F(ApiTest, WindowOptionsComeFromTheSanitisedState) {
  struct Case {
    const char* text;
    int w, h;
    std::optional<int> x;
    bool on_top;
  };
  // Layout 1 ignores the saved size and uses 440 by 760; layout 2 keeps it but raises a width of
  // 200 to 360. On the 1920 wide screen, x = 1800 leaves 120 pixels visible and is dropped, while
  // x = 1760 leaves 160 and is kept.
  const std::vector<Case> cases = {
      {R"({"w": 800, "h": 900, "layout": 1, "x": 10, "y": 10})", 440, 760, 10, false},
      {R"({"w": 200, "h": 500, "layout": 2, "on_top": true})", 360, 500, std::nullopt, true},
      {R"({"w": 500, "h": 600, "layout": 2, "x": -32000, "y": -32000})", 500, 600, std::nullopt, false},
      {R"({"w": 500, "h": 600, "layout": 2, "x": 1800, "y": 100})", 500, 600, std::nullopt, false},
      {R"({"w": 500, "h": 600, "layout": 2, "x": 1760, "y": 100})", 500, 600, 1760, false},
  };
  for (const auto& c : cases) {
    // Opening the stream truncates the previous case's file, and it is closed again before the Api
    // reads it.
    std::ofstream(dir / "window.json") << c.text;
    Api api(WindowStateFile(dir), Rect{0, 0, 1920, 1080});
    const WindowOptions o = api.window_options("T", "http://u/");
    EXPECT_EQ(o.width, c.w) << c.text;
    EXPECT_EQ(o.height, c.h) << c.text;
    EXPECT_EQ(o.x, c.x) << c.text;
    // The position is kept or dropped as a pair, never one coordinate alone.
    EXPECT_EQ(o.y.has_value(), c.x.has_value()) << c.text;
    EXPECT_EQ(o.on_top, c.on_top) << c.text;
    EXPECT_EQ(o.min_width, MIN_W);
    EXPECT_EQ(o.min_height, MIN_H);
    EXPECT_TRUE(o.frameless);
    EXPECT_FALSE(o.easy_drag);
    EXPECT_EQ(o.background, "#0a0a0a");
  }
}

}  // namespace
}  // namespace vk
