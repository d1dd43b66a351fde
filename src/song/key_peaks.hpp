#pragma once
// The peak-picked whole-file key, chosen by the machine setting
// "song_key_method" ("blend", the default, or "peaks"). The same setting
// chooses the rolling analyser's key (`PeakKeyTracker`, key_rolling.hpp).
//
// The default whole-file key blends the plain time average of the chromagram
// with a front-weighted one, which reads the opening: right for a song that
// starts on its tonic chord, wrong for one that opens on another chord or with
// a drums-only count-in. Its nearest-bin front end also lets drums and the
// skirts of loud partials fill every pitch class. The peak-picked analysis:
//
// - keeps only the spectral peaks of each frame (local maxima between 55 Hz
//   and 2 kHz, placed by parabolic interpolation of the log magnitude before
//   they are given a pitch class);
// - scores the plain average of the whole song, blended with a short
//   front-weighted average that starts at the first tonal frame (so a count-in
//   is skipped) and a short end-weighted average that ends at the last audible
//   frame (songs that open away from their tonic usually close on it);
// - correlates with the "AE" profile, whose minor keeps the flat seventh that
//   natural-minor songs use ("BB" weights it 0.92 of 21, so an Aeolian song
//   reads as its relative major).
//
// Pure functions, for the song-feed worker or a control thread, never the
// audio thread.

#include <span>
#include <string_view>
#include <vector>

#include "song/key.hpp"

namespace vk {

class Settings;

/// The settings key and its values.
inline constexpr std::string_view SONG_KEY_METHOD = "song_key_method";
enum class WholeKeyMethod { blend, peaks };

inline constexpr std::string_view PEAKS_PROFILE = "AE";
inline constexpr double PEAKS_FMAX = 2000.0;      // Hz, highest peak pooled
inline constexpr double PEAKS_HEAD_WEIGHT = 0.2;  // share of the front-weighted average
inline constexpr double PEAKS_TAIL_WEIGHT = 0.2;  // share of the end-weighted average
inline constexpr double PEAKS_TAU_S = 1.0;        // time constant of both
inline constexpr double PEAKS_AUDIBLE = 0.01;     // frame peak / loudest frame peak (-40 dB)
inline constexpr double PEAKS_TONAL_TRIAD = 0.5;  // share of a row on its best triad

/// "peaks" selects the peak-picked analysis; anything else (the default
/// "blend", a missing key, an unknown value) the onset-weighted blend.
WholeKeyMethod whole_key_method(const Settings& settings);

/// A chromagram of spectral peaks and each frame's largest kept magnitude.
struct PeakChromagram {
  Chromagram chroma;
  std::vector<double> level;
};

/// For each frame (symmetric Hann, real FFT magnitudes, frames and times as
/// `chromagram`) the bins within [fmin, fmax] that are local maxima; each is
/// placed at k + p, p = (a - c) / (2 (a - 2b + c)) from the log magnitudes
/// a, b, c of bins k - 1, k, k + 1, takes the pitch class of its nearest
/// equal-tempered note and contributes log(1 + gamma * m / peak), m being its
/// interpolated magnitude and peak the frame's largest kept magnitude. Rows
/// sum to 1 or stay zero.
PeakChromagram peak_chromagram(std::span<const float> signal, double samplerate = 48000.0,
                               int frame = CHROMA_NFFT, int hop = CHROMA_HOP, double fmin = CHROMA_FMIN,
                               double fmax = PEAKS_FMAX, double gamma = CHROMA_GAMMA);

/// The peak-picked key of a whole song (see the top of this file). The
/// estimate's `score` is the blended correlation, `confidence` as for
/// `detect_key`, `profile` "AE" and `chroma` the plain average.
KeyEstimate detect_key_peaks(std::span<const float> signal, double samplerate = 48000.0);

/// The estimate of 24 key scores (any order): the best and the runner-up
/// (equal scores keep major before minor, C upward), the confidence as for
/// `detect_key`, `profile` and `chroma` as given.
KeyEstimate ranked_estimate(std::vector<KeyScore> scores, std::string_view profile,
                            const std::array<double, 12>& chroma);

/// The whole-file key by the chosen method: `blend` is exactly
/// `detect_key(samples, samplerate, profile)`; `peaks` is `detect_key_peaks`,
/// which always scores with PEAKS_PROFILE.
KeyEstimate detect_whole_key(std::span<const float> samples, double samplerate, std::string_view profile,
                             WholeKeyMethod method);

}  // namespace vk
