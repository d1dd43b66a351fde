#pragma once
// Saturation: a waveshaper run at twice the sample rate, crossfaded with a
// dry path delayed to match.

#include "base/param.hpp"

namespace vk {

/// Oversampled waveshaper with three curves ("saturation").
class Saturation : public Placeholder {
 public:
  enum Index { kBypass, kDriveDb, kCurve, kMix, kOutputDb };
  /// The unit's parameter table.
  static const GroupSpec& Spec();
  explicit Saturation(double samplerate = 48000.0, int blocksize = 128);
};

}  // namespace vk
