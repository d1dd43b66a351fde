/*
 * Keeps a running sum of peak-chroma rows, so each call analyses only new frames and a key can be
 * read at any moment. The caller must pass audio starting at the tracker's next frame, overlap
 * included.
 */
#include "song/key_rolling.hpp"

#include <algorithm>
#include <numeric>

#include "song/key_peaks.hpp"

namespace vk {

void PeakKeyTracker::add(std::span<const float> audio, double samplerate) {
  const auto frame = static_cast<std::size_t>(CHROMA_NFFT), hop = static_cast<std::size_t>(CHROMA_HOP);
  if (audio.size() < frame) return;
  const std::size_t count = (audio.size() - frame) / hop + 1;
  const PeakChromagram pc = peak_chromagram(audio.first((count - 1) * hop + frame), samplerate);
  for (const auto& row : pc.chroma.chroma)
    for (std::size_t k = 0; k < 12; ++k) sum_[k] += row[k];
  frames_ += count;
  // Advances by whole hops, not by the samples read: the next frame overlaps this one.
  next_ += count * hop;
}

void PeakKeyTracker::skip_to(std::size_t start) { next_ = std::max(next_, start); }

KeyEstimate PeakKeyTracker::estimate() const {
  std::array<double, 12> mean = sum_;
  const double total = std::accumulate(mean.begin(), mean.end(), 0.0);
  if (total > 0.0)
    for (double& v : mean) v /= total;
  return ranked_estimate(key_scores(mean, PEAKS_PROFILE), PEAKS_PROFILE, mean);
}

}  // namespace vk
