/*
 * Works out how much each path must be delayed to line up, and applies a delay to blocks of
 * samples. `process` first feeds the block into a ring per channel, then reads it back `to_`
 * samples late, mixing in the old position `from_` while `fade_` counts down. `set_delay` and
 * `retarget` only move these positions; the next `process` call does the fading. `reset`,
 * `reserve_block` and `process` all size the ring by the same rule.
 */
#include "engine/pdc.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/error.hpp"
#include "base/repr.hpp"

namespace vk {

// Latencies of 0 and 256 give delays of 256 and 0. The `first` flag lets the maximum be negative:
// -5 and -3 give 2 and 0.
std::map<int, int> align_paths(const std::map<int, int>& latencies) {
  std::map<int, int> out;
  if (latencies.empty()) return out;
  int worst = 0;
  bool first = true;
  for (const auto& [path, lat] : latencies) {
    if (first || lat > worst) worst = lat;
    first = false;
  }
  for (const auto& [path, lat] : latencies) out[path] = worst - lat;
  return out;
}

DelayLine::DelayLine(int max_delay, int channels, int xfade)
    : max_delay_(max_delay), channels_(channels), xfade_(std::max(1, xfade)) {
  if (max_delay < 0) throw ValueError("max_delay must be >= 0, got " + std::to_string(max_delay));
  reset();
}

std::optional<double> DelayLine::delay_ms() const {
  if (!rate_) return std::nullopt;
  return 1000.0 * delay_ / *rate_;
}

DelayLine& DelayLine::reset() {
  hist_len_ = max_delay_ + std::max(xfade_, block_frames_ + 1);
  history_.assign(static_cast<size_t>(hist_len_) * channels_, 0.0f);
  write_ = 0;
  out_.reserve(1024, 2);
  // Any crossfade under way is dropped, so the next block is read at `delay_` alone.
  from_ = to_ = delay_;
  fade_ = 0;
  rate_.reset();
  return *this;
}

int DelayLine::set_delay(double samples) {
  // 2.5 becomes 2 and 3.5 becomes 4. The sign is tested after rounding, so -0.4 is accepted as 0.
  double r = std::nearbyint(samples);  // default rounding mode: halves to even
  if (r < 0) throw ValueError("delay must be >= 0, got " + repr_float(samples));
  int d = static_cast<int>(r);
  if (d > max_delay_)
    throw ValueError("delay " + std::to_string(d) + " exceeds max_delay " + std::to_string(max_delay_) +
                     ". This line was sized for the worst-case latency of the paths it compensates; a silent "
                     "truncation here would re-create the doubling it exists to remove.");
  if (d == delay_) return d;
  from_ = to_;
  to_ = d;
  delay_ = d;
  fade_ = xfade_;
  return d;
}

void DelayLine::retarget(int samples) noexcept {
  // Out-of-range values are clamped, not thrown, because this method is noexcept.
  const int d = std::clamp(samples, 0, max_delay_);
  if (d == delay_) return;
  from_ = to_;
  to_ = d;
  delay_ = d;
  fade_ = xfade_;
}

void DelayLine::reserve_block(int frames) {
  out_.reserve(frames, channels_);
  if (frames <= block_frames_) return;
  block_frames_ = frames;
  // A ring that is already long enough keeps its samples; growing it below discards them.
  if (hist_len_ >= max_delay_ + frames + 1) return;
  hist_len_ = max_delay_ + std::max(xfade_, frames + 1);
  history_.assign(static_cast<size_t>(hist_len_) * channels_, 0.0f);
  write_ = 0;
}

void DelayLine::read(int delay, int n, float* out, int c) const {
  // The n samples ending `delay` samples before the newest; zeros before the start.
  const float* h = history_.data() + static_cast<size_t>(c) * hist_len_;
  // With `hist_len_` 10, `delay` 3 and `n` 4, this reads linear positions 3 to 6, and position 6
  // lies three before the newest, 9.
  int end = hist_len_ - delay;  // one past the last sample read
  int start = end - n;
  for (int k = 0; k < n; ++k) {
    int i = start + k;
    out[k] = (i >= 0 && i < hist_len_) ? h[(write_ + i) % hist_len_] : 0.0f;
  }
}

Block DelayLine::process(Block in, std::optional<double> samplerate) noexcept {
  if (samplerate) rate_ = samplerate;
  const int n = in.frames;
  if (n == 0) return in;
  // The ring needs `max_delay_ + n + 1` samples so that a whole block at the longest delay is
  // still in it. Otherwise it is rebuilt here and the past becomes silence.
  if (in.channels != channels_ || hist_len_ < max_delay_ + n + 1) {
    note_audio_overrun();
    channels_ = in.channels;
    hist_len_ = max_delay_ + std::max(xfade_, n + 1);
    history_.assign(static_cast<size_t>(hist_len_) * channels_, 0.0f);
    write_ = 0;
  }
  // The history is a ring: linear position i (0 = oldest) lives at
  // (write_ + i) % hist_len_, so feeding a block moves no samples.
  for (int c = 0; c < channels_; ++c) {
    float* h = history_.data() + static_cast<size_t>(c) * hist_len_;
    const float* x = in.channel(c);
    if (n >= hist_len_) {
      std::memcpy(h, x + (n - hist_len_), sizeof(float) * hist_len_);
    } else {
      // Splits the copy where the ring wraps: with length 10, `write_` 8 and 5 samples, 2 go to
      // the end and 3 to the start.
      int first = std::min(n, hist_len_ - write_);
      std::memcpy(h + write_, x, sizeof(float) * first);
      std::memcpy(h, x + first, sizeof(float) * (n - first));
    }
  }
  write_ = n >= hist_len_ ? 0 : (write_ + n) % hist_len_;
  // This comes after the feed on purpose: a later move away from delay 0 finds real past samples
  // to read.
  if (delay_ == 0 && fade_ == 0 && from_ == 0) return in;
  MutBlock out = out_.view(n, channels_);
  for (int c = 0; c < channels_; ++c) read(to_, n, out.channel(c), c);
  if (fade_ > 0) {
    // Equal-power crossfade from the old read position to the new one.
    for (int c = 0; c < channels_; ++c) {
      float* o = out.channel(c);
      for (int k = 0; k < n; ++k) {
        // `pos` continues across blocks: with a fade of 128 and blocks of 48, the first covers 0
        // to 47 and the second starts at 48. Past the end it stays at `xfade_`, where only the new
        // position is heard.
        int pos = std::min(xfade_ - fade_ + k, xfade_);
        double progress = static_cast<double>(pos) / xfade_;
        float wn = static_cast<float>(std::sin(std::numbers::pi / 2.0 * progress));
        float wo = static_cast<float>(std::cos(std::numbers::pi / 2.0 * progress));
        const float* h = history_.data() + static_cast<size_t>(c) * hist_len_;
        // The same index arithmetic as `read`, but for the old delay, so both reads line up sample
        // by sample.
        int i = hist_len_ - from_ - n + k;
        float old = (i >= 0 && i < hist_len_) ? h[(write_ + i) % hist_len_] : 0.0f;
        o[k] = o[k] * wn + old * wo;
      }
    }
    fade_ = std::max(0, fade_ - n);
    if (fade_ == 0) from_ = to_;
  }
  return out;
}

}  // namespace vk
