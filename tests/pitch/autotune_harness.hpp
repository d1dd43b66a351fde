#pragma once
// Shared helpers of the autotune tests: rendering block by block, the tight
// correction settings, and two pitch measurements of a rendered signal.

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "pitch/autotune.hpp"
#include "voice_signals.hpp"

namespace vk::testing {

inline constexpr int kBs = 128;

// Renders a signal through the unit block by block.
inline std::vector<float> render(Autotune& at, const std::vector<float>& x) {
  std::vector<float> y(x.size(), 0.0f);
  for (std::size_t i = 0; i + kBs <= x.size(); i += kBs) {
    Block out = at.run(Block{x.data() + i, kBs, 1});
    std::copy(out.data, out.data + kBs, y.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return y;
}

inline void tight(Autotune& at, const char* key = "A", const char* scale = "major") {
  at.set("strength", 1.0);
  at.set("retune_ms", 3);
  at.set("humanize", 0.0);
  at.set("key", key);
  at.set("scale", scale);
  at.set("formant_preserve", true);
}

// Median of |cents error| against `ref` over voiced frames from `from_s` on.
inline double median_error_cents(const std::vector<float>& y, double ref, double from_s) {
  const PitchTrack t = track(y.data(), static_cast<int>(y.size()));
  std::vector<double> err;
  for (std::size_t i = 0; i < t.f0.size(); ++i)
    if (t.time_s[i] >= from_s && t.voiced[i]) err.push_back(std::abs(hz_to_cents(t.f0[i], ref)));
  if (err.size() < 10) return 1e9;
  std::nth_element(err.begin(), err.begin() + static_cast<std::ptrdiff_t>(err.size() / 2), err.end());
  return err[err.size() / 2];
}

// An estimate independent of the detector: the peak of a long Hann-windowed
// spectrum between lo_hz and hi_hz, refined by a parabola on log magnitude.
inline double spectral_peak_hz(const std::vector<float>& y, int from, double lo_hz, double hi_hz) {
  const int n = static_cast<int>(y.size()) - from;
  const int nfft = 1 << 19;
  std::vector<double> in(nfft, 0.0);
  for (int i = 0; i < n; ++i)
    in[i] = y[from + i] * 0.5 * (1.0 - std::cos(2.0 * vk::testing::kTestPi * i / (n - 1)));
  std::vector<fftw_complex> out(nfft / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(nfft, in.data(), out.data(), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  const double bin_hz = 48000.0 / nfft;
  auto mag = [&](int k) { return std::log(std::hypot(out[k][0], out[k][1]) + 1e-300); };
  int best = static_cast<int>(lo_hz / bin_hz);
  for (int k = best; k <= static_cast<int>(hi_hz / bin_hz); ++k)
    if (mag(k) > mag(best)) best = k;
  const double a = mag(best - 1), b = mag(best), c = mag(best + 1);
  return (best + 0.5 * (a - c) / (a - 2 * b + c)) * bin_hz;
}

}  // namespace vk::testing
