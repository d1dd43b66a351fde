#pragma once
// RBJ coefficient formulas and one exact second-order section that runs a
// whole block at a time, its state carried from block to block.

#include <array>

namespace vk {

/// A stored filter output whose magnitude is below this is stored as 0.0.
inline constexpr double DENORMAL_FLOOR = 1e-30;

/// Un-normalised coefficients (b0, b1, b2) and (a0, a1, a2).
struct BiquadCoeffs {
  std::array<double, 3> b;
  std::array<double, 3> a;
};

/// RBJ high-pass at `f0` Hz with quality `q`.
BiquadCoeffs rbj_highpass(double f0, double q, double sr);
/// RBJ low-pass at `f0` Hz with quality `q`.
BiquadCoeffs rbj_lowpass(double f0, double q, double sr);
/// RBJ band-pass with constant 0 dB peak gain, width in octaves.
BiquadCoeffs rbj_bandpass(double f0, double bandwidth_oct, double sr);
/// RBJ peaking band; reads exactly `gain_db` at `f0`. Identity at 0 dB.
BiquadCoeffs rbj_peaking(double f0, double q, double gain_db, double sr);
/// RBJ low shelf with shelf slope S; `gain_db` is the level far below `f0`.
BiquadCoeffs rbj_lowshelf(double f0, double shelf_slope, double gain_db, double sr);
/// RBJ high shelf with shelf slope S; `gain_db` is the level far above `f0`.
BiquadCoeffs rbj_highshelf(double f0, double shelf_slope, double gain_db, double sr);

/// One direct-form-I second-order section. A new section is the identity with
/// zero state. The output of a stream does not depend on how it is cut into
/// blocks. Not thread-safe: it belongs to the unit (thread) that runs it.
class Biquad {
 public:
  Biquad() = default;

  /// Normalises by a0 and installs the coefficients, keeping the state.
  /// Installing the same coefficients again changes nothing. Throws
  /// ValueError "biquad a0 == 0 -- degenerate coefficients" (section unchanged).
  Biquad& set_coeffs(const std::array<double, 3>& b, const std::array<double, 3>& a);
  Biquad& set_coeffs(const BiquadCoeffs& c) { return set_coeffs(c.b, c.a); }

  /// True when b = (1, a1, a2): the section is arithmetically the identity.
  bool identity() const { return identity_; }

  /// Filters `n` samples of `x` into `y` (`y` may be `x`). The identity copies
  /// `x` into `y` and leaves the state alone. Stored outputs below
  /// DENORMAL_FLOOR are flushed to 0; `y` itself is not flushed.
  void filter(const double* x, double* y, int n);
  void filter(const float* x, double* y, int n);

  /// Like `filter`, but the identity hands back `x` itself without touching
  /// `y`. Returns the block holding the result (`x` or `y`).
  const double* process(const double* x, double* y, int n) {
    if (identity_) return x;
    filter(x, y, n);
    return y;
  }

  /// One sample of the recursion (the identity returns `x`). For per-sample
  /// loops such as feedback paths; call `end_block()` after each block so the
  /// stored outputs get the denormal flush.
  double tick(double x) {
    if (identity_) return x;
    double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }
  /// Flushes stored outputs below DENORMAL_FLOOR to 0.
  void end_block();

  /// Zeroes x1, x2, y1, y2; the coefficients stay.
  void reset() { x1_ = x2_ = y1_ = y2_ = 0.0; }

  double b0() const { return b0_; }
  double b1() const { return b1_; }
  double b2() const { return b2_; }
  double a1() const { return a1_; }
  double a2() const { return a2_; }
  double x1() const { return x1_; }
  double x2() const { return x2_; }
  double y1() const { return y1_; }
  double y2() const { return y2_; }
  /// Overwrites the carried outputs (used to start a follower at a level).
  void set_outputs(double y1, double y2) {
    y1_ = y1;
    y2_ = y2;
  }
  /// Overwrites all four state values as given (no flush).
  void set_state(double x1, double x2, double y1, double y2) {
    x1_ = x1;
    x2_ = x2;
    y1_ = y1;
    y2_ = y2;
  }

 private:
  template <typename T>
  void run(const T* x, double* y, int n);

  double b0_ = 1.0, b1_ = 0.0, b2_ = 0.0, a1_ = 0.0, a2_ = 0.0;
  bool identity_ = true;
  double x1_ = 0.0, x2_ = 0.0, y1_ = 0.0, y2_ = 0.0;
};

}  // namespace vk
