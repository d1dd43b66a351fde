#pragma once
// Test signals and measurements for the DSP tests.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "base/param.hpp"

namespace vk::testing {

/// n samples of amp * sin(2 pi f k / sr).
inline std::vector<double> sine(double f, double sr, int n, double amp = 1.0) {
  std::vector<double> v(n);
  for (int k = 0; k < n; ++k) v[k] = amp * std::sin(2.0 * std::numbers::pi * f * k / sr);
  return v;
}

inline std::vector<float> to_float(const std::vector<double>& v) { return {v.begin(), v.end()}; }

/// Amplitude of the component at f over v[from..], by correlation with a sine and a
/// cosine (best over a whole number of periods).
inline double amplitude_at(const std::vector<double>& v, double f, double sr, int from) {
  double s = 0.0, c = 0.0;
  int n = static_cast<int>(v.size()) - from;
  int periods = static_cast<int>(std::floor(n * f / sr));
  if (periods > 0) n = static_cast<int>(std::round(periods * sr / f));
  for (int k = 0; k < n; ++k) {
    double ph = 2.0 * std::numbers::pi * f * (from + k) / sr;
    s += v[from + k] * std::sin(ph);
    c += v[from + k] * std::cos(ph);
  }
  return 2.0 * std::sqrt(s * s + c * c) / n;
}

/// Runs `x` through `unit` (via `run`) in blocks of `bs` frames, mono.
inline std::vector<float> render(Effect& unit, const std::vector<float>& x, int bs) {
  std::vector<float> y(x.size());
  for (std::size_t k = 0; k < x.size(); k += bs) {
    int n = std::min<int>(bs, static_cast<int>(x.size() - k));
    Block out = unit.run(Block{x.data() + k, n, 1});
    for (int i = 0; i < n; ++i) y[k + i] = out.data[i];
  }
  return y;
}

inline std::vector<double> to_double(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// A tone whose level swells from -70 dB to 0 dB and back, so every stage of
// the gain computer (and both gate thresholds) is crossed many times.
inline std::vector<float> swell(int n) {
  std::vector<float> x(n);
  for (int k = 0; k < n; ++k) {
    double t = k / 48000.0;
    double level_db = -35.0 + 35.0 * std::sin(2 * std::numbers::pi * 3.0 * t);
    x[k] = static_cast<float>(std::pow(10.0, level_db / 20.0) * std::sin(2 * std::numbers::pi * 440.0 * t));
  }
  return x;
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

/// Largest |a[k] - b[k]|.
template <typename A, typename B>
double max_abs_diff(const A& a, const B& b) {
  double m = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) m = std::max(m, std::abs(double(a[k]) - double(b[k])));
  return m;
}

}  // namespace vk::testing
