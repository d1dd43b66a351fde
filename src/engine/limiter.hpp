#pragma once
// Output safety limiter: a peak limiter with instant attack and exponential
// release that leaves the signal untouched (the very same block) while nothing
// reaches above the ceiling. Stereo blocks share one linked detector.

#include <atomic>

#include "base/block.hpp"

namespace vk {

class SafetyLimiter {
 public:
  static constexpr double CEILING_DB = -1.0;
  static constexpr double DEFAULT_RELEASE_MS = 60.0;

  explicit SafetyLimiter(double samplerate = 48000.0, double ceiling_db = CEILING_DB,
                         double release_ms = DEFAULT_RELEASE_MS, int max_frames = 1024);

  /// Envelope and gain reduction back to 0.
  void reset();
  /// The block limited to the ceiling: the same block when nothing in it (and
  /// nothing carried over) exceeds the ceiling, else a view of owned storage.
  /// Audio thread; allocates only when handed more frames than reserved.
  Block process(Block block) noexcept;

  double sr() const { return sr_; }
  double ceiling() const { return ceiling_; }
  double release_ms() const { return release_ms_; }
  double release_coeff() const { return r_; }
  double envelope() const { return env_; }
  /// Gain reduction of the last block in dB (positive; 0 when untouched).
  double gr_db() const { return gr_db_.load(std::memory_order_relaxed); }

 private:
  double sr_;
  double ceiling_;
  double release_ms_;
  double r_;
  double env_ = 0.0;
  std::atomic<double> gr_db_{0.0};
  BlockBuffer out_;
};

}  // namespace vk
