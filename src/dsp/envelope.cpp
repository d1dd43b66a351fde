#include "dsp/envelope.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "dsp/levels.hpp"

namespace vk {

void set_onepole(Biquad& section, double alpha) {
  section.set_coeffs({1.0 - alpha, 0.0, 0.0}, {1.0, -alpha, 0.0});
}

AREnvelope& AREnvelope::set_times(double attack_s, double release_s, double sr) {
  if (has_times_ && attack_s == attack_s_ && release_s == release_s_ && sr == sr_) return *this;
  has_times_ = true;
  attack_s_ = attack_s;
  release_s_ = release_s;
  sr_ = sr;
  set_onepole(attack_, onepole_alpha(attack_s, sr));
  set_onepole(release_, onepole_alpha(release_s, sr));
  return *this;
}

namespace {

/// No +-inf among u[0..n): the largest magnitude that is not NaN (a NaN
/// never wins the comparison) is finite. Four running maxima, so the
/// compiler keeps them in vector registers.
bool no_infinity(const double* u, int n) {
  double m[4] = {0.0, 0.0, 0.0, 0.0};
  int k = 0;
  for (; k + 4 <= n; k += 4)
    for (int j = 0; j < 4; ++j) {
      const double a = std::abs(u[k + j]);
      m[j] = a > m[j] ? a : m[j];
    }
  for (; k < n; ++k) {
    const double a = std::abs(u[k]);
    m[0] = a > m[0] ? a : m[0];
  }
  return m[0] != HUGE_VAL && m[1] != HUGE_VAL && m[2] != HUGE_VAL && m[3] != HUGE_VAL;
}

}  // namespace

void AREnvelope::process(const double* u, double* env, int n) {
  if (n <= 0) return;
  // Both poles run the general second-order recursion with their own state,
  // fused into one pass; a one-pole has b1 = b2 = a2 = 0.
  const double ab0 = attack_.b0(), ab1 = attack_.b1(), ab2 = attack_.b2(), aa1 = attack_.a1(),
               aa2 = attack_.a2();
  const double rb0 = release_.b0(), rb1 = release_.b1(), rb2 = release_.b2(), ra1 = release_.a1(),
               ra2 = release_.a2();
  double ax1 = attack_.x1(), ax2 = attack_.x2(), ay1 = attack_.y1(), ay2 = attack_.y2();
  double rx1 = release_.x1(), rx2 = release_.x2(), ry1 = release_.y1(), ry2 = release_.y2();
  // With one-pole sections and no infinity in the input or the state, the
  // terms with a zero coefficient add exact zeros: leaving them out gives the
  // same sums and shortens the recursion's dependency chain by one
  // subtraction. (A NaN reaches the output either way: it enters through
  // b0 u and stays in y1.) An infinity would make those zeros NaN, so such
  // blocks keep the general form, unless both poles already hold a NaN:
  // then every output is NaN in both forms.
  const double carried[] = {ax1, ax2, ay1, ay2, rx1, rx2, ry1, ry2};
  const bool one_pole = ab1 == 0.0 && ab2 == 0.0 && aa2 == 0.0 && rb1 == 0.0 && rb2 == 0.0 && ra2 == 0.0;
  const bool poisoned = std::isnan(ay1) && std::isnan(ry1);
  // One pass over the block: `step` gives both poles' next outputs from the
  // input sample and the carried state.
  auto run = [&](auto step) {
    for (int k = 0; k < n; ++k) {
      const double uk = u[k];
      const auto [ea, er] = step(uk);
      ax2 = ax1;
      ax1 = uk;
      ay2 = ay1;
      ay1 = ea;
      rx2 = rx1;
      rx1 = uk;
      ry2 = ry1;
      ry1 = er;
      env[k] = std::max(ea, er);
    }
  };
  if (one_pole && (poisoned || (no_infinity(carried, 8) && no_infinity(u, n))))
    run([&](double uk) { return std::pair{ab0 * uk - aa1 * ay1, rb0 * uk - ra1 * ry1}; });
  else
    run([&](double uk) {
      return std::pair{ab0 * uk + ab1 * ax1 + ab2 * ax2 - aa1 * ay1 - aa2 * ay2,
                       rb0 * uk + rb1 * rx1 + rb2 * rx2 - ra1 * ry1 - ra2 * ry2};
    });
  const double last = env[n - 1];
  // The re-seed: both poles continue from the shared output, which is not
  // subject to the denormal flush.
  auto flush = [](double v) { return std::abs(v) < DENORMAL_FLOOR ? 0.0 : v; };
  attack_.set_state(ax1, ax2, last, flush(ay2));
  release_.set_state(rx1, rx2, last, flush(ry2));
}

void AREnvelope::reset(double value) {
  attack_.reset();
  release_.reset();
  if (value != 0.0) {
    attack_.set_outputs(value, value);
    release_.set_outputs(value, value);
  }
}

}  // namespace vk
