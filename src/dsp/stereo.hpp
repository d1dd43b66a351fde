#pragma once
// The stereo-image pair: the doubler (mono to stereo) and the mid/side widener.

#include "base/param.hpp"

namespace vk {

/// Two detuned, differently delayed, decorrelated copies of the voice panned apart.
class Doubler : public Placeholder {
 public:
  /// The class-level parameter table.
  static const GroupSpec& Spec();
  explicit Doubler(double samplerate = 48000.0, int blocksize = 128);
};

/// Mid/side widener that scales the side signal and keeps the bass mono.
class Widener : public Placeholder {
 public:
  /// The class-level parameter table.
  static const GroupSpec& Spec();
  explicit Widener(double samplerate = 48000.0, int blocksize = 128);
};

}  // namespace vk
