#pragma once
// Dynamics: a feed-forward soft-knee compressor and a noise gate with
// hysteresis and hold. Both detect with a linear-domain attack/release
// follower over |x| converted to dB, so the measured ratio equals the set one.

#include <atomic>

#include "base/param.hpp"
#include "dsp/envelope.hpp"
#include "dsp/scratch.hpp"

namespace vk {

/// Static gain computer: reduction in dB (>= 0) for a detector level, with a
/// quadratic soft knee `knee_db` wide centred on the threshold (hard at 0).
double gain_reduction_db(double level_db, double threshold_db, double ratio, double knee_db);
/// `gain_reduction_db` element by element; `gr` may be `level_db`.
void gain_reduction_db(const double* level_db, double* gr, int n, double threshold_db, double ratio,
                       double knee_db);

/// Relative margin around a level threshold inside which a linear envelope is
/// converted to dB before comparing; outside it the linear comparison decides
/// the same way (the dB conversion's rounding is some 1e-15 relative).
inline constexpr double kLevelMargin = 1e-9;

/// The envelope below which the gain computer surely gives no reduction:
/// 10^((threshold - knee/2) / 20), less the margin.
double no_reduction_below(double threshold_db, double knee_db);

/// The compressor's gain per sample for a block of linear detector levels
/// `e`, in place: 10^((makeup - GR) / 20) with GR = gain_reduction_db of the
/// level in dB, and 10^(makeup / 20) itself below `no_reduction_below` or
/// where GR is 0. Within 1e-14 relative of those formulas (block-wise ln and
/// e^x; see dsp/vecmath.hpp). Allocates nothing.
void gains_for_envelope(double* e, int n, double threshold_db, double ratio, double knee_db,
                        double makeup_db);

/// The gain computer's settings with the two levels it derives from them
/// (10^(makeup / 20) and `no_reduction_below`), worked out again only when a
/// setting moves.
struct GainComputer {
  double threshold_db = 0.0, ratio = 0.0, knee_db = 0.0, makeup_db = 0.0;
  double makeup_lin = 1.0, quiet = 0.0;
  bool valid = false;
  /// Brings the derived levels up to date with the given settings.
  void set(double threshold, double r, double knee, double makeup);
  /// `gains_for_envelope` with these settings.
  void gains(double* e, int n) const;
};

/// Feed-forward compressor with soft knee and make-up gain ("compressor").
/// Mono blocks. The last block's gain is published for the meter thread.
class Compressor : public Effect {
 public:
  enum Index { kBypass, kThresholdDb, kRatio, kAttackMs, kReleaseMs, kKneeDb, kMakeupDb, kSidechainExternal };
  /// The unit's parameter table.
  static const GroupSpec& Spec();
  explicit Compressor(double samplerate = 48000.0, int blocksize = 128);

  /// Resizes the working storage.
  void set_rate(double samplerate, int blocksize) override;
  /// New detector with the current times, gain [1.0], no sidechain, no meter value.
  void reset() override;
  /// Output = input * 10^((makeup - GR) / 20), rounded to 32-bit. Blocks that
  /// are not mono pass through unchanged.
  Block process(Block block) noexcept override;

  /// Detector level of |x| in dB into `out` (times brought up to date first).
  void detector_db(const double* x, double* out, int n);
  /// Per-sample linear gain for a detector input block, into `gain`.
  void gain_for(const double* detector, double* gain, int n);

  /// Detector input for the next `process` only (audio thread). Used only when
  /// "sidechain_external" is on and its length matches the block; always
  /// discarded by that `process`.
  void set_sidechain(Block sidechain);
  void clear_sidechain() { sidechain_frames_ = -1; }

  /// The per-sample gain of the last block (one 1.0 after reset). Audio thread.
  const double* gain() const { return gain_.data(); }
  int gain_frames() const { return gain_frames_; }

  /// Smallest gain of the last processed block (makeup included); 1.0 after
  /// reset, like `gain`. Lock-free, safe from any thread.
  double last_min_gain() const { return last_min_gain_.load(std::memory_order_relaxed); }
  /// Meter reading: max(0, makeup_db - 20 log10(last_min_gain)), so
  /// max(0, makeup_db) after reset; 0 while bypassed. Lock-free, safe from
  /// any thread.
  double last_gain_reduction_db() const;

 private:
  /// Gains for a block of detector magnitudes |x|, in place.
  void gain_for_magnitudes(double* g, int n);

  AREnvelope env_;
  GainComputer computer_;
  Scratch64 gain_;
  int gain_frames_ = 1;
  Scratch64 sidechain_;
  int sidechain_frames_ = -1;
  BlockBuffer out_;
  std::atomic<double> last_min_gain_;
};

/// Downward noise gate with hysteresis and hold ("gate"). The open/closed
/// decision is exact to the sample whatever the block size. Mono blocks.
class NoiseGate : public Effect {
 public:
  enum Index { kBypass, kThresholdDb, kDepthDb, kAttackMs, kHoldMs, kReleaseMs, kHysteresisDb };
  /// "Long ago": the initial value of the carried indices.
  static constexpr double NEVER = -1e18;
  /// The unit's parameter table.
  static const GroupSpec& Spec();
  explicit NoiseGate(double samplerate = 48000.0, int blocksize = 128);

  /// Resizes the working storage.
  void set_rate(double samplerate, int blocksize) override;
  /// New followers (the gain follower starts closed), counter 0, indices NEVER.
  void reset() override;
  /// Output = input * smoothed gate gain, rounded to 32-bit. An empty block is
  /// handed back unchanged; blocks that are not mono pass through unchanged.
  Block process(Block block) noexcept override;

  /// Detector level of |x| in dB into `out` (times brought up to date first).
  void detector_db(const double* x, double* out, int n);

  /// The per-sample gain of the last block (one 1.0 after reset). Audio thread.
  const double* gain() const { return gain_.data(); }
  int gain_frames() const { return gain_frames_; }
  /// Absolute index of the next sample since reset.
  double counter() const { return counter_; }

 private:
  void apply_times();

  AREnvelope env_;
  AREnvelope gain_env_;
  Scratch64 gain_;
  int gain_frames_ = 1;
  double counter_ = 0.0;
  double last_hi_ = NEVER, last_lo_ = NEVER, last_open_ = NEVER;
  BlockBuffer out_;
};

}  // namespace vk
