#pragma once
// The pitch-analysis ring: the most recent B samples of a signal that arrives
// one block at a time, handed to a pitch detector oldest first.
//
// Threads: `push` runs on the audio thread and allocates nothing. `window` and
// `latest` return fresh copies (they allocate: control threads and tests);
// `copy_latest` is the non-allocating form the audio thread uses. The ring
// holds no lock; its reader and writer share one thread in this system.

#include <cstdint>
#include <vector>

#include "base/block.hpp"
#include "base/json.hpp"

namespace vk {

/// Lowest pitch the detector searches, Hz.
inline constexpr double FMIN_HZ = 70.0;
/// Highest pitch the detector searches by default, Hz.
inline constexpr double FMAX_HZ = 1100.0;
/// Ring size B in samples: at 48 kHz the window after the longest lag spans
/// more than two periods of FMIN_HZ.
inline constexpr int ANALYSIS_B = 2160;
/// Nominal hop (one audio block), samples.
inline constexpr int ANALYSIS_HOP = 128;

/// One period of `fmin` rounded up: ceiling(rate / fmin) samples.
int tau_max_samples(double samplerate = 48000.0, double fmin = FMIN_HZ);
/// What a ring of `buffer_size` leaves after the longest lag.
int window_samples(double samplerate = 48000.0, double fmin = FMIN_HZ, int buffer_size = ANALYSIS_B);

/// Fixed-size ring of the newest samples, zero at start.
class AnalysisBuffer {
 public:
  /// A size that is not positive is a ValueError.
  explicit AnalysisBuffer(int size = ANALYSIS_B, double samplerate = 48000.0, int hop = ANALYSIS_HOP,
                          double fmin = FMIN_HZ);

  int size() const { return size_; }
  /// The hop the ring was built for; reported, never enforced.
  int hop() const { return hop_; }
  double sr() const { return sr_; }
  double fmin() const { return fmin_; }
  /// tau_max_samples of the ring's rate and fmin.
  int tau_max() const { return tau_max_samples(sr_, fmin_); }
  /// size - tau_max: the correlation window.
  int w() const { return size_ - tau_max(); }
  /// w / (rate / fmin), unrounded.
  double periods_at_fmin() const { return static_cast<double>(w()) / (sr_ / fmin_); }
  /// Whether the ring has been filled completely since the last reset.
  bool ready() const { return filled_ >= size_; }
  /// Samples written since the last reset, capped at size.
  int filled() const { return filled_; }
  /// Samples pushed since the last reset.
  std::int64_t pushed() const { return pushed_; }
  /// Non-empty pushes since the last reset.
  std::int64_t hops() const { return hops_; }

  /// {"B","hop","fmin","sr","tau_max","W","periods_at_fmin"} for reports.
  Json geometry() const;

  /// Appends one block, flattened frame by frame (a frames-by-2 block goes in
  /// as L0 R0 L1 R1 ...). An empty block changes nothing. Audio thread safe.
  AnalysisBuffer& push(Block block);
  /// Appends n contiguous samples.
  AnalysisBuffer& push(const float* samples, int n);

  /// A copy of the whole ring in time order, oldest first.
  OwnedBlock window() const;
  /// A copy of the newest n samples, oldest first; n above size is a ValueError.
  OwnedBlock latest(int n) const;
  /// Writes the newest n samples (n at most size) into out, oldest first,
  /// without allocating.
  void copy_latest(float* out, int n) const;

  /// Zeros the ring and every counter; returns the ring.
  AnalysisBuffer& reset();

 private:
  void write(float v);

  int size_;
  int hop_;
  double sr_;
  double fmin_;
  std::vector<float> ring_;
  int pos_ = 0;
  int filled_ = 0;
  std::int64_t pushed_ = 0;
  std::int64_t hops_ = 0;
};

}  // namespace vk
