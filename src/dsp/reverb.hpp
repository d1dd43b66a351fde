#pragma once
// Block-processed Freeverb with pre-delay, a second bank for stereo, width and freeze.

#include "base/param.hpp"

namespace vk {

/// Block-processed Freeverb with pre-delay, a second bank for stereo, width and freeze.
class Reverb2 : public Placeholder {
 public:
  /// The class-level parameter table.
  static const GroupSpec& Spec();
  explicit Reverb2(double samplerate = 48000.0, int blocksize = 128);
};

}  // namespace vk
