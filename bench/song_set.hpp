#pragma once
// A labelled song set on disk (song_<seed>.json beside song_<seed>.wav, as
// scripts/song-set.sh writes them) and the scores the accuracy table uses.

#include <filesystem>
#include <string>
#include <vector>

namespace vk::bench {

/// One song's label.
struct LabelledSong {
  std::string name;  ///< file stem, "song_00001"
  int key = 0;       ///< 0..11 C..B major, 12..23 C..B minor
  double bpm = 0.0;  ///< the beat (dotted quarter in 6/8)
  std::string meter;
  int count_in_bars = 0;
  bool off_tonic = false;
  bool fade_out = false;
  std::filesystem::path wav;
};

/// Every labelled song in `dir` that has its WAV, sorted by name. A folder with
/// none is a RuntimeError naming it.
std::vector<LabelledSong> load_set(const std::filesystem::path& dir);

/// A WAV mixed down to mono, in both precisions the analysers take.
struct MonoAudio {
  std::vector<double> samples;
  std::vector<float> samples_f;
  int sample_rate = 0;
};

MonoAudio load_mono(const std::filesystem::path& wav);

/// 0..23 from a tonic name ("C#") and "major"/"minor"; -1 when unknown.
int key_index(const std::string& tonic, const std::string& mode);
/// "C# minor"; "none" for -1.
std::string key_name(int key);

/// How an estimated key relates to the reference (MIREX categories; the fifth
/// is the estimate a perfect fifth above the reference in the same mode).
enum class KeyRelation { exact, fifth, relative, parallel, other };
KeyRelation key_relation(int reference, int estimate);
/// MIREX weighted score: exact 1, fifth 0.5, relative 0.3, parallel 0.2, else 0.
double key_weight(KeyRelation r);

/// Within 4 % of the reference.
bool tempo_acc1(double reference, double estimate);
/// Within 4 % of the reference or of its double, half, triple or third.
bool tempo_acc2(double reference, double estimate);

}  // namespace vk::bench
