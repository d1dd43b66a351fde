/*
 * Keeps the newest samples of a signal in a fixed ring and gives them back in time order. Both
 * push overloads advance pos_, the slot written next, which in a full ring holds the oldest
 * sample. copy_latest counts back from pos_ and does the copying for latest and window. The
 * counters record what arrived since the last reset and do not steer the copying.
 */
#include "pitch/analysis_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.hpp"

namespace vk {

// At 48000 Hz and 70 Hz this is 685.7 rounded up to 686, which leaves 2160 - 686 = 1474 samples of
// window.
int tau_max_samples(double samplerate, double fmin) { return static_cast<int>(std::ceil(samplerate / fmin)); }

int window_samples(double samplerate, double fmin, int buffer_size) {
  return buffer_size - tau_max_samples(samplerate, fmin);
}

AnalysisBuffer::AnalysisBuffer(int size, double samplerate, int hop, double fmin)
    : size_(size), hop_(hop), sr_(samplerate), fmin_(fmin) {
  if (size <= 0) throw ValueError("analysis buffer size must be positive, got " + std::to_string(size));
  ring_.assign(static_cast<std::size_t>(size_), 0.0f);
}

Json AnalysisBuffer::geometry() const {
  Json g = Json::object();
  g["B"] = size_;
  g["hop"] = hop_;
  g["fmin"] = fmin_;
  g["sr"] = sr_;
  g["tau_max"] = tau_max();
  g["W"] = w();
  g["periods_at_fmin"] = periods_at_fmin();
  return g;
}

AnalysisBuffer& AnalysisBuffer::push(Block block) {
  const int n = static_cast<int>(block.size());
  if (n == 0) return *this;
  if (block.channels == 1) return push(block.data, n);
  // Frame-major order, as a frames-by-channels array flattens. Only the last
  // `size_` samples survive, so earlier ones are skipped.
  const int skip = std::max(0, n - size_);
  // Exactly size_ samples are written in this case, so pos_ wraps back to 0, the same state the
  // contiguous overload leaves.
  if (n >= size_) pos_ = 0;
  for (int k = skip; k < n; ++k) write(block.at(k / block.channels, k % block.channels));
  filled_ = std::min(size_, filled_ + n);
  pushed_ += n;
  hops_ += 1;
  return *this;
}

AnalysisBuffer& AnalysisBuffer::push(const float* samples, int n) {
  if (n <= 0) return *this;
  if (n >= size_) {
    std::copy(samples + (n - size_), samples + n, ring_.begin());
    pos_ = 0;
  } else {
    // Splits the copy at the ring's end: with size_ 2160, pos_ 2100 and n 128, 60 samples fill the
    // tail, 68 go to the front and pos_ becomes 68.
    const int first = std::min(n, size_ - pos_);
    std::copy(samples, samples + first, ring_.begin() + pos_);
    std::copy(samples + first, samples + n, ring_.begin());
    pos_ = (pos_ + n) % size_;
  }
  filled_ = std::min(size_, filled_ + n);
  pushed_ += n;
  hops_ += 1;
  return *this;
}

void AnalysisBuffer::write(float v) {
  ring_[static_cast<std::size_t>(pos_)] = v;
  pos_ = (pos_ + 1) % size_;
}

OwnedBlock AnalysisBuffer::window() const { return latest(size_); }

OwnedBlock AnalysisBuffer::latest(int n) const {
  if (n > size_)
    throw ValueError("asked for " + std::to_string(n) + " samples from a " + std::to_string(size_) +
                     "-sample ring");
  OwnedBlock out(std::max(0, n), 1);
  copy_latest(out.samples.data(), std::max(0, n));
  return out;
}

void AnalysisBuffer::copy_latest(float* out, int n) const {
  n = std::clamp(n, 0, size_);
  // The newest sample sits just before pos_; the oldest of the n starts n back.
  int start = pos_ - n;
  // With size_ 8, pos_ 3 and n 5, start becomes -2 + 8 = 6: slots 6 and 7 are copied first, then 0
  // to 2.
  if (start < 0) start += size_;
  const int first = std::min(n, size_ - start);
  std::copy(ring_.begin() + start, ring_.begin() + start + first, out);
  std::copy(ring_.begin(), ring_.begin() + (n - first), out + first);
}

AnalysisBuffer& AnalysisBuffer::reset() {
  std::fill(ring_.begin(), ring_.end(), 0.0f);
  pos_ = 0;
  filled_ = 0;
  pushed_ = 0;
  hops_ = 0;
  return *this;
}

}  // namespace vk
