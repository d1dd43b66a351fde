#pragma once
// The rack in the desktop window: the server started for it, the window and
// its page operations, and the fatal-startup display around both.

#include <iosfwd>
#include <optional>
#include <string>

#include "app/cli.hpp"
#include "window/window_layer.hpp"

namespace vk {

struct DesktopOptions {
  int http_port = 0;
  int ws_port = 0;
  std::optional<std::string> preset;
  bool enable_asio = false;
  bool verbose = false;
  /// Opens the web view's developer tools.
  bool debug = false;
  /// Where the server's ready line goes (standard output when null).
  std::ostream* out = nullptr;
};

/// Serves the rack, shows it in a window of `library` until the window is
/// closed, stops the server and returns 0. Blocks on the UI thread. A port
/// that cannot be bound escapes as ServeExit, any other failure as itself.
int run_window(WindowLibrary& library, const DesktopOptions& options);

/// `run_window` for the command line's window mode: an ending with status 0
/// gives 0; any other ending or failure goes to the fatal display (status 1).
int run_desktop(WindowLibrary& library, const LaunchPlan& plan, std::ostream& out, std::ostream& err);

/// The window's own entry point ("--port", "--ws-port", "--preset", "--asio",
/// "--debug", "-v"): returns the exit status.
int window_main(int argc, const char* const* argv);

}  // namespace vk
