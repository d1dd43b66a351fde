#pragma once
// Saturation: drive into a bounded curve at twice the sample rate, crossfaded
// with a dry path delayed by the oversampler's 15 samples, then trimmed.
// The asymmetric "tube" curve is followed by a 5 Hz DC blocker.

#include <array>
#include <atomic>

#include "base/param.hpp"
#include "dsp/biquad.hpp"
#include "dsp/oversampler.hpp"
#include "dsp/scratch.hpp"

namespace vk {

/// Oversampled waveshaper with three curves ("saturation"). Mono blocks.
class Saturation : public Effect {
 public:
  enum Index { kBypass, kDriveDb, kCurve, kMix, kOutputDb };
  /// Indices of the curve table, in the order of the "curve" values.
  enum Curve { kTanh, kSoftclip, kTube };
  /// Weight of the tube curve's second-order term.
  static constexpr double TUBE_ASYMMETRY = 0.2;
  /// Corner of the DC blocker that follows the asymmetric curve.
  static constexpr double DC_BLOCK_HZ = 5.0;
  /// The unit's delay while engaged, in samples.
  static constexpr int LATENCY = OS_LATENCY;

  /// The unit's parameter table.
  static const GroupSpec& Spec();
  explicit Saturation(double samplerate = 48000.0, int blocksize = 128);

  /// Resizes the working storage and recomputes the DC blocker for the rate.
  void set_rate(double samplerate, int blocksize) override;
  /// Empty oversampler tails, fresh DC blocker for the current rate, dry delay zeroed.
  void reset() override;
  /// A change of "curve" restarts the DC blocker (at the next block).
  void on_param_change(std::string_view name) noexcept override;
  /// (dry * (1 - mix) + wet * mix) * trim, rounded to 32-bit; lags the input
  /// by LATENCY samples. Blocks that are not mono, and empty blocks, pass through.
  Block process(Block block) noexcept override;
  /// LATENCY while engaged, 0 while bypassed.
  int latency_samples() const override { return bypass() ? 0 : LATENCY; }

  /// The DC blocker section (state inspection).
  const Biquad& dc_blocker() const { return dc_; }

  /// The curve `c` at u (the driven signal).
  static double shape(Curve c, double u);

 private:
  void set_dc_coeffs();

  Oversampler2x os_;
  Biquad dc_;
  std::atomic<bool> dc_restart_{false};
  std::array<double, LATENCY> held_{};
  Scratch64 x_;
  Scratch64 wet_;
  Scratch64 joined_;
  BlockBuffer out_;
};

}  // namespace vk
