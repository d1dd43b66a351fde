#pragma once
// Synthetic voices for the pitch tests.

#include <cmath>
#include <vector>

namespace vk::testing {

inline constexpr double kTestPi = 3.14159265358979323846;

/// A tone of `harmonics` partials with amplitudes 1/k, following an
/// instantaneous frequency given per sample (phase-continuous).
template <typename FreqFn>
std::vector<float> harmonic_voice(FreqFn freq_at, int n, int harmonics = 8, double sr = 48000.0,
                                  double amp = 0.25) {
  std::vector<float> x(static_cast<std::size_t>(n));
  double phase = 0.0;
  for (int i = 0; i < n; ++i) {
    double v = 0.0;
    for (int k = 1; k <= harmonics; ++k) v += std::sin(k * phase + 0.7 * k * k) / k;
    x[i] = static_cast<float>(amp * v);
    phase += 2.0 * kTestPi * freq_at(i) / sr;
    if (phase > 2.0 * kTestPi * 1000.0) phase -= 2.0 * kTestPi * 1000.0;
  }
  return x;
}

/// A steady harmonic tone.
inline std::vector<float> steady_voice(double f0, int n, int harmonics = 8, double sr = 48000.0) {
  return harmonic_voice([f0](int) { return f0; }, n, harmonics, sr);
}

}  // namespace vk::testing
