/*
 * Turns the command line into a launch plan in two steps. Parsing records just what the user gave,
 * leaving absent ports, preset and host choice empty; planning then fills the gaps, since several
 * defaults depend on the launch mode and on whether the build is packaged. Nothing is started
 * here.
 */
#include "app/cli.hpp"

#include <CLI/CLI.hpp>

#include "server/bridge.hpp"
#include "server/rack_server.hpp"

namespace vk {

bool packaged_build() {
#ifdef VK_PACKAGED
  return true;
#else
  return false;
#endif
}

// Writes exit_status only when it returns no value; a help request takes that path too, as CLI11
// throws it as a ParseError.
std::optional<AppOptions> parse_args(int argc, const char* const* argv, int& exit_status) {
  AppOptions o;
  bool window_flag = false, browser_flag = false;
  CLI::App app("Velmora Karaoke", "VelmoraKaraoke");
  int port = 0, ws_port = 0;
  std::string preset;
  auto* port_opt =
      app.add_option("--port", port,
                     "HTTP port (0 = pick a free one; default 8737 in the browser, ephemeral in the window)");
  auto* ws_opt = app.add_option("--ws-port", ws_port, "WebSocket port (0 = pick a free one)");
  auto* preset_opt = app.add_option("--preset", preset, "preset to boot into");
  app.add_flag("--no-browser", o.no_browser, "in browser mode, serve without opening the browser");
  auto* window =
      app.add_flag("--window", window_flag, "open the native desktop window (the default in a build)");
  auto* browser = app.add_flag("--browser", browser_flag,
                               "open in the default browser instead (the default from source)");
  app.add_flag("--no-asio", o.no_asio, "never enable the ASIO host API");
  app.add_flag("--selftest", o.selftest, "offline, silent, exit 0 with the build marker");
  app.add_flag("--devices", o.devices, "enumerate devices, open nothing");
  app.add_flag("-v,--verbose", o.verbose, "log HTTP requests");
  port_opt->check(CLI::Range(0, 65535));
  ws_opt->check(CLI::Range(0, 65535));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    exit_status = app.exit(e);
    return std::nullopt;
  }
  // The count tells an absent option from an explicit 0: "--port 0" stores 0, while no "--port"
  // leaves the field empty for plan_launch to fill.
  if (port_opt->count()) o.port = port;
  if (ws_opt->count()) o.ws_port = ws_port;
  if (preset_opt->count()) o.preset = preset;
  // "--window" and "--browser" set one choice: the last one given wins.
  for (const CLI::Option* opt : app.parse_order()) {
    // With "--window --browser" the loop sets true, then false, so the browser is chosen.
    if (opt == window) o.window = true;
    if (opt == browser) o.window = false;
  }
  return o;
}

LaunchPlan plan_launch(const AppOptions& o, bool packaged) {
  LaunchPlan p;
  p.enable_asio = !o.no_asio && !packaged;
  p.verbose = o.verbose;
  p.preset = o.preset.value_or(DEFAULT_PRESET);
  p.open_browser = !o.no_browser;
  if (o.selftest) {
    p.mode = LaunchMode::SelfTest;
  } else if (o.devices) {
    p.mode = LaunchMode::Devices;
  } else {
    p.mode = o.window.value_or(packaged) ? LaunchMode::Window : LaunchMode::Browser;
  }
  // Ports follow the settled mode, not the flag: "--selftest --window" gets the browser's default
  // ports, as its mode is SelfTest.
  const bool window = p.mode == LaunchMode::Window;
  p.http_port = o.port.value_or(window ? 0 : DEFAULT_HTTP_PORT);
  p.ws_port = o.ws_port.value_or(window ? 0 : DEFAULT_WS_PORT);
  return p;
}

LaunchPlan browser_fallback(LaunchPlan plan) {
  // Ports, preset and flags carry over as already settled.
  plan.mode = LaunchMode::Browser;
  return plan;
}

}  // namespace vk
