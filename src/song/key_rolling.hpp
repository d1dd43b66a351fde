#pragma once
// The rolling analyser's peak-picked key, used when the machine setting
// "song_key_method" is "peaks": the spectral-peak chroma rows of the backing
// track (see `peak_chromagram`) are accumulated from the first block the
// analyser heard, and the key is read from their plain mean against the
// "AE" profile. There is no front weighting: a rolling window rarely starts
// on the tonic, and a song keeps its key when it is sought or loops, so the
// mean over everything heard so far reads the key better than any 8 s window
// (a bridge, a passage on the relative minor's chords or a drums-only break
// cannot pull it away once the song's first phrases are in).
//
// Each `add` analyses only the frames that completed since the last one (the
// owner hands it the audio from `next_frame_start()` on), so a hop costs the
// new second of audio, not the whole history.
//
// For the song-feed worker or a control thread, never the audio thread.

#include <array>
#include <cstddef>
#include <span>

#include "song/key.hpp"

namespace vk {

class PeakKeyTracker {
 public:
  /// Frames of the peak chromagram analysed so far.
  std::size_t frames() const { return frames_; }
  /// The absolute sample index (counted from the first sample the owner
  /// pushed) where the next frame starts.
  std::size_t next_frame_start() const { return next_; }

  /// Adds the frames of `audio`, whose first sample is the absolute sample
  /// `next_frame_start()`: every whole frame (CHROMA_NFFT samples, a frame
  /// every CHROMA_HOP) that fits. A shorter span adds nothing.
  void add(std::span<const float> audio, double samplerate);
  /// Skips ahead to `start` (a multiple of CHROMA_HOP) when audio before it
  /// can no longer be read; the frames already added stay.
  void skip_to(std::size_t start);
  /// The key of the mean of every row added so far ("AE" profile); the
  /// silence estimate (C major, confidence 0) before any tonal frame.
  KeyEstimate estimate() const;

 private:
  std::array<double, 12> sum_{};
  std::size_t frames_ = 0, next_ = 0;
};

}  // namespace vk
