/*
 * Turns a frequency into the nearest note of a scale, or into a note name with its offset in
 * cents. Both work on fractional MIDI numbers, where a semitone is 1. The name-based lookup
 * resolves key and scale to table positions, then hands over to the indexed one, which needs valid
 * positions. A key's position doubles as its pitch class, so the key table's order matters.
 */
#include "pitch/scales.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "base/repr.hpp"

namespace vk {

const std::vector<std::string>& autotune_keys() {
  static const std::vector<std::string> keys{"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return keys;
}

const std::vector<ScaleDef>& autotune_scales() {
  static const std::vector<ScaleDef> scales{
      {"major", {0, 2, 4, 5, 7, 9, 11}},
      {"natural_minor", {0, 2, 3, 5, 7, 8, 10}},
      {"harmonic_minor", {0, 2, 3, 5, 7, 8, 11}},
      {"melodic_minor", {0, 2, 3, 5, 7, 9, 11}},
      {"dorian", {0, 2, 3, 5, 7, 9, 10}},
      {"phrygian", {0, 1, 3, 5, 7, 8, 10}},
      {"lydian", {0, 2, 4, 6, 7, 9, 11}},
      {"mixolydian", {0, 2, 4, 5, 7, 9, 10}},
      {"major_pentatonic", {0, 2, 4, 7, 9}},
      {"minor_pentatonic", {0, 3, 5, 7, 10}},
      {"blues", {0, 3, 5, 6, 7, 10}},
      {"chromatic", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  return scales;
}

const std::vector<std::pair<std::string, double>>& autotune_voice_ranges() {
  static const std::vector<std::pair<std::string, double>> ranges{
      {"bass", 70.0}, {"baritone", 87.0}, {"tenor", 110.0}, {"alto", 147.0}, {"soprano", 196.0}};
  return ranges;
}

double midi_of(double f0) { return 69.0 + 12.0 * std::log2(f0 / 440.0); }

double snap_hz_indexed(double f0, int key_index, int scale_index) {
  // Written as a negation so that NaN also returns 0.0.
  if (!(f0 > 0.0)) return 0.0;
  const double m = midi_of(f0);
  double best = 0.0, best_dist = 0.0;
  bool first = true;
  for (int d : autotune_scales()[scale_index].degrees) {
    // Wraps past the octave: key 9 with degree 4 gives 13 % 12 = 1.
    const int q = (key_index + d) % 12;
    // Picks the octave of q closest to m: for m = 69.4 and q = 9, 60.4 / 12 rounds to 5, giving
    // 69.
    const double candidate = q + 12.0 * std::nearbyint((m - q) / 12.0);
    const double dist = std::abs(candidate - m);
    if (first || dist < best_dist) {  // an exact tie keeps the earlier degree
      best = candidate;
      best_dist = dist;
      first = false;
    }
  }
  return 440.0 * std::exp2((best - 69.0) / 12.0);
}

double snap_hz(double f0, std::string_view key, std::string_view scale) {
  // Comes before the name checks, so an unknown key or scale throws only for a positive f0.
  if (!(f0 > 0.0)) return 0.0;
  const auto& scales = autotune_scales();
  int scale_index = -1;
  for (std::size_t i = 0; i < scales.size(); ++i)
    if (scales[i].name == scale) scale_index = static_cast<int>(i);
  if (scale_index < 0) {
    std::vector<std::string> names;
    for (const auto& s : scales) names.push_back(s.name);
    std::sort(names.begin(), names.end());
    throw ValueError("unknown scale " + repr_str(scale) + "; known: " + repr_list(names));
  }
  const auto& keys = autotune_keys();
  const auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) throw ValueError("unknown key " + repr_str(key) + "; known: " + repr_list(keys));
  return snap_hz_indexed(f0, static_cast<int>(it - keys.begin()), scale_index);
}

NoteName note_name(double f0) {
  if (!(f0 > 0.0)) return {"--", 0, 0.0};
  const double m = midi_of(f0);
  const int n = static_cast<int>(std::nearbyint(m));
  // The remainder keeps the sign of n, so n = -1 needs the added 12 to index 11.
  const int pc = ((n % 12) + 12) % 12;
  // Floor keeps negative notes in the right octave: 69 gives 4, -1 gives -2.
  const int octave = static_cast<int>(std::floor(n / 12.0)) - 1;
  return {autotune_keys()[pc], octave, (m - n) * 100.0};
}

}  // namespace vk
