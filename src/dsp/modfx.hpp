#pragma once
// Modulated-delay units: chorus and flanger.

#include "base/param.hpp"

namespace vk {

/// One to four sine-modulated delay voices crossfaded against the dry signal.
class Chorus : public Placeholder {
 public:
  /// The class-level parameter table.
  static const GroupSpec& Spec();
  explicit Chorus(double samplerate = 48000.0, int blocksize = 128);
};

/// One short sine-modulated delay with signed feedback.
class Flanger : public Placeholder {
 public:
  /// The class-level parameter table.
  static const GroupSpec& Spec();
  explicit Flanger(double samplerate = 48000.0, int blocksize = 128);
};

}  // namespace vk
