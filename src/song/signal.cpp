/*
 * Computes the taper point by point; length 1 returns a single 1.0, because n - 1 would divide by
 * zero.
 */
#include "song/signal.hpp"

#include <numbers>

namespace vk {

std::vector<double> hann_window(int n) {
  std::vector<double> w(static_cast<std::size_t>(n), 1.0);
  if (n < 2) return w;
  for (int i = 0; i < n; ++i)
    w[static_cast<std::size_t>(i)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n - 1));
  return w;
}

}  // namespace vk
