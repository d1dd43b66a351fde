/*
 * Scales down blocks that pass a peak ceiling and hands quiet ones back without a copy. `process`
 * tracks the louder channel with an envelope that jumps up at once and decays by `r_` per sample,
 * then divides the ceiling by it to get the gain. `env_` carries that decay from block to block,
 * so blocks must arrive in stream order.
 */
#include "engine/limiter.hpp"

#include <algorithm>
#include <cmath>

namespace vk {

// `r_` lets the envelope fall to 1/e in `release_ms`: 60 ms at 48 kHz is 2880 samples.
SafetyLimiter::SafetyLimiter(double samplerate, double ceiling_db, double release_ms, int max_frames)
    : sr_(samplerate),
      ceiling_(std::pow(10.0, ceiling_db / 20.0)),
      release_ms_(release_ms),
      r_(std::exp(-1.0 / (release_ms / 1000.0 * samplerate))),
      out_(max_frames, 2) {}

void SafetyLimiter::reset() {
  env_ = 0.0;
  gr_db_.store(0.0, std::memory_order_relaxed);
}

Block SafetyLimiter::process(Block in) noexcept {
  const int n = in.frames;
  if (n == 0) return in;
  const bool st = in.channels == 2;
  const float* l = in.channel(0);
  const float* rch = st ? in.channel(1) : nullptr;
  // A non-finite sample counts as silence, so it can neither pass nor
  // stick in the envelope.
  auto abs_at = [&](int k) -> double {
    double a = std::fabs(static_cast<double>(finite_or_silence(l[k])));
    if (st) a = std::max(a, std::fabs(static_cast<double>(finite_or_silence(rch[k]))));
    return a;
  };
  const double carried = env_ * r_;
  double peak = 0.0;
  for (int k = 0; k < n; ++k) peak = std::max(peak, abs_at(k));
  // `abs_at` reads NaN as 0, so `peak` alone would let a block with NaN through untouched.
  if (carried <= ceiling_ && peak <= ceiling_ && all_finite(in)) {
    gr_db_.store(0.0, std::memory_order_relaxed);
    env_ = std::max(carried * std::pow(r_, n - 1), abs_at(n - 1));
    return in;
  }
  // The recursion env[k] = max(a[k], r * env[k-1]) run sequentially, which
  // equals the unrolled form to within 64-bit rounding.
  MutBlock out = out_.view(n, in.channels);
  double env = env_;
  double min_gain = 1.0;
  for (int k = 0; k < n; ++k) {
    env = std::max(abs_at(k), r_ * env);
    // With a ceiling of 0.891, an envelope of 1.782 gives a gain of 0.5, reported as about 6.02
    // dB.
    double g = std::min(1.0, ceiling_ / std::max(env, 1e-12));
    min_gain = std::min(min_gain, g);
    for (int c = 0; c < in.channels; ++c)
      out.channel(c)[k] = static_cast<float>(static_cast<double>(finite_or_silence(in.channel(c)[k])) * g);
  }
  env_ = env;
  gr_db_.store(-20.0 * std::log10(std::max(min_gain, 1e-12)), std::memory_order_relaxed);
  return out;
}

}  // namespace vk
