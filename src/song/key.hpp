#pragma once
// Key detection: a compressed, nearest-pitch-class chromagram collapsed to one
// pitch-class distribution and correlated (Pearson) with a key profile rotated
// to each of the twelve tonics in both modes. An optional front-weighted
// distribution scores the excerpt's opening and is blended with the plain
// average, which tells a major loop from its relative minor when both use the
// same chords in rotated order.
//
// Every function here is pure (no clock, no random numbers) and may run on any
// thread except the audio thread. Non-finite samples are read as silence.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

/// Tonic names; the index is the pitch class.
extern const std::array<std::string, 12> PITCH_CLASSES;
/// Profile names, in this order.
extern const std::vector<std::string> PROFILE_NAMES;
inline constexpr std::string_view DEFAULT_PROFILE = "BB";

inline constexpr int CHROMA_NFFT = 4096;       // samples per chromagram frame
inline constexpr int CHROMA_HOP = 2048;        // samples between frame starts
inline constexpr double CHROMA_FMIN = 55.0;    // Hz, lowest bin pooled
inline constexpr double CHROMA_FMAX = 5000.0;  // Hz, highest bin pooled
inline constexpr double CHROMA_GAMMA = 10.0;   // compression strength
inline constexpr double ONSET_TAU_S = 1.0;     // time constant of the front weighting
inline constexpr double KEY_ONSET_WEIGHT = 0.7;
inline constexpr double KEY_CONF_THRESHOLD = 0.05;

/// A profile's major and minor weights, tonic at index 0.
struct KeyProfile {
  std::string name;
  std::array<double, 12> major;
  std::array<double, 12> minor;
};
/// The five profiles, in PROFILE_NAMES order.
const std::vector<KeyProfile>& key_profiles();

/// The result of key detection. The field order is part of the interface.
struct KeyEstimate {
  std::string tonic;                // one of PITCH_CLASSES
  std::string mode;                 // "major" or "minor"
  double confidence = 0.0;          // in [0, 1]: lead of the winner over the runner-up
  double score = 0.0;               // winning (blended) correlation
  std::string runner_up;            // "A minor"
  double runner_up_score = 0.0;     // its correlation
  std::string profile;              // profile name used
  std::array<double, 12> chroma{};  // plain time average, sum-normalised (never the blend)
};

/// Frames x 12 pitch-class energies (each row sums to 1 or is all zero) and
/// each frame's start time in seconds.
struct Chromagram {
  std::vector<std::array<double, 12>> chroma;
  std::vector<double> times;
};

/// One entry of key_scores: a tonic, a mode and its correlation.
struct KeyScore {
  int pitch_class = 0;
  std::string mode;  // "major" or "minor"
  double score = 0.0;
  std::string tonic() const;
  /// "A minor".
  std::string name() const;
};

/// The chromagram of a signal (padded to one frame when shorter).
Chromagram chromagram(std::span<const double> signal, double samplerate = 48000.0, int frame = CHROMA_NFFT,
                      int hop = CHROMA_HOP, double fmin = CHROMA_FMIN, double fmax = CHROMA_FMAX,
                      double gamma = CHROMA_GAMMA);
Chromagram chromagram(std::span<const float> signal, double samplerate = 48000.0, int frame = CHROMA_NFFT,
                      int hop = CHROMA_HOP, double fmin = CHROMA_FMIN, double fmax = CHROMA_FMAX,
                      double gamma = CHROMA_GAMMA);

/// The pitch class each rfft bin of a frame pools into, or -1 for a bin
/// outside [fmin, fmax] (nearest equal-tempered note, halves to even).
std::vector<int> chroma_bin_classes(double samplerate, int frame, double fmin = CHROMA_FMIN,
                                    double fmax = CHROMA_FMAX);

/// One distribution summing to 1 (or all zero): the mean of the rows, or with
/// a time constant the rows weighted by exp(-t / tau), t being the frame time
/// (or its index when no times are given).
std::array<double, 12> chroma_vector(const std::vector<std::array<double, 12>>& chroma,
                                     const std::vector<double>* times = nullptr,
                                     std::optional<double> tau = std::nullopt);

/// Pearson correlation with the profile rotated to every key: 24 entries,
/// major C..B then minor C..B. ValueError for an unknown profile.
std::vector<KeyScore> key_scores(const std::array<double, 12>& vector,
                                 std::string_view profile = DEFAULT_PROFILE);

/// Key detection. A caller holding a chromagram (to score several profiles
/// over the same audio) passes it and the signal is not read.
KeyEstimate detect_key(std::span<const float> signal, double samplerate = 48000.0,
                       std::string_view profile = DEFAULT_PROFILE, double onset_weight = KEY_ONSET_WEIGHT,
                       double onset_tau_s = ONSET_TAU_S, const Chromagram* chroma = nullptr);
KeyEstimate detect_key(std::span<const double> signal, double samplerate = 48000.0,
                       std::string_view profile = DEFAULT_PROFILE, double onset_weight = KEY_ONSET_WEIGHT,
                       double onset_tau_s = ONSET_TAU_S, const Chromagram* chroma = nullptr);

/// The autotune scale of a detected mode: "major" -> "major", "minor" -> "natural_minor".
std::string mode_scale(std::string_view mode);

}  // namespace vk
