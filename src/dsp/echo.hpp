#pragma once
// The rack's echo: a feedback delay with a free or tempo-synced time, a
// one-pole low-pass in the feedback path and an optional ping-pong mode that
// turns a mono block into a stereo one. 32-bit arithmetic except the damping
// sections (64-bit, rounded back before the feedback multiply).
// Audio thread only, except `set_rate` and parameter writes.

#include <array>
#include <vector>

#include "base/param.hpp"
#include "dsp/biquad.hpp"
#include "dsp/delay_lines.hpp"

namespace vk {

/// The rack's echo, key "echo".
class Echo2 : public Effect {
 public:
  /// A `damping_hz` at or above this switches the damping filter off.
  static constexpr double DAMPING_OPEN_HZ = 20000.0;
  /// The longest delay the lines hold: "1/1" at 40 BPM.
  static constexpr double MAX_DELAY_MS = 6000.0;
  /// Beats per repeat for each `division` value, in table order.
  static constexpr std::array<double, 7> DIVISION_FACTORS{4.0, 2.0, 1.0, 0.75, 0.5, 1.0 / 3.0, 0.25};

  enum : int { kBypass, kMode, kTimeMs, kDivision, kBpm, kFeedback, kMix, kDampingHz, kPingPong };

  /// The class-level parameter table.
  static const GroupSpec& Spec();
  explicit Echo2(double samplerate = 48000.0, int blocksize = 128);

  /// Effective delay time: `time_ms` in mode "ms", 60000 / bpm * factor in "sync".
  double delay_ms() const;
  /// Delay in samples for a block of n frames: max(n + 1, floor(delay_ms * sr / 1000)).
  int delay_samples(int n) const;
  /// The wet signal alone (delayed * mix) on the non-ping-pong path; runs the lines.
  Block wet(Block x);
  Block process(Block block) noexcept override;
  /// Silent lines and damping sections, then the damping set up for `damping_hz`.
  void reset() override;
  /// The lines hold still while bypassed; only the damping follows its knob.
  void on_bypassed(Block block) noexcept override { sync_damping(); }
  /// New rate/block size: resizes the lines, then `reset`.
  void set_rate(double samplerate, int blocksize) override;
  /// Samples the lines hold.
  int line_size() const { return lines_[0].size(); }

 private:
  void build();
  void sync_damping();
  /// d through damping section c into u (32-bit), or d itself when open.
  const float* damp(int c, const float* d, int n);
  Block process_chunk(Block x) noexcept;
  Block ping_pong(Block x);

  std::array<Ring, 2> lines_;
  std::array<Biquad, 2> sections_;
  double damp_fc_ = -1.0;  // cutoff last synced; negative: none
  std::vector<float> d_[2], u_[2], zeros_;
  std::vector<double> u64_;
  BlockBuffer wet_buf_, out_buf_, stage_buf_, big_buf_;
};

}  // namespace vk
