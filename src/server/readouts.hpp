#pragma once
// Adapters to the units' lock-free readouts. A unit that does not publish a
// readout yet (its processing is not built) yields no value, and the meter
// frame then leaves the readout's fields out.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <optional>

#include "base/json.hpp"

namespace vk::readouts {

/// The autotune's pitch readout map, when the unit publishes one.
template <class A>
std::optional<Json> pitch(const A& unit) {
  if constexpr (requires {
                  { unit.readout() } -> std::convertible_to<Json>;
                }) {
    return Json(unit.readout());
  } else {
    return std::nullopt;
  }
}

/// The autotune's configured latency in ms, when the unit publishes it.
template <class A>
std::optional<double> configured_latency_ms(const A& unit) {
  if constexpr (requires {
                  { unit.latency_ms() } -> std::convertible_to<double>;
                }) {
    return static_cast<double>(unit.latency_ms());
  } else {
    return std::nullopt;
  }
}

/// Whether the compressor publishes the per-sample gain of its last block.
template <class C>
concept PublishesGain = requires(const C& unit) {
  { unit.last_min_gain() } -> std::convertible_to<double>;
};

/// The smallest per-sample gain of the compressor's last block; no value when
/// it has none.
template <class C>
std::optional<double> last_block_min_gain(const C& unit) {
  if constexpr (PublishesGain<C>) {
    return static_cast<double>(unit.last_min_gain());
  } else {
    return std::nullopt;
  }
}

/// Gain reduction in dB from the last block's smallest gain and the makeup.
inline std::optional<double> gain_reduction_db(std::optional<double> min_gain, double makeup_db) {
  if (!min_gain) return std::nullopt;
  const double g = *min_gain;
  if (!(g > 0.0)) return std::nullopt;
  return std::max(0.0, makeup_db - 20.0 * std::log10(g));
}

}  // namespace vk::readouts
