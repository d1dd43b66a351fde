#pragma once
// Small helpers shared by the key and tempo analysis.

#include <cmath>
#include <span>
#include <vector>

namespace vk {

/// The signal itself when every sample is finite; otherwise a copy in
/// `storage` with NaN and infinite samples read as silence.
template <class T>
std::span<const T> finite_view(std::span<const T> signal, std::vector<T>& storage) {
  bool finite = true;
  for (T v : signal) finite &= std::isfinite(v);
  if (finite) return signal;
  storage.assign(signal.begin(), signal.end());
  for (T& v : storage)
    if (!std::isfinite(v)) v = T(0);
  return storage;
}

/// The symmetric Hann window: 0.5 - 0.5 cos(2 pi n / (N - 1)).
std::vector<double> hann_window(int n);

}  // namespace vk
