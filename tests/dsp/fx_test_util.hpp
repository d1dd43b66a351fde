#pragma once
// Helpers for the time-based unit tests: render a whole signal through a unit
// in blocks of a chosen size and collect the output.

#include <cmath>
#include <vector>

#include "base/block.hpp"
#include "base/param.hpp"

namespace vk::test {

/// A planar signal: `channels` runs of `frames` samples.
struct Signal {
  std::vector<float> data;
  int frames = 0;
  int channels = 1;

  Signal() = default;
  Signal(int frames_, int channels_)
      : data(static_cast<std::size_t>(frames_) * channels_), frames(frames_), channels(channels_) {}
  float& at(int i, int c = 0) { return data[static_cast<std::size_t>(c) * frames + i]; }
  float at(int i, int c = 0) const { return data[static_cast<std::size_t>(c) * frames + i]; }
};

inline Signal impulse(int frames, int channels = 1, float value = 1.0f) {
  Signal s(frames, channels);
  for (int c = 0; c < channels; ++c) s.at(0, c) = value;
  return s;
}

inline Signal sine(int frames, double freq_hz, double sr, double amp = 0.5, int channels = 1) {
  Signal s(frames, channels);
  for (int c = 0; c < channels; ++c)
    for (int i = 0; i < frames; ++i)
      s.at(i, c) = static_cast<float>(amp * std::sin(2.0 * M_PI * freq_hz * i / sr));
  return s;
}

/// Deterministic noise in [-amp, amp].
inline Signal noise(int frames, int channels = 1, double amp = 0.5, unsigned seed = 1) {
  Signal s(frames, channels);
  unsigned x = seed;
  for (float& v : s.data) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(amp * ((x >> 8) / 8388608.0 - 1.0));
  }
  return s;
}

/// Runs `in` through `fx.run` in blocks of `block` frames (the last may be
/// shorter) and concatenates the results.
inline Signal render(Effect& fx, const Signal& in, int block) {
  Signal out;
  std::vector<float> piece;
  for (int s = 0; s < in.frames; s += block) {
    const int m = std::min(block, in.frames - s);
    piece.assign(static_cast<std::size_t>(m) * in.channels, 0.0f);
    for (int c = 0; c < in.channels; ++c)
      for (int i = 0; i < m; ++i) piece[static_cast<std::size_t>(c) * m + i] = in.at(s + i, c);
    Block r = fx.run(Block{piece.data(), m, in.channels});
    if (s == 0) out = Signal(in.frames, r.channels);
    for (int c = 0; c < r.channels; ++c)
      for (int i = 0; i < m; ++i) out.at(s + i, c) = r.at(i, c);
  }
  return out;
}

inline double max_abs_diff(const Signal& a, const Signal& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.data.size() && i < b.data.size(); ++i)
    m = std::max(m, std::abs(static_cast<double>(a.data[i]) - b.data[i]));
  return m;
}

inline bool all_finite(const Signal& s) {
  for (float v : s.data)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace vk::test
