// song_score: key and tempo accuracy on a labelled song set, ours beside the
// peers (qm-dsp's key detector, aubio's tempo), printed as Markdown tables.
//   build/song_score build/songs/A [--details] [-j N]
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "song_methods.hpp"
#include "song_set.hpp"

using namespace vk::bench;

namespace {

struct Tally {
  double weighted = 0;
  int counts[5] = {};
};

// keys[m][i] is the key method m found for song i, so the outer index must follow `methods` and
// the inner one `songs`. A -1 there lands in the "other" column and weighs 0.
void print_key_table(const std::vector<LabelledSong>& songs, const std::vector<KeyMethod>& methods,
                     const std::vector<std::vector<int>>& keys) {
  // Returns song indices rather than copies, so one subset can look up both the label and every
  // method's result.
  auto subset = [&](auto pred) {
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < songs.size(); ++i)
      if (pred(songs[i])) idx.push_back(i);
    return idx;
  };
  // The groups are not a partition: a song with a count-in that is also off-tonic is in both of
  // the first two, and fade-outs are picked regardless of the rest. Only `plain` excludes the
  // first two.
  auto count_in = subset([](const LabelledSong& s) { return s.count_in_bars > 0; });
  auto off = subset([](const LabelledSong& s) { return s.off_tonic; });
  auto plain = subset([](const LabelledSong& s) { return s.count_in_bars == 0 && !s.off_tonic; });
  auto fade = subset([](const LabelledSong& s) { return s.fade_out; });
  // Mean weight over a subset. One exact, one fifth and two other give (1 + 0.5) / 4 = 0.375; an
  // empty subset scores 0.0 instead of dividing by zero.
  auto score = [&](std::size_t m, const std::vector<std::size_t>& idx) {
    double sum = 0;
    for (std::size_t i : idx) sum += key_weight(key_relation(songs[i].key, keys[m][i]));
    return idx.empty() ? 0.0 : sum / static_cast<double>(idx.size());
  };
  std::vector<std::size_t> all(songs.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::printf(
      "| Key, %zu songs | weighted | exact | fifth | relative | parallel | other | count-in (%zu) | "
      "off-tonic (%zu) | neither (%zu) | fade-out (%zu) |\n",
      songs.size(), count_in.size(), off.size(), plain.size(), fade.size());
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (std::size_t m = 0; m < methods.size(); ++m) {
    // Indexed by the enum's value, so the declaration order of KeyRelation must match the column
    // order in the header; reordering it would put counts under the wrong heading.
    int counts[5] = {};
    for (std::size_t i = 0; i < songs.size(); ++i)
      ++counts[static_cast<int>(key_relation(songs[i].key, keys[m][i]))];
    std::printf("| %s | **%.3f** | %d | %d | %d | %d | %d | %.3f | %.3f | %.3f | %.3f |\n",
                methods[m].name.c_str(), score(m, all), counts[0], counts[1], counts[2], counts[3], counts[4],
                score(m, count_in), score(m, off), score(m, plain), score(m, fade));
  }
}

// bpms[m][i] is laid out like the keys: method first, then song. A method that found no tempo and
// returned 0.0 simply misses.
void print_tempo_table(const std::vector<LabelledSong>& songs, const std::vector<TempoMethod>& methods,
                       const std::vector<std::vector<double>>& bpms) {
  // Must match the label's text exactly. A song with another meter still counts in the overall
  // columns, and a new entry here needs one more column in the separator row below.
  const char* meters[] = {"4/4", "3/4", "6/8"};
  std::printf("| Tempo, %zu songs | Acc1 | Acc2", songs.size());
  for (const char* m : meters) {
    int n = 0;
    for (const auto& s : songs) n += s.meter == m;
    std::printf(" | %s Acc1 / Acc2 (%d)", m, n);
  }
  std::printf(" |\n|---|---|---|---|---|---|\n");
  for (std::size_t m = 0; m < methods.size(); ++m) {
    // A null `meter` takes in every song. The denominator is the number of songs that pass the
    // filter, so 3 hits in 4 print as 75 and a meter with no songs prints 0.
    auto pct = [&](const char* meter, bool acc2) {
      int n = 0, hit = 0;
      for (std::size_t i = 0; i < songs.size(); ++i) {
        if (meter && songs[i].meter != meter) continue;
        ++n;
        hit += acc2 ? tempo_acc2(songs[i].bpm, bpms[m][i]) : tempo_acc1(songs[i].bpm, bpms[m][i]);
      }
      return n ? 100.0 * hit / n : 0.0;
    };
    std::printf("| %s | **%.1f %%** | **%.1f %%**", methods[m].name.c_str(), pct(nullptr, false),
                pct(nullptr, true));
    for (const char* meter : meters) std::printf(" | %.0f %% / %.0f %%", pct(meter, false), pct(meter, true));
    std::printf(" |\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Key and tempo accuracy on a labelled song set, ours beside qm-dsp and aubio."};
  std::string dir;
  bool details = false;
  int jobs = 4;
  app.add_option("set", dir, "folder of song_<seed>.json + .wav (scripts/song-set.sh)")->required();
  app.add_flag("--details", details, "one line per song");
  app.add_option("-j,--jobs", jobs, "songs analysed at once");
  CLI11_PARSE(app, argc, argv);
  try {
    std::vector<LabelledSong> songs = load_set(dir);
    std::vector<KeyMethod> key_methods = key_methods_list();
    std::vector<TempoMethod> tempo_methods = tempo_methods_list();
    // Sized in full before the threads start: each worker writes only the elements of the song it
    // claimed, and nothing is resized, so the results need no lock.
    std::vector<std::vector<int>> keys(key_methods.size(), std::vector<int>(songs.size()));
    std::vector<std::vector<double>> bpms(tempo_methods.size(), std::vector<double>(songs.size()));
    // Songs are analysed in parallel, each by every method in turn.
    std::vector<std::string> lines(songs.size());
    // The post-increment hands each index to exactly one worker, and a worker stops once its index
    // passes the end. Slow songs therefore do not hold up the others, as a fixed split would.
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i; (i = next++) < songs.size();) {
        // Decoded once per song, so every method gets identical samples.
        MonoAudio audio = load_mono(songs[i].wav);
        for (std::size_t m = 0; m < key_methods.size(); ++m) keys[m][i] = key_methods[m].run(audio);
        for (std::size_t m = 0; m < tempo_methods.size(); ++m) bpms[m][i] = tempo_methods[m].run(audio);
        std::string& line = lines[i];
        // Built here but printed only after the join, so lines from different threads cannot mix.
        line = fmt::format("{}  {:<9} {:5.1f} {}{}{}{} |", songs[i].name, key_name(songs[i].key),
                           songs[i].bpm, songs[i].meter, songs[i].count_in_bars ? " count-in" : "",
                           songs[i].off_tonic ? " off-tonic" : "", songs[i].fade_out ? " fade-out" : "");
        for (std::size_t m = 0; m < key_methods.size(); ++m)
          line += fmt::format(" {}={}", key_methods[m].name, key_name(keys[m][i]));
        line += " |";
        for (std::size_t m = 0; m < tempo_methods.size(); ++m)
          line += fmt::format(" {}={:.1f}", tempo_methods[m].name, bpms[m][i]);
      }
    };
    std::vector<std::thread> pool;
    // Zero or a negative -j still starts one worker.
    for (int t = 0; t < std::max(1, jobs); ++t) pool.emplace_back(worker);
    // The tables read what the workers wrote, so all of them must have finished first.
    for (auto& t : pool) t.join();
    // Printed in the name order load_set gives, whichever song finished first.
    if (details)
      for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    // The blank line sets the Markdown table apart from any detail lines before it.
    std::printf("\n");
    print_key_table(songs, key_methods, keys);
    std::printf("\n");
    print_tempo_table(songs, tempo_methods, bpms);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "song_score: %s\n", e.what());
    return 2;
  }
  return 0;
}
