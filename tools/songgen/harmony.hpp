#pragma once
// The chords and progressions the song generator draws from, and the song's
// bar layout (count-in, phrases, final chord), shared by `compose` and `label`.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "song.hpp"

namespace vk::songgen {

enum class Quality { major, minor, diminished };

/// A chord relative to the tonic.
struct Chord {
  int root;  ///< semitones above the tonic
  Quality quality;
  const char* roman;
};

/// A four-chord progression.
using Progression = std::array<Chord, 4>;

/// Progressions that open on the tonic chord, for the mode.
const std::vector<Progression>& tonic_first(bool minor);
/// Progressions that open on another chord, for the mode.
const std::vector<Progression>& off_tonic(bool minor);
/// The tonic chord of the mode.
Chord tonic_chord(bool minor);
/// The chord's pitch classes (root, third, fifth) for a song's tonic.
std::array<int, 3> chord_pitch_classes(const Chord& c, int tonic);
/// "I V vi IV".
std::string progression_name(const Progression& p);

/// Where everything falls, in ticks.
struct Layout {
  std::uint32_t beat_ticks;  ///< quarter (4/4, 3/4) or dotted quarter (6/8)
  int beats_per_bar;         ///< 4, 3 or 2
  int subdivisions;          ///< eighth notes per beat: 2, or 3 in 6/8
  std::uint32_t bar_ticks;
  int bars_per_chord;         ///< 2 at fast tempos, else 1
  int phrases;                ///< four chords each, A A B B A A ...
  std::uint32_t music_start;  ///< end of the count-in
  std::uint32_t end;          ///< end of the final chord, or of the fade
  std::uint32_t us_per_quarter;
  double seconds_per_tick;
  const Progression* a;
  const Progression* b;
};

Layout layout(const SongPlan& plan);

}  // namespace vk::songgen
