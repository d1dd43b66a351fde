#pragma once
// Modulated-delay units: chorus and flanger. Both read a `FracDelay` at a
// sine-modulated delay, delay(t) = base + depth * (1 + sin(2 pi phi(t))) / 2,
// and crossfade the result against the dry signal. 64-bit arithmetic, output
// rounded to 32-bit. Each channel of a stereo block runs on its own line.
// Audio thread only, except `set_rate` and parameter writes.

#include <array>
#include <vector>

#include "base/param.hpp"
#include "dsp/delay_lines.hpp"

namespace vk {

/// One to four sine-modulated delay voices crossfaded against the dry signal; key "chorus".
class Chorus : public Effect {
 public:
  static constexpr double MAX_DELAY_MS = 60.0;
  enum : int { kBypass, kRateHz, kDepthMs, kBaseDelayMs, kVoices, kStereoSpread, kMix };

  /// The class-level parameter table.
  static const GroupSpec& Spec();
  explicit Chorus(double samplerate = 48000.0, int blocksize = 128);

  Block process(Block block) noexcept override;
  /// Silent lines, LFO back to 0 turns.
  void reset() override;
  /// New rate/block size: resizes the lines, then `reset`.
  void set_rate(double samplerate, int blocksize) override;
  /// History length L of each line.
  int line_length() const { return lines_[0].length(); }
  /// The LFO phase in turns.
  double lfo_phase() const { return lfo_.phase(); }

 private:
  void build();
  Block process_chunk(Block x) noexcept;

  std::array<FracDelay, 2> lines_;
  LFO lfo_;
  SineRamp sine_;
  std::vector<double> x_, t_, d_, tap_, wet_;
  BlockBuffer out_buf_, stage_buf_, big_buf_;
};

/// One short sine-modulated delay with signed feedback; key "flanger".
class Flanger : public Effect {
 public:
  static constexpr double MAX_DELAY_MS = 20.0;
  enum : int { kBypass, kRateHz, kDepthMs, kBaseDelayMs, kFeedback, kMix };

  /// The class-level parameter table.
  static const GroupSpec& Spec();
  explicit Flanger(double samplerate = 48000.0, int blocksize = 128);

  Block process(Block block) noexcept override;
  /// Silent lines, LFO back to 0 turns.
  void reset() override;
  /// New rate/block size: resizes the lines, then `reset`.
  void set_rate(double samplerate, int blocksize) override;
  /// History length L of each line.
  int line_length() const { return lines_[0].length(); }

 private:
  void build();
  Block process_chunk(Block x) noexcept;

  std::array<FracDelay, 2> lines_;
  LFO lfo_;
  SineRamp sine_;
  std::vector<double> x_, t_, d_, y_, v_;
  BlockBuffer out_buf_, stage_buf_, big_buf_;
};

}  // namespace vk
