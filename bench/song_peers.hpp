#pragma once
// The analysis peers the song benchmarks compare against: qm-dsp's key
// detector and aubio's beat tracker. Linked into the benchmark programs only.

#include <span>

namespace vk::bench {

/// qm-dsp's GetKeyMode(sr, 440, 10, 10) fed consecutive blocks of its block size
/// at its hop size; the file's key is the key reported for the most frames.
/// Returns 0..11 for C..B major, 12..23 for C..B minor, or -1 when it reported
/// no key at all. Serialised: concurrent detectors disturb each other.
int qm_key(std::span<const double> mono, int sample_rate);

/// aubio's "default" tempo tracker (window 1024, hop 512): the median of the
/// tempos between consecutive reported beats, as `aubio tempo` prints it; 0.0
/// with fewer than two beats.
double aubio_bpm(std::span<const float> mono, int sample_rate);

}  // namespace vk::bench
