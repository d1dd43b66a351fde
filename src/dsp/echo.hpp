#pragma once
// The rack's feedback echo: free or tempo-synced time, damping in the loop, ping-pong.

#include "base/param.hpp"

namespace vk {

/// The rack's feedback echo: free or tempo-synced time, damping in the loop, ping-pong.
class Echo2 : public Placeholder {
 public:
  /// The class-level parameter table.
  static const GroupSpec& Spec();
  explicit Echo2(double samplerate = 48000.0, int blocksize = 128);
};

}  // namespace vk
