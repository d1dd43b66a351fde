#pragma once
// The autotune rack unit (key "autotune"): input -> detector high-pass ->
// analysis ring -> YIN -> nearest scale note -> slewed correction in cents
// (plus humanize wander) -> PSOLA shifter -> output.
//
// Threads: `process` and `on_bypassed` run on the audio thread and allocate
// nothing, take no lock and wait on nothing. Parameter writes (and so
// `on_param_change`) may come from control threads, the song-feed worker or
// ramps on the audio thread: a change of geometry only raises a flag, and the
// audio thread rebuilds the spare shifter (storage preallocated for every
// voice range) and swaps it in at the start of its next block, so one whole
// shifter serves each block. The readouts (`readout`, `snapshot`, `suggest`,
// counters, `latency_ms`) read atomics and may be called from any thread; a
// readout may combine fields of two consecutive blocks.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "base/param.hpp"
#include "dsp/biquad.hpp"
#include "pitch/analysis_buffer.hpp"
#include "pitch/detector.hpp"
#include "pitch/scales.hpp"
#include "pitch/shifter.hpp"

namespace vk {

/// Corner and Q of the high-pass in front of the detector.
inline constexpr double DETECTOR_HPF_HZ = 80.0;
inline constexpr double DETECTOR_HPF_Q = 0.7071067811865476;
/// Seed of the humanize random source, restored at every reset.
inline constexpr std::uint64_t HUMANIZE_SEED = 20260806;
/// Pole of the humanize wander (correlation time about 67 voiced blocks).
inline constexpr double HUM_POLE = 0.985;
/// Depth of the wander at humanize 1 and strength 1, cents RMS.
inline constexpr double HUM_CENTS_RMS = 15.0;
/// The pitch histogram: one bin per semitone from MIDI 24 to 96 inclusive.
inline constexpr int PITCH_HIST_LO_MIDI = 24;
inline constexpr int PITCH_HIST_HI_MIDI = 96;
inline constexpr int PITCH_HIST_BINS = 73;
/// Histogram entries needed before a voice range is suggested.
inline constexpr std::int64_t SUGGEST_MIN_VOICED_BLOCKS = 1500;
/// Percentile of the histogram taken as the lowest note sung.
inline constexpr double SUGGEST_PERCENTILE = 5.0;
/// Room kept below that note when suggesting a range.
inline constexpr double SUGGEST_MARGIN_SEMITONES = 2.0;

/// The pitch display's values, as plain numbers (see `Autotune::readout`).
struct AutotuneReadout {
  double pitch_hz = 0.0;
  double pitch_conf = 0.0;
  bool voiced = false;
  double target_hz = 0.0;
  double applied_cents = 0.0;
  double latency_ms = 0.0;
  int voice_range = 0;  // index into autotune_voice_ranges()
  double fmin_hz = 0.0;
  std::int64_t out_of_range_blocks = 0;
};

/// The autotune unit.
class Autotune : public Effect {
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
  static const GroupSpec& Spec();

  explicit Autotune(double samplerate = 48000.0, int blocksize = 128);
  ~Autotune() override;

  void set_rate(double samplerate, int blocksize) override;
  void reset() override;
  Block process(Block block) noexcept override;
  /// ValueError for anything but mono: the autotune sits on the mono path.
  void check_channels(int channels) const override;
  void on_bypassed(Block block) noexcept override;
  void on_param_change(std::string_view name) noexcept override;

  /// 0 while bypassed or at strength 0.0; otherwise the shifter's delay.
  int latency_samples() const override;
  /// The configured shifter delay in ms, whatever bypass and strength are.
  double latency_ms() const;
  /// The voice range's lowest supported pitch, Hz.
  double fmin() const;
  /// 1.0 with formant preserve on; else min(1.3, max(1, 2^(max shift / 12))).
  double max_read_ratio() const;

  /// The last block's estimate.
  PitchEstimate estimate() const;
  double target_hz() const { return target_hz_.load(std::memory_order_relaxed); }
  double applied_cents() const { return applied_cents_.load(std::memory_order_relaxed); }
  std::int64_t voiced_blocks() const { return voiced_blocks_.load(std::memory_order_relaxed); }
  std::int64_t out_of_range_blocks() const { return out_of_range_.load(std::memory_order_relaxed); }
  /// Histogram count of one semitone bin (MIDI 24 + bin).
  std::int64_t histogram(int bin) const { return hist_[bin].load(std::memory_order_relaxed); }

  /// The pitch display's values without building JSON (meter thread).
  AutotuneReadout snapshot() const;
  /// {"pitch_hz", "pitch_conf", "voiced", "note", "cents", "target_hz",
  /// "applied_cents", "latency_ms", "voice_range", "fmin_hz",
  /// "out_of_range_blocks"}: what the detector heard in the latest block.
  Json readout() const;
  /// The lowest note sung (a percentile of the histogram), or none before
  /// 1500 voiced blocks.
  std::optional<double> measured_low_hz(double percentile = SUGGEST_PERCENTILE) const;
  /// Voice-range advice: not ready, no range low enough, or a suggestion.
  Json suggest() const;

  /// The shifter serving the audio thread (tests and tools only; not safe
  /// while another thread processes).
  const PitchShifter& shifter() const { return *shifter_; }

 private:
  void bind_all();
  void build_for_rate();
  void apply_geometry();

  std::unique_ptr<PitchDetector> detector_;
  std::unique_ptr<AnalysisBuffer> ring_;
  Biquad hpf_;
  std::unique_ptr<PitchShifter> shifter_;  // audio thread's current shifter
  std::unique_ptr<PitchShifter> spare_;    // rebuilt and swapped in on a geometry change
  std::atomic<bool> geometry_dirty_{false};

  std::vector<double> hp_;    // high-passed block
  std::vector<float> hpf32_;  // ... rounded to 32-bit for the ring
  std::vector<float> win_;    // detector window

  std::array<std::atomic<std::int64_t>, PITCH_HIST_BINS> hist_{};
  std::atomic<std::int64_t> voiced_blocks_{0};
  std::atomic<std::int64_t> out_of_range_{0};

  double slewed_ = 0.0;
  double held_ = 0.0;
  double wander_ = 0.0;
  std::mt19937_64 rng_{HUMANIZE_SEED};
  std::normal_distribution<double> gauss_{0.0, 1.0};

  std::atomic<double> est_f0_{0.0}, est_conf_{0.0}, est_tau_{0.0}, est_dprime_{1.0}, est_rms_{0.0};
  std::atomic<bool> est_voiced_{false};
  std::atomic<double> target_hz_{0.0};
  std::atomic<double> applied_cents_{0.0};
};

}  // namespace vk
