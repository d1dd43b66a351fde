#pragma once
// Attack/release envelope follower built from two one-pole sections.

#include "dsp/biquad.hpp"

namespace vk {

/// Installs the one-pole smoother y[k] = (1 - alpha) u[k] + alpha y[k-1] into
/// `section` (unit DC gain), keeping its state.
void set_onepole(Biquad& section, double alpha);

/// Follows a non-negative signal with an attack pole and a release pole. Both
/// run over the block from one shared starting value; the output is their
/// per-sample maximum, and both are re-seeded with the last output at the end
/// of every block. With one-sample blocks this is the classic follower that
/// switches coefficient per sample; with longer blocks it resynchronises at
/// each block boundary.
class AREnvelope {
 public:
  AREnvelope() = default;

  /// Installs both poles (times in seconds, state kept). A call with the same
  /// three values as the last one does nothing.
  AREnvelope& set_times(double attack_s, double release_s, double sr);

  /// Envelope of `u` into `env` (`env` may be `u`). An empty block changes nothing.
  void process(const double* u, double* env, int n);

  /// Zeroes both poles; a non-zero `value` then becomes both poles' previous
  /// output, so the follower starts from that level.
  void reset(double value = 0.0);

  const Biquad& attack() const { return attack_; }
  const Biquad& release() const { return release_; }

 private:
  Biquad attack_;
  Biquad release_;
  bool has_times_ = false;
  double attack_s_ = 0.0, release_s_ = 0.0, sr_ = 0.0;
};

}  // namespace vk
