#pragma once
// 2x oversampler around a memoryless shaper: zero-stuff, half-band low-pass,
// shape at the 2x rate, half-band low-pass, decimate.

#include <array>

#include "dsp/scratch.hpp"

namespace vk {

/// Length of the half-band kernel.
inline constexpr int OS_TAPS = 31;
/// (OS_TAPS - 1) / 2: the whole path's delay in base-rate samples.
inline constexpr int OS_LATENCY = 15;

/// Runs a memoryless shaper at twice the sample rate. Both filter histories are
/// carried exactly, so the output does not depend on block boundaries; the
/// output lags the input by OS_LATENCY samples. Only taps that can be non-zero
/// are evaluated (the zero-stuffed samples and the half-band zeros add exact
/// zeros), which leaves the result unchanged.
class Oversampler2x {
 public:
  /// Builds the kernel, zeroes both tails and reserves for `max_block` frames.
  explicit Oversampler2x(int max_block = 128);

  /// Makes room for blocks of `max_block` frames (may allocate).
  void reserve(int max_block);

  /// y[0..n) = decimated, band-limited shaper(upsampled x). `shaper(buf, m)`
  /// transforms m 2x-rate samples in place, element by element. `y` may be `x`.
  template <typename Shaper>
  void process(const double* x, double* y, int n, Shaper&& shaper) {
    if (n <= 0) return;
    double* up = upsample(x, n);
    shaper(up, 2 * n);
    downsample(y, n);
  }

  /// Zeroes both tails.
  void reset();

  /// The normalised 31-tap kernel (DC gain 1).
  const std::array<double, OS_TAPS>& kernel() const { return kernel_; }

 private:
  /// Writes the 2n up-filtered samples after the down tail; returns them.
  double* upsample(const double* x, int n);
  /// Down-filters the 2n shaped samples and keeps every second one.
  void downsample(double* y, int n);

  std::array<double, OS_TAPS> kernel_{};
  // Base-rate history: the 15 previous inputs (the non-zero part of the
  // 30-sample zero-stuffed tail), then the block.
  Scratch64 xs_;
  // 2x-rate history: the 30-sample down tail, then the shaped block.
  Scratch64 ds_;
};

}  // namespace vk
