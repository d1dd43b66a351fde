/*
 * Records window requests in memory, so a test can drive code written against NativeWindow and
 * WindowLibrary and then read back what was asked. FakeLibrary hands out its single member window
 * from create_window and keeps the options, bridge and events it was given. Its run returns at
 * once unless a test has set on_run, which receives the library and can fire those stored
 * callbacks.
 */
#pragma once
// A window library that records what it is asked, for the page operations
// and the fatal display without a display.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "window/window_layer.hpp"

namespace vk::testing {

class FakeWindow : public NativeWindow {
 public:
  void minimize() override { calls.push_back("minimize"); }
  void destroy() override { calls.push_back("destroy"); }
  void toggle_fullscreen() override {
    calls.push_back("toggle_fullscreen");
    // Thrown after the call is recorded, so a refused attempt still shows in calls.
    if (fullscreen_fails) throw std::runtime_error("full screen refused");
  }
  bool on_top() override { return top; }
  void set_on_top(bool on) override {
    calls.push_back(on ? "set_on_top(true)" : "set_on_top(false)");
    top = on;
  }
  std::optional<WindowGeometry> geometry() override { return geometry_now; }
  // Has three outcomes: native_fails throws, native being false returns false with top and calls
  // untouched, and otherwise the request is recorded under its own "native(...)" name.
  bool set_topmost_natively(bool on) override {
    if (native_fails) throw std::runtime_error("no native form");
    if (!native) return false;
    calls.push_back(on ? "native(true)" : "native(false)");
    top = on;
    return true;
  }

  std::vector<std::string> calls;
  bool top = false;
  bool native = false;
  bool native_fails = false;
  bool fullscreen_fails = false;
  std::optional<WindowGeometry> geometry_now = WindowGeometry{500, 600, 100, 200};
};

class FakeLibrary : public WindowLibrary {
 public:
  void set_drag_only_marked_regions(bool on) override { drag_marked = on; }
  std::optional<Rect> virtual_desktop() override { return desktop; }
  NativeWindow& create_window(const WindowOptions& o, BridgeCall b, WindowEvents e) override {
    created = o;
    bridge = std::move(b);
    events = std::move(e);
    return window;
  }
  void run(bool) override {
    if (on_run) on_run(*this);
  }
  void show_error(const std::string& caption, const std::string& message) override {
    errors.push_back(caption + "|" + message);
  }

  bool drag_marked = false;
  std::optional<Rect> desktop = Rect{0, 0, 1920, 1080};
  std::optional<WindowOptions> created;
  BridgeCall bridge;
  WindowEvents events;
  FakeWindow window;
  std::function<void(FakeLibrary&)> on_run;
  std::vector<std::string> errors;
};

}  // namespace vk::testing
