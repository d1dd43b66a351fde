// The fixture VST3's own editor opened over the WebSocket: a desktop window
// of its own appears, and emptying the slot closes it. Run by
// plugin_editor_test.sh on a virtual display with a window manager.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fixture.hpp"

namespace vk::test {
namespace {

bool window_named(const std::string& name) {
  const std::string cmd = "xdotool search --onlyvisible --name '^" + name + "$' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool wait_until(bool want, const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    if (window_named(name) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class PluginEditor : public ServerFixture {};

TEST_F(PluginEditor, OpensAsItsOwnWindowAndClosesWithTheSlot) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through plugin_editor_test.sh";
  auto a = client();
  Json panel;
  bridge().commit([&](const RackLock&, Publication&) {
    panel = bridge().chain().vst().slot(1).load(std::string(VK_FIXTURE_PLUGIN_DIR) + "/FixtureGain.vst3");
  });
  ASSERT_EQ(panel["has_editor"], true) << panel.dump();
  Json r = ask(*a, {{"op", "vst_editor"}, {"slot", 1}, {"id", 3}});
  EXPECT_EQ(r, Json::parse(R"({"type": "ok", "op": "vst_editor", "slot": 1, "opened": true, "embedded": false,
    "note": "opened as its own desktop window; a VST3 editor cannot be drawn inside a web page", "id": 3})"));
  EXPECT_TRUE(wait_until(true, "FixtureGain")) << "no editor window appeared";
  // The connection is not held up while the window is open.
  EXPECT_EQ(ask(*a, {{"op", "ping"}})["type"], "pong");
  Json again = ask(*a, {{"op", "vst_editor"}, {"slot", 1}});
  EXPECT_EQ(again["type"], "ok") << "a second request while open is answered";
  bridge().commit([&](const RackLock&, Publication&) { bridge().chain().vst().slot(1).unload(); });
  EXPECT_TRUE(wait_until(false, "FixtureGain")) << "the editor outlived its plug-in";
}

}  // namespace
}  // namespace vk::test
