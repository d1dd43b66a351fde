#pragma once
// The operations the page calls through the window's script bridge. All of
// them only manage the window; audio travels over the WebSocket.
//
// Threads: bridge calls arrive on the library's worker thread, the closing
// event on the UI thread; the state is guarded by one lock, never held while
// the window is asked to do something.

#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "window/window_layer.hpp"
#include "window/window_state.hpp"

namespace vk {

class Api {
 public:
  /// Loads the window state (see WindowStateFile::load).
  Api(WindowStateFile file, std::optional<Rect> desktop);

  /// The window the operations act on; called once by the window set-up.
  void attach(NativeWindow* window);

  /// The saved "on_top" (false when absent).
  bool get_on_top();
  /// Applies always-on-top (natively on the UI thread where that path
  /// exists, else the library's setter), stores and saves it.
  bool set_on_top(const Json& value);
  bool toggle_on_top();
  /// {"fullscreen": flag, "ok": whether the window could change}.
  Json toggle_fullscreen();
  bool minimize();
  /// Remembers the geometry, then closes the window.
  bool close();
  bool is_desktop() const { return true; }

  /// Stores the window's current geometry and saves (the closing event).
  void remember_geometry();

  /// Runs one operation by name, for the script bridge. Unknown names are a
  /// KeyError.
  Json call(const std::string& op, const Json& args);

  /// A copy of the state as loaded and changed since.
  Json state();
  /// The window's creation settings from the state.
  WindowOptions window_options(const std::string& title, const std::string& url);
  WindowStateFile& file() { return file_; }

 private:
  bool save_locked();

  std::mutex lock_;
  WindowStateFile file_;
  std::optional<Rect> desktop_;
  Json state_;
  NativeWindow* window_ = nullptr;
  bool fullscreen_ = false;
};

}  // namespace vk
