#pragma once
// The one window layer between the program and the platform's web-view
// window library: WebKitGTK in a component the program loads at run time on
// Linux, WebView2 on Windows. The program asks only for what is declared here.
//
// Threads: the library's event loop runs on the thread that calls `run` (the
// UI thread). Script-bridge calls arrive on a worker thread; every
// NativeWindow operation may be called from any thread and is carried out on
// the UI thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "window/window_state.hpp"

namespace vk {

/// How the window is created.
struct WindowOptions {
  std::string title;
  std::string url;
  int width = DEFAULT_W;
  int height = DEFAULT_H;
  /// Centred when absent.
  std::optional<int> x, y;
  int min_width = MIN_W;
  int min_height = MIN_H;
  bool frameless = true;
  /// Dragging from anywhere in the page; off, only marked drag regions drag.
  bool easy_drag = false;
  bool on_top = false;
  std::string background = "#0a0a0a";
};

/// A page's call: operation name and its arguments (a JSON array); the
/// result goes back to the page. A throw answers the page with null.
using BridgeCall = std::function<Json(const std::string& op, const Json& args)>;

struct WindowEvents {
  /// The user asked to close; false keeps the window open. UI thread.
  std::function<bool()> closing;
  /// The window is gone. UI thread.
  std::function<void()> closed;
};

/// One window of the library. Every call may block until the UI thread has
/// carried it out.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void minimize() = 0;
  virtual void destroy() = 0;
  /// Throws when the window cannot change its full-screen state.
  virtual void toggle_fullscreen() = 0;
  /// The library's own always-on-top property.
  virtual bool on_top() = 0;
  virtual void set_on_top(bool on) = 0;
  /// Width, height, x and y; none when the window cannot tell (gone).
  virtual std::optional<WindowGeometry> geometry() = 0;
  /// Sets the topmost state on the native form from its own UI thread.
  /// False when this path does not exist here; a failure throws.
  virtual bool set_topmost_natively(bool on) { return false; }
};

/// The loaded window library.
class WindowLibrary {
 public:
  virtual ~WindowLibrary() = default;
  /// Window dragging starts only from elements that are themselves marked as
  /// drag regions (the `data-drag-region` attribute), never from their children.
  virtual void set_drag_only_marked_regions(bool on) = 0;
  /// The whole multi-monitor desktop; none when it cannot be known.
  virtual std::optional<Rect> virtual_desktop() = 0;
  /// Creates the window; it shows when `run` starts. The library owns it.
  virtual NativeWindow& create_window(const WindowOptions& options, BridgeCall bridge,
                                      WindowEvents events) = 0;
  /// Runs the event loop until the window is closed.
  virtual void run(bool debug) = 0;
  /// A modal error message (the fatal-startup display); returns when dismissed.
  virtual void show_error(const std::string& caption, const std::string& message) = 0;
};

/// The window library cannot be used here (no component, no display, no
/// web view); the text says why.
class WindowUnavailable : public Error {
 public:
  explicit WindowUnavailable(const std::string& why) : Error("RuntimeError", why) {}
};

/// Loads the platform's window library. Throws WindowUnavailable.
std::unique_ptr<WindowLibrary> load_window_library();

/// The file name of the component the Linux build loads, looked for beside
/// the program.
inline constexpr const char* WINDOW_COMPONENT = "libvelmora-window.so";

}  // namespace vk
