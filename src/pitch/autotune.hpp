#pragma once
// The autotune rack unit (key "autotune"): pulls a sung note to the nearest
// note of a key and scale.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/param.hpp"

namespace vk {

/// Key names, sharps only; the index is the pitch class.
inline const std::vector<std::string>& autotune_keys() {
  static const std::vector<std::string> keys{"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return keys;
}

/// One scale: its name and its degrees in semitones above the tonic.
struct ScaleDef {
  std::string name;
  std::vector<int> degrees;
};

/// The scales, in display order.
inline const std::vector<ScaleDef>& autotune_scales() {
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

/// Voice range name to the shifter's lowest supported pitch (Hz), in order.
inline const std::vector<std::pair<std::string, double>>& autotune_voice_ranges() {
  static const std::vector<std::pair<std::string, double>> ranges{
      {"bass", 70.0}, {"baritone", 87.0}, {"tenor", 110.0}, {"alto", 147.0}, {"soprano", 196.0}};
  return ranges;
}

/// The autotune unit. Not built yet: its audio path is the identity.
class Autotune : public Placeholder {
 public:
  static constexpr int kBypass = 0;
  static constexpr int kStrength = 1;
  static constexpr int kRetuneMs = 2;
  static constexpr int kHumanize = 3;
  static constexpr int kKey = 4;
  static constexpr int kScale = 5;
  static constexpr int kFormantPreserve = 6;
  static constexpr int kMaxShiftSemitones = 7;
  static constexpr int kUnvoicedPassthrough = 8;
  static constexpr int kVoiceRange = 9;

  /// NAME "autotune", TITLE "Autotune" and the parameter table.
  static const GroupSpec& Spec() {
    static const GroupSpec spec = [] {
      std::vector<std::string> scale_names;
      for (const auto& s : autotune_scales()) scale_names.push_back(s.name);
      std::vector<std::string> range_names;
      for (const auto& r : autotune_voice_ranges()) range_names.push_back(r.first);
      return GroupSpec{
          "autotune",
          "Autotune",
          {p_bool("bypass", false, "BYPASS"), p_float("strength", 0.65, 0.0, 1.0, "", "lin", "STRENGTH"),
           p_float("retune_ms", 30, 0, 200, "ms", "log", "RETUNE"),
           p_float("humanize", 0.3, 0.0, 1.0, "", "lin", "HUMANIZE"),
           p_enum("key", "C", autotune_keys(), "KEY"), p_enum("scale", "major", scale_names, "SCALE"),
           p_bool("formant_preserve", true, "FORMANT"),
           p_float("max_shift_semitones", 2, 0, 12, "semitones", "lin", "MAX SHIFT"),
           p_bool("unvoiced_passthrough", true, "UNVOICED THRU"),
           p_enum("voice_range", "baritone", range_names, "VOICE RANGE")},
          {},
          "03",
          false};
    }();
    return spec;
  }

  explicit Autotune(double samplerate = 48000.0, int blocksize = 128)
      : Placeholder(Spec(), samplerate, blocksize) {
    bind(kBypass, "bypass");
    bind(kStrength, "strength");
    bind(kRetuneMs, "retune_ms");
    bind(kHumanize, "humanize");
    bind(kKey, "key");
    bind(kScale, "scale");
    bind(kFormantPreserve, "formant_preserve");
    bind(kMaxShiftSemitones, "max_shift_semitones");
    bind(kUnvoicedPassthrough, "unvoiced_passthrough");
    bind(kVoiceRange, "voice_range");
    reset();
  }
};

}  // namespace vk
