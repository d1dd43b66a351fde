#pragma once
// De-esser: a compressor whose detector hears only the sibilance band.

#include "base/param.hpp"

namespace vk {

/// Band-detecting de-esser with split and broadband modes ("deesser").
class DeEsser : public Placeholder {
 public:
  enum Index { kBypass, kFreqHz, kBandwidthOct, kThresholdDb, kRatio, kMode, kAttackMs, kReleaseMs };
  /// The unit's parameter table.
  static const GroupSpec& Spec();
  explicit DeEsser(double samplerate = 48000.0, int blocksize = 128);
};

}  // namespace vk
