#pragma once
// De-esser: a compressor whose detector hears only the sibilance band. In
// "split" mode only that band is ducked (output = x - band * (1 - g)); in
// "broadband" mode the whole signal is (output = x * g).

#include <atomic>

#include "base/param.hpp"
#include "dsp/biquad.hpp"
#include "dsp/envelope.hpp"
#include "dsp/scratch.hpp"

namespace vk {

/// Band-detecting de-esser with split and broadband modes ("deesser").
/// Mono blocks; parameter writes only mark the settings stale.
class DeEsser : public Effect {
 public:
  enum Index { kBypass, kFreqHz, kBandwidthOct, kThresholdDb, kRatio, kMode, kAttackMs, kReleaseMs };
  enum Mode { kSplit, kBroadband };
  /// Fixed soft knee of the gain computer.
  static constexpr double DEESSER_KNEE_DB = 6.0;
  /// The unit's parameter table.
  static const GroupSpec& Spec();
  explicit DeEsser(double samplerate = 48000.0, int blocksize = 128);

  /// Resizes the working storage and marks the settings stale.
  void set_rate(double samplerate, int blocksize) override;
  /// New band-pass and follower (zero state), gain [1.0], settings stale.
  void reset() override;
  /// Marks the settings stale; applied at the start of the next block.
  void on_param_change(std::string_view name) noexcept override;
  /// The de-essed block, rounded to 32-bit. Blocks that are not mono, and
  /// empty blocks, pass through unchanged.
  Block process(Block block) noexcept override;

  /// The per-sample gain of the last block (one 1.0 after reset). Audio thread.
  const double* gain() const { return gain_.data(); }
  int gain_frames() const { return gain_frames_; }
  /// The sidechain band-pass section.
  const Biquad& bandpass() const { return bandpass_; }

 private:
  void apply_settings();

  Biquad bandpass_;
  AREnvelope env_;
  std::atomic<bool> stale_{true};
  Scratch64 band_;
  Scratch64 gain_;
  int gain_frames_ = 1;
  BlockBuffer out_;
};

}  // namespace vk
