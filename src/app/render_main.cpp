// velmora-render: renders a WAV file through the rack offline.
//
//   velmora-render [--preset NAME_OR_PATH] [--set UNIT.PARAM=JSONVALUE]...
//                  [--samplerate R] [--blocksize N] [--no-autotune] [--take OUT16.wav]
//                  INPUT.wav OUTPUT.wav
//
// Prints one JSON line with the summary; any problem exits with status 2 and
// one line naming it.

#include <CLI/CLI.hpp>
#include <iostream>

#include "app/render.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Render a WAV file through the Velmora Karaoke rack", "velmora-render"};
  vk::RenderOptions opts;
  std::string preset;
  double samplerate = 0;
  int blocksize = 0;
  app.add_option("--preset", preset, "preset name or path (default: the boot chain)");
  app.add_option("--set", opts.sets, "UNIT.PARAM=JSONVALUE, applied in order")->take_all();
  app.add_option("--samplerate", samplerate, "chain sample rate (default 48000)");
  app.add_option("--blocksize", blocksize, "frames per block (default 128)");
  app.add_flag("--no-autotune", opts.no_autotune,
               "take the autotune out of the path, as the live server does");
  std::string take;
  app.add_option("--take", take, "also record the output as a 16-bit take WAV, frame for frame");
  app.add_option("input", opts.input, "input WAV (mono, or 2-channel: mic 1, mic 2)")->required();
  app.add_option("output", opts.output, "output WAV (2-channel 32-bit float)")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "velmora-render: " << e.what() << "\n";
    return 2;
  }
  if (!preset.empty()) opts.preset = preset;
  if (app.count("--samplerate")) opts.samplerate = samplerate;
  if (app.count("--blocksize")) opts.blocksize = blocksize;
  if (app.count("--take")) opts.take = take;
  try {
    std::cout << vk::dump_json(vk::render_file(opts)) << std::endl;
  } catch (const vk::Error& e) {
    std::cerr << "velmora-render: " << e.kind() << ": " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "velmora-render: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
