#pragma once
// Keys, scales and voice ranges of the autotune, and the two note helpers:
// `snap_hz` (nearest scale note) and `note_name` (tuner readout).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk {

/// Key names, sharps only; the index is the pitch class.
const std::vector<std::string>& autotune_keys();

/// One scale: its name and its degrees in semitones above the tonic.
struct ScaleDef {
  std::string name;
  std::vector<int> degrees;
};

/// The scales, in display order.
const std::vector<ScaleDef>& autotune_scales();

/// Voice range name to the shifter's lowest supported pitch in Hz, in order.
const std::vector<std::pair<std::string, double>>& autotune_voice_ranges();

/// Nearest note of the scale to f0 (equal temperament, A4 = 440 Hz); 0.0 for
/// f0 <= 0. An unknown scale or key is a ValueError naming the known ones.
double snap_hz(double f0, std::string_view key = "C", std::string_view scale = "major");
/// The same by table indices (no validation, no allocation: audio thread).
double snap_hz_indexed(double f0, int key_index, int scale_index);

/// A tuner reading: note name, octave (A4 = 440 Hz) and signed cents off.
struct NoteName {
  std::string name;
  int octave = 0;
  double cents = 0.0;
};

/// ("--", 0, 0.0) for f0 <= 0.
NoteName note_name(double f0);

/// MIDI note number of a frequency, unrounded: 69 + 12 log2(f / 440).
double midi_of(double f0);

}  // namespace vk
