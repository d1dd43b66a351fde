#pragma once
// Delay compensation: the arithmetic that aligns the microphone paths and the
// crossfading delay line that applies it.

#include <map>
#include <optional>
#include <vector>

#include "base/block.hpp"

namespace vk {

/// For each path, the samples of delay that bring it level with the path that
/// carries the most latency.
std::map<int, int> align_paths(const std::map<int, int>& latencies);

/// A delay line whose delay changes with an equal-power crossfade from the old
/// read position to the new one, so that moving it never clicks.
class DelayLine {
 public:
  static constexpr int XFADE = 128;

  /// ValueError "max_delay must be >= 0, got N" for a negative size.
  explicit DelayLine(int max_delay, int channels = 1, int xfade = XFADE);

  int max_delay() const { return max_delay_; }
  int channels() const { return channels_; }
  int delay() const { return delay_; }
  /// 1000 * delay / rate, or nothing before `process` was given a rate.
  std::optional<double> delay_ms() const;

  /// Fresh zero history; the delay itself stays.
  DelayLine& reset();
  /// Rounds (halves to even), validates and applies a new delay; returns it.
  int set_delay(double samples);
  /// The audio side's `set_delay`: a whole number of samples, held within
  /// 0..max_delay (the line is sized for the worst case it compensates).
  void retarget(int samples) noexcept;
  /// Sizes the history for blocks of up to `frames` (control side).
  void reserve_block(int frames);
  /// The block delayed by the current delay. A delay of 0 with no crossfade
  /// hands back the input itself; the history is fed either way.
  Block process(Block block, std::optional<double> samplerate = std::nullopt) noexcept;

 private:
  void read(int delay, int n, float* out, int c) const;

  int block_frames_ = 0;  // the longest block reserved for
  int max_delay_;
  int channels_;
  int xfade_;
  int delay_ = 0;
  int from_ = 0;
  int to_ = 0;
  int fade_ = 0;
  std::optional<double> rate_;
  int hist_len_ = 0;
  int write_ = 0;               // ring position of the oldest sample
  std::vector<float> history_;  // planar ring, hist_len_ per channel
  BlockBuffer out_;
};

}  // namespace vk
