/*
 * Carries out the page's window commands and keeps the saved window state in step with them.
 * call() maps an operation name to a method; methods that act on the window copy its pointer under
 * the lock, release the lock, and only then call the window. State changes take the lock again and
 * go to disk through save_locked. Without an attached window, the window calls are skipped.
 */
#include "window/api.hpp"

#include <cstdlib>
#include <string_view>

#include "base/repr.hpp"

namespace vk {

namespace {

// Only the exact value "1" switches the native path off; an unset variable or "true" leaves it on.
bool native_marshal_disabled() {
  const char* v = std::getenv("KARAOKE_NO_MARSHAL");
  return v && std::string_view(v) == "1";
}

}  // namespace

Api::Api(WindowStateFile file, std::optional<Rect> desktop) : file_(std::move(file)), desktop_(desktop) {
  state_ = file_.load(desktop_);
}

void Api::attach(NativeWindow* window) {
  std::lock_guard g(lock_);
  window_ = window;
}

// The caller must already hold lock_. Taking it here would deadlock, as std::mutex is not
// recursive.
bool Api::save_locked() { return file_.save(state_); }

Json Api::state() {
  std::lock_guard g(lock_);
  return state_;
}

WindowOptions Api::window_options(const std::string& title, const std::string& url) {
  std::lock_guard g(lock_);
  WindowOptions o;
  o.title = title;
  o.url = url;
  o.width = static_cast<int>(json_to_int(state_.value("w", Json(DEFAULT_W))).value_or(DEFAULT_W));
  o.height = static_cast<int>(json_to_int(state_.value("h", Json(DEFAULT_H))).value_or(DEFAULT_H));
  if (state_.contains("x") && state_.contains("y")) {
    // Loading kept the position only when it is reachable, so it converts.
    o.x = static_cast<int>(json_to_int(state_["x"]).value_or(0));
    o.y = static_cast<int>(json_to_int(state_["y"]).value_or(0));
  }
  o.on_top = state_.contains("on_top") && truthy(state_["on_top"]);
  return o;
}

bool Api::get_on_top() {
  std::lock_guard g(lock_);
  return state_.contains("on_top") && truthy(state_["on_top"]);
}

// Tries the native path first and falls back to the library's setter when that path is disabled,
// returns false or throws. The state is stored last, so an exception from the fallback leaves the
// saved value unchanged.
bool Api::set_on_top(const Json& value) {
  const bool on = truthy(value);
  NativeWindow* window = nullptr;
  {
    std::lock_guard g(lock_);
    window = window_;
  }
  if (window) {
    bool applied = false;
    if (!native_marshal_disabled()) {
      try {
        applied = window->set_topmost_natively(on);
      } catch (const std::exception& e) {
        file_.log_runtime_error("set_on_top", e.what());
      }
    }
    if (!applied) window->set_on_top(on);
  }
  std::lock_guard g(lock_);
  state_["on_top"] = on;
  save_locked();
  return on;
}

bool Api::toggle_on_top() { return set_on_top(!get_on_top()); }

Json Api::toggle_fullscreen() {
  NativeWindow* window = nullptr;
  bool flag = false;
  {
    std::lock_guard g(lock_);
    window = window_;
    flag = fullscreen_ = !fullscreen_;
  }
  bool ok = true;
  if (window) {
    try {
      window->toggle_fullscreen();
    } catch (const std::exception& e) {
      file_.log_runtime_error("toggle_fullscreen", e.what());
      std::lock_guard g(lock_);
      // Flips back instead of writing a remembered value, so a toggle made by another thread in
      // the meantime still counts.
      flag = fullscreen_ = !fullscreen_;
      ok = false;
    }
  }
  return Json{{"fullscreen", flag}, {"ok", ok}};
}

bool Api::minimize() {
  NativeWindow* window = nullptr;
  {
    std::lock_guard g(lock_);
    window = window_;
  }
  if (window) window->minimize();
  return true;
}

void Api::remember_geometry() {
  NativeWindow* window = nullptr;
  {
    std::lock_guard g(lock_);
    window = window_;
  }
  if (!window) return;
  const auto geometry = window->geometry();
  std::lock_guard g(lock_);
  // Writes the file only when the geometry call reports true.
  if (file_.remember_geometry(state_, geometry, desktop_)) save_locked();
}

bool Api::close() {
  // Must come before destroy(), while the window can still be asked for its geometry.
  remember_geometry();
  NativeWindow* window = nullptr;
  {
    std::lock_guard g(lock_);
    window = window_;
  }
  if (window) window->destroy();
  return true;
}

Json Api::call(const std::string& op, const Json& args) {
  if (op == "get_on_top") return get_on_top();
  // A missing or non-array argument counts as false and so turns always-on-top off.
  if (op == "set_on_top") return set_on_top(args.is_array() && !args.empty() ? args[0] : Json(false));
  if (op == "toggle_on_top") return toggle_on_top();
  if (op == "toggle_fullscreen") return toggle_fullscreen();
  if (op == "minimize") return minimize();
  if (op == "close") return close();
  if (op == "is_desktop") return is_desktop();
  throw KeyError(repr_str(op));
}

}  // namespace vk
