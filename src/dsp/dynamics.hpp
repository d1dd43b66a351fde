#pragma once
// Dynamics: a feed-forward soft-knee compressor and a noise gate with
// hysteresis and hold.

#include "base/param.hpp"

namespace vk {

/// Feed-forward compressor with soft knee and make-up gain ("compressor").
class Compressor : public Placeholder {
 public:
  enum Index { kBypass, kThresholdDb, kRatio, kAttackMs, kReleaseMs, kKneeDb, kMakeupDb, kSidechainExternal };
  /// The unit's parameter table.
  static const GroupSpec& Spec();
  explicit Compressor(double samplerate = 48000.0, int blocksize = 128);
};

/// Downward noise gate with hysteresis and hold ("gate").
class NoiseGate : public Placeholder {
 public:
  enum Index { kBypass, kThresholdDb, kDepthDb, kAttackMs, kHoldMs, kReleaseMs, kHysteresisDb };
  /// The unit's parameter table.
  static const GroupSpec& Spec();
  explicit NoiseGate(double samplerate = 48000.0, int blocksize = 128);
};

}  // namespace vk
