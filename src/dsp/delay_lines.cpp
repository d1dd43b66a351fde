/*
 * Runs the sample loops of feedback combs, allpasses and fractional delays, plus sine phases for
 * modulation. The integer-delay filters share one pattern: read the delayed block from the ring,
 * compute, store the feedback at the write position, and only then advance it. The fractional line
 * instead keeps its history contiguous, so advance() hands back one plain array that tap()
 * interpolates. Histories, write positions and phases carry over between calls, so blocks must
 * arrive in stream order.
 */
#include "dsp/delay_lines.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/error.hpp"

namespace vk {

// ---- Ring ---------------------------------------------------------------

Ring::Ring(int size, int channels)
    : buf_(static_cast<std::size_t>(std::max(1, size)) * std::max(1, channels), 0.0f),
      size_(std::max(1, size)),
      channels_(std::max(1, channels)) {}

void Ring::reset() {
  std::fill(buf_.begin(), buf_.end(), 0.0f);
  w_ = 0;
}

// ---- Comb ---------------------------------------------------------------

namespace {

// 4V outputs of a causal FIR, out[t] = sum_j taps[j] * newest[t - j]: the
// sums stay in V vector registers while the taps run past them. Every output
// adds its products in tap order, as the one-output loop below does.
#if defined(__GNUC__)
typedef float v4f __attribute__((vector_size(16)));

// Each outer pass adds one tap's product to all 4V sums. Reads run back from newest to
// newest[-(ntaps - 1)], so the caller must hold that much history in front.
template <int V>
inline void fir_tile(const float* taps, int ntaps, const float* newest, float* out) {
  v4f acc[V] = {};
  for (int j = 0; j < ntaps; ++j) {
    const float c = taps[j];
    const v4f cv = {c, c, c, c};
    const float* src = newest - j;
#pragma GCC unroll 8
    for (int k = 0; k < V; ++k) {
      v4f x;
      std::memcpy(&x, src + 4 * k, sizeof x);
      acc[k] += cv * x;
    }
  }
  std::memcpy(out, acc, sizeof acc);
}
#else
template <int V>
inline void fir_tile(const float* taps, int ntaps, const float* newest, float* out) {
  float acc[4 * V] = {};
  for (int j = 0; j < ntaps; ++j)
    for (int t = 0; t < 4 * V; ++t) acc[t] += taps[j] * newest[t - j];
  for (int t = 0; t < 4 * V; ++t) out[t] = acc[t];
}
#endif

inline void fir_one(const float* taps, int ntaps, const float* newest, float* out) {
  float acc = 0.0f;
  for (int j = 0; j < ntaps; ++j) acc += taps[j] * newest[-j];
  *out = acc;
}

}  // namespace

// hist_ is sized for max_taps_, so set_taps() can lengthen the FIR without allocating. Members
// initialise in declaration order, which lets the buffers use the clamped sizes set before them.
Comb::Comb(int delay, int taps, int max_block, int max_taps)
    : delay_(delay),
      ntaps_(std::max(1, taps)),
      max_block_(std::max(1, max_block)),
      max_taps_(std::max(max_taps, ntaps_)),
      ring_(delay + ntaps_),
      hist_(static_cast<std::size_t>(max_taps_ - 1 + max_block_), 0.0f),
      damp_(static_cast<std::size_t>(max_block_), 0.0f) {}

void Comb::process(const float* x, int n, float feedback, std::span<const float> fir, float* out) {
  // The loops below count by ntaps_ and ignore the span's size, so a shorter fir would be read
  // past its end.
  if (static_cast<int>(fir.size()) != ntaps_)
    throw ValueError("comb: fir has " + std::to_string(fir.size()) + " taps, expected " +
                     std::to_string(ntaps_));
  const int keep = ntaps_ - 1;
  float* joined = hist_.data();  // tail at [0, keep), delayed block at [keep, keep + n)
  float* d = joined + keep;
  ring_.read_delayed(delay_, n, d);
  std::memcpy(out, d, sizeof(float) * static_cast<std::size_t>(n));

  // damped[i] = sum_j fir[j] * joined[i + keep - j], j = 0..N-1 in order
  // for every i, whatever the tiling.
  float* damped = damp_.data();
  const float* taps = fir.data();
  int i0 = 0;
  // Widest tiles first, then narrower ones, then single samples: n = 45 runs one tile of 32, one
  // of 8 and 5 single outputs.
  for (; i0 + 32 <= n; i0 += 32) fir_tile<8>(taps, ntaps_, joined + keep + i0, damped + i0);
  for (; i0 + 8 <= n; i0 += 8) fir_tile<2>(taps, ntaps_, joined + keep + i0, damped + i0);
  for (; i0 < n; ++i0) fir_one(taps, ntaps_, joined + keep + i0, damped + i0);
  ring_.store_fn(n, [&](int i) { return x[i] + damped[i] * feedback; });
  ring_.advance(n);
  // New tail: the last `keep` samples of the joined history.
  if (keep > 0) std::memmove(joined, joined + n, sizeof(float) * static_cast<std::size_t>(keep));
}

void Comb::set_taps(int taps) {
  taps = std::clamp(taps, 1, max_taps_);
  if (taps == ntaps_) return;
  const int old_keep = ntaps_ - 1;
  const int keep = taps - 1;
  float* h = hist_.data();
  // Cutting 8 taps to 4 moves the last 3 of 7 tail samples down by 4; growing from 4 to 8 moves 3
  // samples up by 4 and zeroes h[0] to h[3]. Either way the newest sample stays next to the
  // delayed block.
  if (keep <= old_keep) {
    // Keep the newest `keep` samples of the old tail.
    std::memmove(h, h + (old_keep - keep), sizeof(float) * static_cast<std::size_t>(keep));
  } else {
    // All of the old tail stays, zeros in front (the older side).
    std::memmove(h + (keep - old_keep), h, sizeof(float) * static_cast<std::size_t>(old_keep));
    std::fill(h, h + (keep - old_keep), 0.0f);
  }
  ntaps_ = taps;
}

void Comb::reset() {
  ring_.reset();
  std::fill(hist_.begin(), hist_.end(), 0.0f);
}

// ---- OnePoleComb --------------------------------------------------------

OnePoleComb::OnePoleComb(int delay, int taps, int max_block)
    : Comb(delay, taps, max_block, taps), u_(static_cast<std::size_t>(std::max(1, max_block)), 0.0) {}

void OnePoleComb::set_damping(double d) {
  if (d == damping_) return;
  // The two weights add up to 1, so for d from 0 to just below 1 a steady signal settles at unit
  // gain.
  section_.set_coeffs({1.0 - d, 0.0, 0.0}, {1.0, -d, 0.0});
  damping_ = d;
}

void OnePoleComb::process(const float* x, int n, float feedback, float* out) {
  ring_.read_delayed(delay_, n, out);
  double* u = u_.data();
  section_.filter(out, u, n);
  ring_.store_fn(n, [&](int i) { return x[i] + static_cast<float>(u[i]) * feedback; });
  ring_.advance(n);
}

void OnePoleComb::reset() {
  Comb::reset();
  section_.reset();
}

// ---- Allpass ------------------------------------------------------------

Allpass::Allpass(int delay, double g) : delay_(delay), g_(g), ring_(delay + 8) {}

template <typename T>
void Allpass::process(const T* x, int n, T* out) {
  const T g = static_cast<T>(g_);
  ring_.read_delayed(delay_, n, out);  // out holds d for now
  ring_.store_fn(n, [&](int i) { return x[i] + g * out[i]; });
  ring_.advance(n);
  // Overwrites d with the output, so it must follow the store, which still needs d.
  for (int i = 0; i < n; ++i) out[i] = out[i] - x[i];
}

template void Allpass::process<float>(const float*, int, float*);
template void Allpass::process<double>(const double*, int, double*);

// ---- FracDelay ----------------------------------------------------------

FracDelay::FracDelay(double max_delay_samples, int channels, int max_block)
    : length_(std::max(2, static_cast<int>(std::ceil(max_delay_samples)) + 2)), channels_(channels) {
  // Room for several blocks past the tail, so the tail is moved back to the
  // front only once every few blocks.
  const int room = 8 * std::max(1, max_block);
  buf_.assign(static_cast<std::size_t>(length_ + room), 0.0);
  pos_ = length_;
}

const double* FracDelay::advance(const double* x, int n) {
  // With length_ = 13 and max_block = 128 the buffer holds 13 + 1024 samples, so full blocks first
  // move the tail back on the ninth call.
  if (pos_ + n > static_cast<int>(buf_.size())) {
    std::memmove(buf_.data(), buf_.data() + (pos_ - length_),
                 sizeof(double) * static_cast<std::size_t>(length_));
    pos_ = length_;
    // Reached only when a block exceeds the reserved room. Resizing may relocate the buffer, so
    // hist is taken afterwards.
    if (pos_ + n > static_cast<int>(buf_.size())) buf_.resize(static_cast<std::size_t>(pos_ + n));
  }
  std::memcpy(buf_.data() + pos_, x, sizeof(double) * static_cast<std::size_t>(n));
  const double* hist = buf_.data() + (pos_ - length_);
  pos_ += n;
  return hist;
}

namespace {

inline double lerp_at(const double* h, int len, double p) {
  if (p <= 0.0) return h[0];
  // Stopping at the last sample keeps h[j + 1] in range below; p = 2.25 gives h[2] + 0.25 * (h[3]
  // - h[2]).
  if (p >= len - 1) return h[len - 1];
  const int j = static_cast<int>(p);  // p > 0, so truncation is floor
  const double f = p - j;
  return h[j] + f * (h[j + 1] - h[j]);
}

}  // namespace

void FracDelay::tap(const double* hist, int len, const double* delay, int n, double* out) {
  // Index of the current block's first sample: with 13 carried samples and n = 4, len is 17 and
  // base 13, so a delay of 2.5 at i = 1 reads 11.5, midway between hist[11] and hist[12].
  const int base = len - n;
  for (int i = 0; i < n; ++i) out[i] = lerp_at(hist, len, static_cast<double>(base + i) - delay[i]);
}

void FracDelay::tap(const double* hist, int len, double delay, int n, double* out) {
  const int base = len - n;
  for (int i = 0; i < n; ++i) out[i] = lerp_at(hist, len, static_cast<double>(base + i) - delay);
}

// Call this before the block's advance(), which moves pos_ and would shift the readings by n
// samples.
void FracDelay::tap_tail(const double* delay, int n, double* out) const {
  const double* tail = buf_.data() + (pos_ - length_);
  for (int i = 0; i < n; ++i) out[i] = lerp_at(tail, length_, static_cast<double>(length_ + i) - delay[i]);
}

void FracDelay::reset() {
  std::fill(buf_.begin(), buf_.end(), 0.0);
  pos_ = length_;
}

// ---- SineRamp ---------------------------------------------------------

void SineRamp::reserve(int max_n) {
  if (static_cast<int>(sin_.size()) < max_n) {
    sin_.resize(static_cast<std::size_t>(max_n));
    cos_.resize(static_cast<std::size_t>(max_n));
  }
}

void SineRamp::prepare(int n, double step) {
  // n_ starts at -1, so the first call builds the table even for a step of 0.
  if (n == n_ && step == step_) return;
  reserve(n);
  for (int i = 0; i < n; ++i) {
    const double a = 2.0 * std::numbers::pi * (i * step);
    sin_[i] = std::sin(a);
    cos_[i] = std::cos(a);
  }
  n_ = n;
  step_ = step;
}

void SineRamp::eval(double t0, double* out) const {
  const double a = 2.0 * std::numbers::pi * t0;
  const double s0 = std::sin(a), c0 = std::cos(a);
  for (int i = 0; i < n_; ++i) out[i] = s0 * cos_[i] + c0 * sin_[i];
}

// ---- LFO ----------------------------------------------------------------

void LFO::turns(int n, double rate_hz, double sr, double* out) {
  const double step = rate_hz / sr;
  for (int i = 0; i < n; ++i) out[i] = phase_ + i * step;
  // Phase 0.75 with step 0.125 and n = 4 writes 0.75 to 1.125, then stores 1.25 wrapped to 0.25. A
  // negative rate leaves a negative remainder, lifted by one turn.
  double p = std::fmod(phase_ + n * step, 1.0);
  if (p < 0.0) p += 1.0;
  // A tiny negative remainder plus 1.0 can round to exactly 1.0, which lies outside [0, 1).
  if (p >= 1.0) p = 0.0;
  phase_ = p;
}

}  // namespace vk
