#pragma once
// The meter frame's arithmetic on the units' lock-free readouts.

#include <algorithm>
#include <cmath>
#include <optional>

namespace vk::readouts {

/// Gain reduction in dB from the last block's smallest gain and the makeup.
inline std::optional<double> gain_reduction_db(std::optional<double> min_gain, double makeup_db) {
  if (!min_gain) return std::nullopt;
  const double g = *min_gain;
  if (!(g > 0.0)) return std::nullopt;
  return std::max(0.0, makeup_db - 20.0 * std::log10(g));
}

}  // namespace vk::readouts
