// velmora-audio: the audio layer on the command line (device listing and the
// zero-gain existence check).
#include <CLI/CLI.hpp>
#include <iostream>

#include "audio/devices.hpp"
#include "audio/measure.hpp"
#include "base/error.hpp"

// The listing and the existence check exit with 0 once they return, while a caught exception or a
// call asking for neither exits with 1. CLI11_PARSE returns early with CLI11's own code for --help
// and for bad options. With --list present, --existence-check is ignored.
int main(int argc, char** argv) {
  CLI::App app("karaoke engine audio I/O", "velmora-audio");
  bool list = false, allow_audio = false, no_asio = false;
  double seconds = 0.0;
  app.add_flag("--list", list, "enumerate devices (opens nothing)");
  app.add_option("--existence-check", seconds,
                 "run the zero-gain existence check for this many seconds (at most 3.0)");
  app.add_flag("--allow-audio", allow_audio,
               "give the permission; needed together with KARAOKE_OFFLINE unset");
  app.add_flag("--no-asio", no_asio, "never enable the ASIO host API");
  CLI11_PARSE(app, argc, argv);
  try {
    if (list) {
      for (const auto& line : vk::device_listing_lines(!no_asio)) std::cout << line << "\n";
      return 0;
    }
    // Zero doubles as "not asked for": `--existence-check 0` falls through to the help text and
    // exit code 1.
    if (seconds != 0.0) {
      vk::ExistenceOptions o;
      o.seconds = seconds;
      o.allow_audio = allow_audio;
      o.enable_asio = !no_asio;
      vk::existence_check(o);
      return 0;
    }
  } catch (const vk::Error& e) {
    std::cerr << e.kind() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "RuntimeError: " << e.what() << "\n";
    return 1;
  }
  std::cout << app.help();
  return 1;
}
