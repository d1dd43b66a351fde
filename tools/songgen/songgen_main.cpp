// velmora-songgen: writes labelled test songs, one MIDI file and one JSON label
// per seed, for rendering with a General MIDI synthesiser.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/error.hpp"
#include "base/json.hpp"
#include "song.hpp"

using namespace vk::songgen;

// Each seed is planned, composed, compared with the file already in the folder, and labelled. An
// exception stops the run with exit code 2, leaving the files of earlier seeds in place.
int main(int argc, char** argv) {
  CLI::App app{"Writes labelled test songs (song_<seed>.mid and song_<seed>.json) into a folder."};
  std::string out = ".";
  std::uint32_t first = 1, count = 1;
  double seconds = 0.0;
  app.add_option("--out", out, "folder to write into (created when missing)");
  app.add_option("--first", first, "first seed");
  app.add_option("--count", count, "number of consecutive seeds");
  app.add_option("--seconds", seconds, "length of the music instead of the seed's (35 to 55 s)");
  CLI11_PARSE(app, argc, argv);
  try {
    std::filesystem::create_directories(out);
    for (std::uint32_t seed = first; seed < first + count; ++seed) {
      SongPlan plan = plan_from_seed(seed);
      // Applied after all the seed's draws, so the rest of the plan stays the same; zero keeps the
      // seed's own length.
      if (seconds > 0) plan.target_seconds = seconds;
      char stem[32];
      // Five digits is a minimum width: seed 42 gives song_00042, and the longest 32-bit seed
      // still fits the buffer.
      std::snprintf(stem, sizeof stem, "song_%05u", seed);
      std::filesystem::path base = std::filesystem::path(out) / stem;
      // An unchanged song keeps its file (and so its rendering).
      std::vector<std::uint8_t> bytes = encode_smf(compose(plan), DIVISION);
      std::ifstream old(base.string() + ".mid", std::ios::binary);
      // A missing file reads as empty, which never equals the encoded bytes, so a new song gets
      // written. The extra parentheses stop this from parsing as a function declaration.
      std::vector<std::uint8_t> before((std::istreambuf_iterator<char>(old)),
                                       std::istreambuf_iterator<char>());
      if (before != bytes) write_smf(base.string() + ".mid", compose(plan), DIVISION);
      std::ofstream(base.string() + ".json") << vk::dump_json(label(plan), 2) << "\n";
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-songgen: %s\n", e.what());
    return 2;
  }
  return 0;
}
