#pragma once
// Small helpers shared by the key and tempo analysis.

#include <cmath>
#include <span>
#include <vector>

namespace vk {

/// The signal in 64-bit float, with NaN and infinite samples read as silence.
template <class T>
std::vector<double> finite_copy(std::span<const T> signal) {
  std::vector<double> x(signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) {
    const double v = static_cast<double>(signal[i]);
    x[i] = std::isfinite(v) ? v : 0.0;
  }
  return x;
}

/// The symmetric Hann window: 0.5 - 0.5 cos(2 pi n / (N - 1)).
std::vector<double> hann_window(int n);

}  // namespace vk
