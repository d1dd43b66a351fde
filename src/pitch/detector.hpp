#pragma once
// YIN pitch detector: difference function (cross term by FFT), cumulative
// mean normalised difference, absolute threshold with the first-dip rule,
// parabolic interpolation. Every estimate comes from its own window alone.
//
// Threads: a detector owns its FFT plans and work buffers, so one detector is
// used by one thread at a time. Construction plans every transform a window of
// up to `buffer_size` samples needs and may allocate; `detect` on such a
// window allocates nothing and takes no lock (audio thread safe). A longer
// window is planned on first use (allocates; control threads only).

#include <memory>
#include <optional>
#include <vector>

#include "base/block.hpp"
#include "pitch/analysis_buffer.hpp"

namespace vk {

/// Absolute threshold on the normalised difference.
inline constexpr double YIN_THRESHOLD = 0.1;
/// Linear RMS under which a window is declared unvoiced without analysis.
inline constexpr double SILENCE_RMS = 1e-07;

/// One frame's answer.
struct PitchEstimate {
  /// Fundamental in Hz; exactly 0.0 whenever the frame is unvoiced.
  double f0 = 0.0;
  /// 1 - dprime clipped to [0, 1].
  double confidence = 0.0;
  /// The only field a caller should branch on.
  bool voiced = false;
  /// Refined period in samples (the global minimum's for an analysed unvoiced frame).
  double tau = 0.0;
  /// Normalised difference at the chosen integer lag.
  double dprime = 1.0;
  /// RMS of the samples analysed.
  double rms = 0.0;
};

/// Lags and window length for a window of a given number of samples.
struct FrameGeometry {
  int tau_min = 0;
  int tau_max = 0;  // the longest lag in force for this window
  int w = 0;
};

/// A YIN detector with fixed configuration.
class PitchDetector {
 public:
  explicit PitchDetector(double samplerate = 48000.0, double fmin = FMIN_HZ, double fmax = FMAX_HZ,
                         double threshold = YIN_THRESHOLD, int buffer_size = ANALYSIS_B);
  ~PitchDetector();
  PitchDetector(const PitchDetector&) = delete;
  PitchDetector& operator=(const PitchDetector&) = delete;

  double sr() const { return sr_; }
  double fmin_requested() const { return fmin_requested_; }
  double fmax() const { return fmax_; }
  double threshold() const { return threshold_; }
  int buffer_size() const { return buffer_size_; }
  /// max(requested minimum, FMIN_HZ): the floor in force.
  double fmin_effective() const;
  /// max(2, ceil(rate / fmax)): the shortest lag searched.
  int tau_min() const;
  /// ceil(rate / fmin_effective): the longest lag once the window is full.
  int tau_max() const;

  /// Geometry for `available` samples, or none when too short for tau_min.
  std::optional<FrameGeometry> frame_geometry(int available) const;

  /// Estimate for a window, oldest sample first; every sample is used.
  PitchEstimate detect(const float* window, int n);
  PitchEstimate detect(Block window) { return detect(window.data, static_cast<int>(window.size())); }

 private:
  struct Plan;
  Plan& plan_for(int n_fft);

  double sr_;
  double fmin_requested_;
  double fmax_;
  double threshold_;
  int buffer_size_;
  std::vector<std::unique_ptr<Plan>> plans_;  // index k: transform size 2^k
  std::vector<double> x_;                     // the window widened to 64-bit
  std::vector<double> csum_;                  // running sum of squares
  std::vector<double> dprime_;                // normalised difference, 0..L
};

/// Result of `track`: one entry per complete frame.
struct PitchTrack {
  std::vector<double> time_s;
  std::vector<double> f0;
  std::vector<double> confidence;
  std::vector<bool> voiced;
};

/// Offline tracking over a whole signal with frames of `window_ms` every `hop_ms`.
PitchTrack track(const float* x, int n, double samplerate = 48000.0, double window_ms = 45.0,
                 double hop_ms = 10.0, double fmin = FMIN_HZ, double fmax = FMAX_HZ,
                 double threshold = YIN_THRESHOLD);

/// 1200 * log2(f / reference).
double hz_to_cents(double f, double reference);
/// 2^(cents / 1200).
double cents_to_ratio(double cents);

}  // namespace vk
