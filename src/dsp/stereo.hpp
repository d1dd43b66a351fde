#pragma once
// The stereo-image pair. The doubler makes two detuned, differently delayed,
// allpass-decorrelated copies of the voice and pans them apart: it always
// returns a stereo block. The widener scales the side signal of a stereo
// block and keeps the bass mono; a mono block passes untouched.
// 64-bit arithmetic, output rounded to 32-bit. Audio thread only, except
// `set_rate` and parameter writes.

#include <array>
#include <vector>

#include "base/param.hpp"
#include "dsp/biquad.hpp"
#include "dsp/delay_lines.hpp"

namespace vk {

/// Two detuned, differently delayed, decorrelated copies of the voice panned apart; key "doubler".
class Doubler : public Effect {
 public:
  /// Span of the detune sweep.
  static constexpr double DOUBLER_SWEEP_MS = 25.0;
  /// Delays of the two decorrelation allpasses (tap A, tap B).
  static constexpr std::array<double, 2> DOUBLER_ALLPASS_MS{5.3, 7.9};
  /// 60 ms base + 7.5 ms half jitter + 25 ms sweep.
  static constexpr double MAX_DELAY_MS = 92.5;
  enum : int { kBypass, kDelayMs, kDetuneCents, kTimingJitterMs, kSpread, kMix };

  /// The class-level parameter table.
  static const GroupSpec& Spec();
  explicit Doubler(double samplerate = 48000.0, int blocksize = 128);

  Block process(Block block) noexcept override;
  /// Silent lines and allpasses, sweep back to 0 turns.
  void reset() override;
  /// New rate/block size: resizes lines and allpasses, then `reset`.
  void set_rate(double samplerate, int blocksize) override;

  /// Tap delays (samples) for the next n samples, without advancing anything.
  void tap_delays(int n, double* a, double* b) const;
  /// Delay of allpass 0 (tap A) or 1 (tap B), in samples.
  int allpass_delay(int i) const { return allpasses_[i].delay(); }

 private:
  void build();
  void sweep(int n, double phase, double* a, double* b) const;
  Block process_chunk(Block x) noexcept;

  std::array<FracDelay, 2> lines_;
  std::vector<Allpass> allpasses_;
  LFO sweep_;
  std::vector<double> src_[2], d_[2], raw_, tap_[2], u_;
  BlockBuffer out_buf_, stage_buf_, big_buf_;
};

/// Mid/side widener that scales the side signal and keeps the bass mono; key "widener".
class Widener : public Effect {
 public:
  static constexpr double SIDE_STOPBAND_DB = 40.0;
  /// 10^(SIDE_STOPBAND_DB / 160): the high-pass corner over the stopband edge.
  static constexpr double CORNER_FACTOR = 1.7782794100389228;
  /// Pole Qs of an 8th-order Butterworth filter, in cascade order.
  static constexpr std::array<double, 4> BUTTERWORTH_Q8{0.50979557910416, 0.60134488693504, 0.89997622313642,
                                                        2.56291544774151};
  enum : int { kBypass, kWidth, kBassMonoBelowHz };

  /// The class-level parameter table.
  static const GroupSpec& Spec();
  explicit Widener(double samplerate = 48000.0, int blocksize = 128);

  /// Mono in: the input itself. Stereo: mid kept, side high-passed and scaled.
  Block process(Block block) noexcept override;
  /// New side sections, then the filter set up for `bass_mono_below_hz`.
  void reset() override;
  /// Keeps the side filter in step with `bass_mono_below_hz` while bypassed.
  void on_bypassed(Block block) noexcept override { sync_filter(); }
  /// New rate/block size, then `reset`.
  void set_rate(double samplerate, int blocksize) override;
  /// The high-pass corner for the current setting (Hz); 0 when off.
  double corner_hz() const;

 private:
  void build();
  void sync_filter();

  std::array<Biquad, 4> sections_;
  double synced_hz_ = -1.0;  // value last synced; negative: none
  std::vector<double> mid_, side_;
  BlockBuffer out_buf_;
};

}  // namespace vk
