/*
 * Carries out a launch plan by its mode and turns the outcome into an exit status. The self-test
 * and the device listing finish on their own, while the window and browser modes hold the calling
 * thread until the rack ends. When the window library cannot be loaded, the window mode falls back
 * to the same browser host that the browser mode uses.
 */
#include "app/launch.hpp"

#include <iostream>

#include "app/desktop.hpp"
#include "app/selftest.hpp"
#include "audio/devices.hpp"
#include "base/error.hpp"
#include "server/rack_server.hpp"

namespace vk {

namespace {

int run_browser(const LaunchPlan& plan, std::ostream& out, std::ostream& err) {
  out << "Velmora Karaoke \u2014 the rack is opening in your browser.\n"
      << "Audio is OFF. Press the big KARAOKE switch when you are ready to sing." << std::endl;
  ServeOptions so;
  so.http_port = plan.http_port;
  so.ws_port = plan.ws_port;
  so.open_browser = plan.open_browser;
  so.preset = plan.preset;
  so.enable_asio = plan.enable_asio;
  so.verbose = plan.verbose;
  so.block = true;
  so.out = &out;
  try {
    // ServeExit is caught first because it carries its own exit status; the other handlers give 1.
    serve(std::move(so));
  } catch (const ServeExit& e) {
    err << e.what() << std::endl;
    return e.status;
  } catch (const Error& e) {
    err << e.kind() << ": " << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    err << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int run_launch(const LaunchPlan& plan, std::ostream& out, std::ostream& err) {
  switch (plan.mode) {
    case LaunchMode::SelfTest:
      return run_selftest(plan.enable_asio, out, err);
    case LaunchMode::Devices:
      for (const auto& line : device_listing_lines(plan.enable_asio)) out << line << "\n";
      out << std::flush;
      return 0;
    case LaunchMode::Window: {
      std::unique_ptr<WindowLibrary> library;
      // Only the load is guarded, so a failure inside run_desktop never opens a browser as well.
      try {
        library = load_window_library();
      } catch (const WindowUnavailable& e) {
        out << "Desktop window unavailable (" << e.what() << "); opening in your browser instead."
            << std::endl;
        return run_browser(browser_fallback(plan), out, err);
      }
      out << "Velmora Karaoke \u2014 opening the rack.\n"
          << "Audio is OFF. Press the big KARAOKE switch when you are ready to sing." << std::endl;
      return run_desktop(*library, plan, out, err);
    }
    case LaunchMode::Browser:
      return run_browser(plan, out, err);
  }
  // Reached only when mode holds a value outside the four cases, which counts as failure.
  return 1;
}

}  // namespace vk
