#pragma once
// Attack/release envelope follower built from two one-pole sections.

#include <algorithm>
#include <cmath>
#include <utility>

#include "dsp/biquad.hpp"

namespace vk {

/// Installs the one-pole smoother y[k] = (1 - alpha) u[k] + alpha y[k-1] into
/// `section` (unit DC gain), keeping its state.
void set_onepole(Biquad& section, double alpha);

/// Follows a non-negative signal with an attack pole and a release pole. Both
/// run over the block from one shared starting value; the output is their
/// per-sample maximum, and both are re-seeded with the last output at the end
/// of every block. With one-sample blocks this is the classic follower that
/// switches coefficient per sample; with longer blocks it resynchronises at
/// each block boundary.
class AREnvelope {
 public:
  AREnvelope() = default;

  /// Installs both poles (times in seconds, state kept). A call with the same
  /// three values as the last one does nothing.
  AREnvelope& set_times(double attack_s, double release_s, double sr);

  /// Envelope of `u` into `env` (`env` may be `u`). An empty block changes nothing.
  void process(const double* u, double* env, int n);

  /// `process` handing the envelope on as it goes: `ready(k)` once env[0, k)
  /// is final, every `stride` samples and at the end (k = n). `ready` may
  /// overwrite env[0, k) (not u[k, n) where env is u). Work the caller does there on the finished part can
  /// overlap the recursion's one-sample dependency chain. The same values as `process`.
  template <class Ready>
  [[gnu::always_inline]] inline void process(const double* u, double* env, int n, int stride, Ready&& ready);

  /// Zeroes both poles; a non-zero `value` then becomes both poles' previous
  /// output, so the follower starts from that level.
  void reset(double value = 0.0);

  const Biquad& attack() const { return attack_; }
  const Biquad& release() const { return release_; }

 private:
  /// No +-inf among u[0, n): the largest magnitude that is not NaN (a NaN
  /// never wins the comparison) is finite. Four running maxima, so the
  /// compiler keeps them in vector registers.
  [[gnu::always_inline]] static inline bool no_infinity(const double* u, int n);

  Biquad attack_;
  Biquad release_;
  bool has_times_ = false;
  double attack_s_ = 0.0, release_s_ = 0.0, sr_ = 0.0;
};

inline bool AREnvelope::no_infinity(const double* u, int n) {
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

template <class Ready>
inline void AREnvelope::process(const double* u, double* env, int n, int stride, Ready&& ready) {
  if (n <= 0) return;
  stride = std::max(stride, 1);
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
  double last = 0.0;  // the block's last output
  const bool one_pole = ab1 == 0.0 && ab2 == 0.0 && aa2 == 0.0 && rb1 == 0.0 && rb2 == 0.0 && ra2 == 0.0;
  const bool poisoned = std::isnan(ay1) && std::isnan(ry1);
  // One pass over the block: `step` gives both poles' next outputs from the
  // input sample and the carried state.
  // (Inlined throughout, so the pass takes on the caller's instruction set.)
  auto run = [&](auto step) __attribute__((always_inline)) {
    for (int k0 = 0; k0 < n; k0 += stride) {
      const int k1 = std::min(n, k0 + stride);
      for (int k = k0; k < k1; ++k) {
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
      if (k1 == n) last = env[n - 1];  // `ready` may overwrite env
      ready(k1);
    }
  };
  if (one_pole && (poisoned || (no_infinity(carried, 8) && no_infinity(u, n))))
    run([&](double uk) __attribute__((always_inline)) {
      return std::pair{ab0 * uk - aa1 * ay1, rb0 * uk - ra1 * ry1};
    });
  else
    run([&](double uk) __attribute__((always_inline)) {
      return std::pair{ab0 * uk + ab1 * ax1 + ab2 * ax2 - aa1 * ay1 - aa2 * ay2,
                       rb0 * uk + rb1 * rx1 + rb2 * rx2 - ra1 * ry1 - ra2 * ry2};
    });
  // The re-seed: both poles continue from the shared output, which is not
  // subject to the denormal flush.
  auto flush = [](double v) { return std::abs(v) < DENORMAL_FLOOR ? 0.0 : v; };
  attack_.set_state(ax1, ax2, last, flush(ay2));
  release_.set_state(rx1, rx2, last, flush(ry2));
}

}  // namespace vk
