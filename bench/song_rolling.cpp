// song_rolling: the rolling analyser's key against a labelled song set, hop by
// hop, for each key method ("blend", the default, and "peaks"), printed as a
// Markdown table. Each song is loaded as "song_load" does (the whole file's key
// shown to a fresh adaptive layer at 0.0, then a new analyser) and played from
// its start in 128-frame blocks at 48 kHz; at every hop the analyser's estimate
// and the key the rack then holds (after the layer's gates and hysteresis) are
// compared with the label.
//   build/song_rolling build/songs/B [-j N]
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/chain.hpp"
#include "song/adaptive.hpp"
#include "song/decode.hpp"
#include "song/songsense.hpp"
#include "song/whole.hpp"
#include "song_set.hpp"

using namespace vk;
using namespace vk::bench;

namespace {

constexpr double RATE = 48000.0;
constexpr std::size_t BLOCK = 128;

struct Tally {
  long hops = 0, exact = 0, held = 0;
  double hop_ms_sum = 0.0, hop_ms_max = 0.0;
};

Tally play(const LabelledSong& song, WholeKeyMethod method) {
  const DecodedAudio track = load_audio(song.wav.string(), RATE);
  auto chain = Chain::boot_chain(RATE, static_cast<int>(BLOCK));
  AdaptiveLayer layer(*chain, true);
  const std::string profile = chain->get("adaptive", "key_profile").get<std::string>();
  const SongEstimate whole = analyse_whole(track.samples, RATE, nullptr, nullptr, profile, method);
  layer.observe_key(whole.key, 0.0);
  SongSense sense(chain.get(), 0.0, &layer, method);
  const std::string label = key_name(song.key);
  Tally t;
  const std::vector<float>& x = track.samples;
  for (std::size_t at = 0; at + BLOCK <= x.size(); at += BLOCK) {
    const auto start = std::chrono::steady_clock::now();
    const auto [key, tempo] = sense.step(std::span<const float>(x.data() + at, BLOCK), false);
    if (!key) continue;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    t.hop_ms_sum += ms;
    t.hop_ms_max = std::max(t.hop_ms_max, ms);
    ++t.hops;
    t.exact += key->tonic + " " + key->mode == label;
    const auto [tonic, scale] = layer.current_key();
    t.held += tonic + " " + (scale == "natural_minor" ? "minor" : scale) == label;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The rolling analyser's key, hop by hop, on a labelled song set."};
  std::string dir;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency() / 2);
  app.add_option("set", dir, "folder of song_<seed>.wav and .json (scripts/song-set.sh)")->required();
  app.add_option("-j,--jobs", jobs, "songs analysed at once");
  CLI11_PARSE(app, argc, argv);
  try {
    const std::vector<LabelledSong> songs = load_set(dir);
    std::printf("| %s, %zu songs | hops | estimate = label | rack holds the label | hop mean / max |\n",
                dir.c_str(), songs.size());
    std::printf("|---|---|---|---|---|\n");
    for (const auto& [method, name] :
         {std::pair{WholeKeyMethod::blend, "blend (default)"}, std::pair{WholeKeyMethod::peaks, "peaks"}}) {
      std::vector<Tally> tallies(songs.size());
      std::atomic<std::size_t> next{0};
      std::vector<std::thread> workers;
      for (unsigned w = 0; w < jobs; ++w)
        workers.emplace_back([&] {
          for (std::size_t i; (i = next++) < songs.size();) tallies[i] = play(songs[i], method);
        });
      for (auto& w : workers) w.join();
      Tally all;
      for (const Tally& t : tallies) {
        all.hops += t.hops, all.exact += t.exact, all.held += t.held;
        all.hop_ms_sum += t.hop_ms_sum, all.hop_ms_max = std::max(all.hop_ms_max, t.hop_ms_max);
      }
      const double n = static_cast<double>(std::max(all.hops, 1L));
      std::printf("| %s | %ld | %.3f | %.3f | %.1f / %.1f ms |\n", name, all.hops, all.exact / n,
                  all.held / n, all.hop_ms_sum / n, all.hop_ms_max);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "song_rolling: %s\n", e.what());
    return 2;
  }
  return 0;
}
