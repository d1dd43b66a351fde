#pragma once
// Test signals for the song analysis: band-limited sawtooth chords, click
// tracks, tones and seeded noise.

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace vk::test {

inline double midi_hz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

/// Adds a band-limited sawtooth (harmonics below Nyquist, 1/k amplitudes) at
/// `hz` to out[start, start + n).
inline void add_sawtooth(std::vector<float>& out, std::size_t start, std::size_t n, double hz, double sr,
                         double amp) {
  const int harmonics = static_cast<int>(std::floor((sr / 2 - 1) / hz));
  for (std::size_t i = 0; i < n; ++i) {
    const double theta = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / sr;
    // sin(k theta) by the recurrence sin(k t) = 2 cos(t) sin((k - 1) t) - sin((k - 2) t).
    const double c2 = 2.0 * std::cos(theta);
    double s_prev = 0.0, s = std::sin(theta), sum = 0.0;
    for (int k = 1; k <= harmonics; ++k) {
      sum += s / k;
      const double next = c2 * s - s_prev;
      s_prev = s;
      s = next;
    }
    out[start + i] += static_cast<float>(amp * sum);
  }
}

/// Chords of MIDI notes, `seconds` each, as sawtooth triads.
inline std::vector<float> chord_loop(const std::vector<std::vector<int>>& chords, double seconds = 2.0,
                                     double sr = 48000.0) {
  const std::size_t per = static_cast<std::size_t>(std::lround(seconds * sr));
  std::vector<float> out(per * chords.size(), 0.0f);
  for (std::size_t c = 0; c < chords.size(); ++c)
    for (int note : chords[c]) add_sawtooth(out, c * per, per, midi_hz(note), sr, 0.15);
  return out;
}

// I-V-vi-IV in C major, and the same loop started at its A minor chord.
inline const std::vector<int> C_MAJ{60, 64, 67}, G_MAJ{67, 71, 74}, A_MIN{69, 72, 76}, F_MAJ{65, 69, 72};
inline std::vector<float> c_major_loop() { return chord_loop({C_MAJ, G_MAJ, A_MIN, F_MAJ}); }
inline std::vector<float> a_minor_loop() { return chord_loop({A_MIN, F_MAJ, C_MAJ, G_MAJ}); }

/// Adds a kick-like thump every 0.6 s (100 BPM) to `loop` at `sr`: 2400
/// samples of a 60 Hz sine decaying over 400 samples.
inline void add_thumps(std::vector<float>& loop, double sr) {
  const std::size_t beat = static_cast<std::size_t>(0.6 * sr);
  for (std::size_t b = 0; b < loop.size(); b += beat)
    for (std::size_t i = 0; i < 2400 && b + i < loop.size(); ++i)
      loop[b + i] += static_cast<float>(0.6 * std::exp(-static_cast<double>(i) / 400.0) *
                                        std::sin(2 * std::numbers::pi * 60.0 * static_cast<double>(i) / sr));
}

/// Short 1 kHz bursts every 60 / bpm seconds.
inline std::vector<float> click_track(double bpm, double seconds = 10.0, double sr = 8000.0,
                                      double burst_s = 0.02) {
  std::vector<float> out(static_cast<std::size_t>(std::lround(seconds * sr)), 0.0f);
  const double period = 60.0 / bpm;
  const std::size_t burst = static_cast<std::size_t>(std::lround(burst_s * sr));
  for (int beat = 0;; ++beat) {
    const std::size_t start = static_cast<std::size_t>(std::lround(beat * period * sr));
    if (start >= out.size()) break;
    for (std::size_t i = 0; i < burst && start + i < out.size(); ++i)
      out[start + i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / sr));
  }
  return out;
}

inline std::vector<float> tone(double hz, double seconds, double sr = 48000.0, double amp = 0.5) {
  std::vector<float> out(static_cast<std::size_t>(std::lround(seconds * sr)));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / sr));
  return out;
}

inline std::vector<double> noise(std::size_t n, unsigned seed, double amp = 0.5) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-amp, amp);
  std::vector<double> out(n);
  for (double& v : out) v = u(rng);
  return out;
}

}  // namespace vk::test
