#pragma once
// The program's command line: options, and the one thing they ask for.

#include <optional>
#include <string>
#include <vector>

namespace vk {

/// Whether this is the installed program rather than a development run: the
/// build says so (the packaging build defines VK_PACKAGED).
bool packaged_build();

/// The parsed options, as given.
struct AppOptions {
  std::optional<int> port;
  std::optional<int> ws_port;
  std::optional<std::string> preset;
  bool no_browser = false;
  /// "--window" (true) or "--browser" (false), the last one given; none when neither.
  std::optional<bool> window;
  bool no_asio = false;
  bool selftest = false;
  bool devices = false;
  bool verbose = false;
};

/// Parses argv. On a parse failure or a help request, prints the usage (to
/// `out`/`err` as CLI11 does), stores CLI11's exit status in `exit_status` and
/// returns no value.
std::optional<AppOptions> parse_args(int argc, const char* const* argv, int& exit_status);

enum class LaunchMode { SelfTest, Devices, Window, Browser };

/// What the program will do, with every default settled.
struct LaunchPlan {
  LaunchMode mode = LaunchMode::Browser;
  bool enable_asio = true;
  int http_port = 0;
  int ws_port = 0;
  std::string preset;
  bool open_browser = true;
  bool verbose = false;
};

/// Settles the choices: the self-test wins over everything, then the device
/// listing; the host is the window in a packaged build and the browser from
/// source unless "--window"/"--browser" says otherwise; ports default to
/// ephemeral in the window and 8737/8738 in the browser; a packaged build
/// never enables ASIO.
LaunchPlan plan_launch(const AppOptions& options, bool packaged);

/// The ports the browser fallback uses when the window cannot be loaded.
LaunchPlan browser_fallback(LaunchPlan plan);

}  // namespace vk
