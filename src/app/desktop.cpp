/*
 * Runs the rack server and a native window in one process: the server starts first, the window
 * opens on its URL, and the library's loop holds the thread until it ends. The page's calls, the
 * closing event and the window options share one Api, built on the saved window state. Two entry
 * points wrap this, one taking a launch plan and one its own command line, and both turn failures
 * into an exit status.
 */
#include "app/desktop.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "server/rack_server.hpp"
#include "window/api.hpp"
#include "window/fatal.hpp"

namespace vk {

namespace {

constexpr const char* kTitle = "Velmora Karaoke";

// The kind comes from the project's own Error when it is one; ServeExit gets a fixed name, and
// everything else is "Exception".
std::string describe_failure(const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  const std::string kind = error                                ? error->kind()
                           : dynamic_cast<const ServeExit*>(&e) ? "ServeExit"
                                                                : "Exception";
  return std::string("Failure while starting the desktop window:\n") + kind + ": " + e.what();
}

}  // namespace

int run_window(WindowLibrary& library, const DesktopOptions& o) {
  library.set_drag_only_marked_regions(true);
  ServeOptions so;
  so.http_port = o.http_port;
  so.ws_port = o.ws_port;
  so.open_browser = false;
  so.preset = o.preset.value_or(DEFAULT_PRESET);
  so.enable_asio = o.enable_asio;
  so.verbose = o.verbose;
  // serve() must return here, because the window loop below needs this thread.
  so.block = false;
  so.out = o.out;
  std::unique_ptr<RackServer> server = serve(std::move(so));
  RackServer* running = server.get();

  // The page's calls may still be in flight on the library's worker when the
  // window has gone, so the bridge shares the Api.
  std::string why;
  WindowStateFile file(WindowStateFile::default_dir(&why));
  if (!file.dir()) file.log_runtime_error("window-state", why);
  auto api = std::make_shared<Api>(std::move(file), library.virtual_desktop());
  WindowEvents events;
  events.closing = [api] {
    api->remember_geometry();
    return true;
  };
  // Uses a plain pointer, valid during library.run() because the server lives in the enclosing
  // scope. Exceptions from stop() end here rather than reaching the window library.
  events.closed = [running] {
    try {
      running->stop();
    } catch (...) {
    }
  };
  NativeWindow& window = library.create_window(
      api->window_options(kTitle, server->url()),
      [api](const std::string& op, const Json& args) { return api->call(op, args); }, std::move(events));
  // The Api supplies the options the window is created with, so the window can be attached only
  // now.
  api->attach(&window);
  library.run(o.debug);
  server->stop();
  return 0;
}

int run_desktop(WindowLibrary& library, const LaunchPlan& plan, std::ostream& out, std::ostream& err) {
  DesktopOptions o;
  o.http_port = plan.http_port;
  o.ws_port = plan.ws_port;
  o.preset = plan.preset;
  o.enable_asio = plan.enable_asio;
  o.verbose = plan.verbose;
  o.out = &out;
  const WindowStateFile file(WindowStateFile::default_dir());
  try {
    run_window(library, o);
    return 0;
  } catch (const ServeExit& e) {
    // Status 0 with no text is an ordinary end; status 0 with text is still shown.
    if (e.status == 0 && std::string(e.what()).empty()) return 0;
    return show_fatal(describe_failure(e), std::string(e.what()), file, &library, err);
  } catch (const std::exception& e) {
    return show_fatal(describe_failure(e), std::nullopt, file, &library, err);
  }
}

int window_main(int argc, const char* const* argv) {
  CLI::App app("Velmora Karaoke, desktop window");
  DesktopOptions o;
  std::string preset;
  app.add_option("--port", o.http_port, "HTTP port")->check(CLI::Range(0, 65535));
  app.add_option("--ws-port", o.ws_port, "WebSocket port")->check(CLI::Range(0, 65535));
  auto* preset_opt = app.add_option("--preset", preset, "boot preset");
  app.add_flag("--asio", o.enable_asio, "use ASIO (exclusive device access, lower latency)");
  app.add_flag("--debug", o.debug, "open devtools");
  app.add_flag("-v,--verbose", o.verbose, "log HTTP requests");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (preset_opt->count()) o.preset = preset;
  int status = 0;
  try {
    const WindowStateFile file(WindowStateFile::default_dir());
    // Declared outside the inner try so its handler can pass the library on; it is null when
    // loading itself failed.
    std::unique_ptr<WindowLibrary> library;
    try {
      library = load_window_library();
      status = run_window(*library, o);
    } catch (const ServeExit&) {
      // Without this rethrow the std::exception handler below would show a ServeExit as a fatal
      // error.
      throw;
    } catch (const std::exception& e) {
      status = show_fatal(describe_failure(e), std::nullopt, file, library.get(), std::cerr);
    }
  } catch (const ServeExit& e) {
    // A request to end the program is not caught here: it ends with its text.
    std::cerr << e.what() << std::endl;
    status = e.status;
  }
  // Reached after a handled failure as well as after a normal run.
  restore_default_mic();
  return status;
}

}  // namespace vk
