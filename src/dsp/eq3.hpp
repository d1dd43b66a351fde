#pragma once
// Three-band tone stage: a high-pass, a low shelf, a peaking mid band and a
// high shelf in series.

#include "base/param.hpp"

namespace vk {

/// Three-band EQ with a high-pass ("eq3").
class EQ3 : public Placeholder {
 public:
  enum Index {
    kBypass,
    kHpfOn,
    kHpfFreq,
    kLowGain,
    kLowFreq,
    kMidGain,
    kMidFreq,
    kMidQ,
    kHighGain,
    kHighFreq,
    kShelfSlope
  };
  /// The unit's parameter table.
  static const GroupSpec& Spec();
  explicit EQ3(double samplerate = 48000.0, int blocksize = 128);
};

}  // namespace vk
