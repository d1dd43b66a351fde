#pragma once
// Labelled test songs: a seed decides a key, tempo, meter, progression and
// arrangement (drums, bass, pads, lead); `compose` lays the song down as MIDI
// tracks for any General MIDI synthesiser to render.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "smf.hpp"

namespace vk::songgen {

/// Ticks per quarter note of every generated file.
inline constexpr int DIVISION = 480;

enum class Meter { four_four, three_four, six_eight };

/// Everything that decides a song. `plan_from_seed` fills it from a seed;
/// tests may also write one by hand.
struct SongPlan {
  std::uint32_t seed = 0;  ///< drives every choice `compose` makes
  int tonic = 0;           ///< pitch class, 0 = C
  bool minor = false;      ///< mode: natural minor (harmonic V where the progression says so)
  double bpm = 120.0;      ///< beats per minute; in 6/8 the beat is the dotted quarter
  Meter meter = Meter::four_four;
  int count_in_bars = 0;       ///< drums-only bars before the first chord
  bool off_tonic = false;      ///< the first chord is not the tonic chord
  int progression_a = 0;       ///< index into the mode's opening progressions (see song.cpp)
  int progression_b = 0;       ///< index into the mode's tonic-first progressions
  double target_seconds = 45;  ///< approximate length of the music after the count-in
  int pad_program = 89, bass_program = 33, lead_program = 80;
  bool lead_from_start = false;  ///< else the lead enters with the second phrase
  bool fade_out = false;         ///< the last phrases fade to silence instead of ending on the tonic
};

/// The seed's song: key = seed mod 24 (so 24 consecutive seeds cover every key,
/// major C..B then minor C..B), the rest drawn from std::mt19937(seed).
SongPlan plan_from_seed(std::uint32_t seed);

/// The song as format-1 tracks: a tempo map, then drums, bass, pads and lead.
std::vector<MidiTrack> compose(const SongPlan& plan);

/// The label: tonic name, mode, bpm, meter ("4/4", "3/4", "6/8"), count-in
/// bars, off-tonic and fade-out flags, first chord, instruments, the music's length in
/// seconds (without the synthesiser's release tail) and the seed.
Json label(const SongPlan& plan);

/// "C", "C#", ... "B".
const std::string& pitch_class_name(int pc);
const char* meter_name(Meter m);

}  // namespace vk::songgen
