/*
 * Computes second-order filter coefficients and runs them over blocks of samples. The rbj
 * functions return raw b and a sets, which `set_coeffs` divides by a0 and stores; `run` then
 * applies them, carrying two past inputs and two past outputs to the next block. Changing
 * coefficients keeps that history, so a running stream continues from where it was.
 */
#include "dsp/biquad.hpp"

#include <cmath>
#include <numbers>

#include "base/error.hpp"

namespace vk {

namespace {

struct Terms {
  double cw, sw, w0;
};

// The angle is in radians per sample: `f0` at a quarter of `sr` gives pi/2. The formulas expect
// `f0` strictly between 0 and half of `sr`, where `sw` is positive.
Terms terms(double f0, double sr) {
  double w0 = 2.0 * std::numbers::pi * f0 / sr;
  return {std::cos(w0), std::sin(w0), w0};
}

// With a slope of 1 the first product under the root vanishes, leaving sw / 2 times the square
// root of 2 whatever the gain.
double shelf_alpha(double sw, double A, double s) {
  return (sw / 2.0) * std::sqrt((A + 1.0 / A) * (1.0 / s - 1.0) + 2.0);
}

}  // namespace

BiquadCoeffs rbj_highpass(double f0, double q, double sr) {
  auto [cw, sw, w0] = terms(f0, sr);
  double al = sw / (2.0 * q);
  return {{(1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0}, {1.0 + al, -2.0 * cw, 1.0 - al}};
}

BiquadCoeffs rbj_lowpass(double f0, double q, double sr) {
  auto [cw, sw, w0] = terms(f0, sr);
  double al = sw / (2.0 * q);
  return {{(1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0}, {1.0 + al, -2.0 * cw, 1.0 - al}};
}

BiquadCoeffs rbj_bandpass(double f0, double bandwidth_oct, double sr) {
  auto [cw, sw, w0] = terms(f0, sr);
  // The w0 / sw factor compensates for the frequency warping of the bilinear transform, so the
  // width stays close to the requested octaves.
  double al = sw * std::sinh((std::numbers::ln2 / 2.0) * bandwidth_oct * w0 / sw);
  return {{al, 0.0, -al}, {1.0 + al, -2.0 * cw, 1.0 - al}};
}

BiquadCoeffs rbj_peaking(double f0, double q, double gain_db, double sr) {
  auto [cw, sw, w0] = terms(f0, sr);
  // Dividing by 40 makes A the square root of the linear gain, since the response at `f0` is A
  // squared: 6 dB gives A of about 1.413 and a gain of about 1.995.
  double A = std::pow(10.0, gain_db / 40.0);
  double al = sw / (2.0 * q);
  return {{1.0 + al * A, -2.0 * cw, 1.0 - al * A}, {1.0 + al / A, -2.0 * cw, 1.0 - al / A}};
}

BiquadCoeffs rbj_lowshelf(double f0, double shelf_slope, double gain_db, double sr) {
  auto [cw, sw, w0] = terms(f0, sr);
  double A = std::pow(10.0, gain_db / 40.0);
  // At 0 dB A is 1 and the b and a sets come out equal, which `set_coeffs` then recognises as the
  // identity.
  double t = 2.0 * std::sqrt(A) * shelf_alpha(sw, A, shelf_slope);
  return {
      {A * ((A + 1.0) - (A - 1.0) * cw + t), 2.0 * A * ((A - 1.0) - (A + 1.0) * cw),
       A * ((A + 1.0) - (A - 1.0) * cw - t)},
      {(A + 1.0) + (A - 1.0) * cw + t, -2.0 * ((A - 1.0) + (A + 1.0) * cw), (A + 1.0) + (A - 1.0) * cw - t}};
}

BiquadCoeffs rbj_highshelf(double f0, double shelf_slope, double gain_db, double sr) {
  auto [cw, sw, w0] = terms(f0, sr);
  double A = std::pow(10.0, gain_db / 40.0);
  double t = 2.0 * std::sqrt(A) * shelf_alpha(sw, A, shelf_slope);
  return {
      {A * ((A + 1.0) + (A - 1.0) * cw + t), -2.0 * A * ((A - 1.0) + (A + 1.0) * cw),
       A * ((A + 1.0) + (A - 1.0) * cw - t)},
      {(A + 1.0) - (A - 1.0) * cw + t, 2.0 * ((A - 1.0) - (A + 1.0) * cw), (A + 1.0) - (A - 1.0) * cw - t}};
}

Biquad& Biquad::set_coeffs(const std::array<double, 3>& b, const std::array<double, 3>& a) {
  double a0 = a[0];
  // The check comes before any member is written, so a throw leaves the section as it was.
  if (a0 == 0.0) throw ValueError("biquad a0 == 0 -- degenerate coefficients");
  double nb0 = b[0] / a0, nb1 = b[1] / a0, nb2 = b[2] / a0, na1 = a[1] / a0, na2 = a[2] / a0;
  if (nb0 == b0_ && nb1 == b1_ && nb2 == b2_ && na1 == a1_ && na2 == a2_) return *this;
  b0_ = nb0;
  b1_ = nb1;
  b2_ = nb2;
  a1_ = na1;
  a2_ = na2;
  // Exact comparison works here because equal b and a sets give exactly 1 for b0 after the
  // division.
  identity_ = (b0_ == 1.0 && b1_ == a1_ && b2_ == a2_);
  return *this;
}

template <typename T>
void Biquad::run(const T* x, double* y, int n) {
  if (identity_) {
    for (int k = 0; k < n; ++k) y[k] = static_cast<double>(x[k]);
    return;
  }
  if (n <= 0) return;
  // Local copies spare the loop from reloading members, which the compiler would otherwise have to
  // assume a write through `y` could change.
  const double b0 = b0_, b1 = b1_, b2 = b2_, a1 = a1_, a2 = a2_;
  double x1 = x1_, x2 = x2_, y1 = y1_, y2 = y2_;
  for (int k = 0; k < n; ++k) {
    // The input is read before `y[k]` is written, which is what makes filtering in place work.
    const double xk = static_cast<double>(x[k]);
    const double yk = b0 * xk + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = xk;
    y2 = y1;
    y1 = yk;
    y[k] = yk;
  }
  x1_ = x1;
  x2_ = x2;
  y1_ = y1;
  y2_ = y2;
  end_block();
}

void Biquad::filter(const double* x, double* y, int n) { run(x, y, n); }
void Biquad::filter(const float* x, double* y, int n) { run(x, y, n); }

// Only the outputs are fed back, so only they can decay for a long time after the input falls
// silent; flushing them keeps the recursion out of slow subnormal arithmetic.
void Biquad::end_block() {
  if (std::abs(y1_) < DENORMAL_FLOOR) y1_ = 0.0;
  if (std::abs(y2_) < DENORMAL_FLOOR) y2_ = 0.0;
}

}  // namespace vk
