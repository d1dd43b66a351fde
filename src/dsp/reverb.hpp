#pragma once
// Block-processed Freeverb: eight parallel damped feedback combs into four
// series allpasses, tunings scaled from 44.1 kHz, with an input pre-delay, a
// second bank for stereo input (Freeverb's width cross-mix) and freeze.
// Runs in 32-bit arithmetic throughout. Audio thread only, except `set_rate`.

#include <array>
#include <string_view>
#include <vector>

#include "base/param.hpp"
#include "dsp/delay_lines.hpp"

namespace vk {

/// The rack's reverb, key "reverb".
class Reverb2 : public Effect {
 public:
  static constexpr int SR_REF = 44100;
  static constexpr std::array<int, 8> COMB_TUNING{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
  static constexpr std::array<int, 4> ALLPASS_TUNING{556, 441, 341, 225};
  static constexpr int STEREO_SPREAD = 23;
  static constexpr double DAMPING_EPSILON = 0.02;
  /// Which comb the banks are built from: "fir" (`Comb`) or "onepole"
  /// (`OnePoleComb`). A fixed setting of the class, not a parameter.
  static constexpr std::string_view DAMPING_MODE = "fir";
  /// Upper bound on the damping FIR length. The derived length grows without
  /// bound as damping nears 1 (about 3.9 million taps at 0.999999); the bound
  /// keeps the combs affordable on the audio thread (about 0.12 ms of a
  /// 2.67 ms block for a stereo reverb at the bound) while every length up to
  /// damping 0.996 comes out as derived.
  static constexpr int MAX_TAPS = 1024;
  /// The FIR length at damping 1 (a moving average).
  static constexpr int TAPS_AT_ONE = 256;

  enum : int { kBypass, kRoomSize, kDamping, kPreDelayMs, kWidth, kWet, kDry, kFreeze };

  /// The class-level parameter table.
  static const GroupSpec& Spec();
  explicit Reverb2(double samplerate = 48000.0, int blocksize = 128);

  /// FIR length for a damping value: 8 at or below 0, TAPS_AT_ONE at or above 1,
  /// else max(8, ceil(ln(epsilon) / ln(d))), bounded by MAX_TAPS.
  static int damping_taps(double damping, double epsilon = DAMPING_EPSILON);
  /// 0.7 + 0.28 * room_size.
  static double room_size_to_feedback(double room_size) { return 0.7 + 0.28 * room_size; }
  /// (feedback - 0.7) / 0.28, the inverse of `room_size_to_feedback`.
  static double feedback_to_room_size(double feedback) { return (feedback - 0.7) / 0.28; }
  /// The damping FIR for `damping` as 32-bit coefficients (reversed,
  /// normalised one-pole response; a moving average at 1). Allocates.
  static std::vector<float> fir(double damping);

  /// The reverb signal alone, scaled by `wet`; mono in mono out, stereo in
  /// stereo out. Runs the banks (advances their state).
  Block wet(Block x);
  Block process(Block block) noexcept override;
  /// Silences every line and pre-delay ring (no allocation).
  void reset() override;
  /// New rate/block size: rebuilds every line at the new lengths, then `reset`.
  void set_rate(double samplerate, int blocksize) override;

  /// Loop delay of comb `i` of `bank` (0 left, 1 right), in samples.
  int comb_delay(int bank, int i) const {
    return kOnePole ? banks_[bank].onepole[i].delay() : banks_[bank].combs[i].delay();
  }
  /// Delay of allpass `i` of `bank`, in samples.
  int allpass_delay(int bank, int i) const { return banks_[bank].allpasses[i].delay(); }
  /// Current FIR length of the combs of `bank`.
  int comb_taps(int bank) const {
    return kOnePole ? banks_[bank].onepole[0].ntaps() : banks_[bank].combs[0].ntaps();
  }

 private:
  static constexpr bool kOnePole = DAMPING_MODE == "onepole";
  struct Bank {
    std::vector<Comb> combs;
    std::vector<OnePoleComb> onepole;  // used instead of `combs` in "onepole" mode
    std::vector<Allpass> allpasses;
    Ring pre;
  };
  void build();
  void run_bank(Bank& bank, const float* x, int n, float* out);
  void update_fir(double damping);
  Block process_chunk(Block block) noexcept;

  std::array<Bank, 2> banks_;
  std::vector<float> fir_;
  double fir_damping_ = -1.0;
  int ntaps_ = 8;
  float feedback_ = 0.0f, gain_ = 0.0f;
  std::vector<float> src_, fed_, acc_, tmp_, wl_, wr_;
  BlockBuffer wet_buf_, out_buf_, stage_buf_, big_buf_;
};

}  // namespace vk
