/*
 * Holds the chord tables for both modes and turns a song plan into tick positions. `layout`
 * derives a bar length from tempo and meter, fits whole four-chord phrases to the target duration,
 * then adds the count-in and closing bar. The progressions it returns are pointers into
 * function-local static lists, so they outlive the `Layout`.
 */
#include "harmony.hpp"

#include <algorithm>
#include <cmath>

namespace vk::songgen {

namespace {

constexpr Chord I{0, Quality::major, "I"}, ii{2, Quality::minor, "ii"}, iii{4, Quality::minor, "iii"},
    IV{5, Quality::major, "IV"}, V{7, Quality::major, "V"}, vi{9, Quality::minor, "vi"};
// Roots count from the same tonic as the major set. The minor lists also borrow the major V above,
// whose third is the key's raised seventh.
constexpr Chord i{0, Quality::minor, "i"}, iv{5, Quality::minor, "iv"}, v{7, Quality::minor, "v"},
    III{3, Quality::major, "III"}, VI{8, Quality::major, "VI"}, VII{10, Quality::major, "VII"};

}  // namespace

const std::vector<Progression>& tonic_first(bool minor) {
  static const std::vector<Progression> major_list{{I, V, vi, IV}, {I, IV, V, IV},  {I, vi, IV, V},
                                                   {I, IV, vi, V}, {I, iii, IV, V}, {I, IV, I, V}};
  static const std::vector<Progression> minor_list{{i, VI, III, VII}, {i, iv, v, i},  {i, VII, VI, VII},
                                                   {i, iv, VII, III}, {i, VI, iv, V}, {i, iv, V, i}};
  return minor ? minor_list : major_list;
}

const std::vector<Progression>& off_tonic(bool minor) {
  static const std::vector<Progression> major_list{
      {vi, IV, I, V}, {IV, I, V, vi}, {IV, V, I, I}, {ii, V, I, vi}, {V, vi, IV, I}};
  static const std::vector<Progression> minor_list{
      {VI, VII, i, i}, {iv, V, i, i}, {VI, III, VII, i}, {III, VII, i, iv}, {VI, iv, V, i}};
  return minor ? minor_list : major_list;
}

Chord tonic_chord(bool minor) { return minor ? i : I; }

// In A minor (tonic 9), V gives root (9 + 7) % 12 = 4, then 8 and 11: E, G#, B. `tonic` must not
// be negative, because % would keep the sign.
std::array<int, 3> chord_pitch_classes(const Chord& c, int tonic) {
  int third = c.quality == Quality::major ? 4 : 3;
  int fifth = c.quality == Quality::diminished ? 6 : 7;
  int root = (tonic + c.root) % 12;
  return {root, (root + third) % 12, (root + fifth) % 12};
}

std::string progression_name(const Progression& p) {
  std::string s;
  for (const Chord& c : p) s += (s.empty() ? "" : " ") + std::string(c.roman);
  return s;
}

Layout layout(const SongPlan& plan) {
  Layout l{};
  double quarter_bpm = plan.bpm;
  switch (plan.meter) {
    case Meter::four_four:
      l.beat_ticks = DIVISION, l.beats_per_bar = 4, l.subdivisions = 2;
      break;
    case Meter::three_four:
      l.beat_ticks = DIVISION, l.beats_per_bar = 3, l.subdivisions = 2;
      break;
    case Meter::six_eight:
      l.beat_ticks = DIVISION * 3 / 2, l.beats_per_bar = 2, l.subdivisions = 3;
      // MIDI tempo counts quarters, and a dotted-quarter beat holds one and a half: 80 beats a
      // minute become 120 quarters.
      quarter_bpm = plan.bpm * 1.5;
      break;
  }
  l.bar_ticks = l.beat_ticks * static_cast<std::uint32_t>(l.beats_per_bar);
  l.us_per_quarter = static_cast<std::uint32_t>(std::lround(60e6 / quarter_bpm));
  l.seconds_per_tick = l.us_per_quarter * 1e-6 / DIVISION;
  double bar_s = l.bar_ticks * l.seconds_per_tick;
  l.bars_per_chord = bar_s < 1.5 ? 2 : 1;
  double phrase_s = 4.0 * l.bars_per_chord * bar_s;
  // At 120 bpm in 4/4 a bar lasts 2 s and a phrase 8 s, so a 45 s target gives 5.625, rounded to 6
  // phrases.
  l.phrases = std::clamp(static_cast<int>(std::lround(plan.target_seconds / phrase_s)), 2, 64);
  l.music_start = static_cast<std::uint32_t>(plan.count_in_bars) * l.bar_ticks;
  const int final_bars = plan.fade_out ? 0 : 1;
  l.end =
      l.music_start + static_cast<std::uint32_t>(l.phrases * 4 * l.bars_per_chord + final_bars) * l.bar_ticks;
  const auto& opening = plan.off_tonic ? off_tonic(plan.minor) : tonic_first(plan.minor);
  const auto& second = tonic_first(plan.minor);
  // The modulo fits the index to the list in use: 5 is valid among the six tonic-first entries but
  // wraps to 0 among the five off-tonic ones.
  l.a = &opening[static_cast<std::size_t>(plan.progression_a) % opening.size()];
  l.b = &second[static_cast<std::size_t>(plan.progression_b) % second.size()];
  return l;
}

}  // namespace vk::songgen
