#pragma once
// Delay-line building blocks of the time-based units.
//
// Integer delays (`Ring`, `Comb`, `Allpass`) store 32-bit samples. Each is
// meant to be read before the current block is written, with a delay longer
// than the block, so a whole block of feedback is computed at once from what
// earlier blocks produced.
//
// The modulated units use `FracDelay` (a 64-bit history read at fractional
// positions by linear interpolation) and `LFO` (a sine phase kept in turns).
//
// Construction and `resize`-like operations allocate; `process`, `read_*`,
// `write`, `advance`, `tap*` and `reset` never do, provided the blocks are no
// longer than the block size the object was built for.

#include <algorithm>
#include <span>
#include <type_traits>
#include <vector>

#include "base/block.hpp"
#include "dsp/biquad.hpp"

namespace vk {

/// Circular buffer of 32-bit samples with one write position shared by its channels.
class Ring {
 public:
  Ring() = default;
  /// `size` frames of `channels` channels, zero-filled; write position 0.
  explicit Ring(int size, int channels = 1);

  int size() const { return size_; }
  int channels() const { return channels_; }
  /// Current write position, in [0, size).
  int write_pos() const { return w_; }

  /// Copies n frames of `channel` starting at (w - delay) mod size into `out`,
  /// wrapping round the end. Read before the block is written, this is the
  /// stream delayed by exactly `delay` samples when n <= delay <= size.
  template <typename T>
  void read_delayed(int delay, int n, T* out, int channel = 0) const;

  /// Stores n samples into `channel` at w, w+1, ... without moving w; call
  /// `advance` once all channels of the block are stored.
  template <typename T>
  void store(const T* x, int n, int channel = 0);
  /// Stores f(i) for i = 0..n-1 (converted to 32-bit) without moving w.
  template <typename F>
  void store_fn(int n, F&& f, int channel = 0);
  /// w = (w + n) mod size.
  void advance(int n) { w_ = static_cast<int>((static_cast<long>(w_) + n) % size_); }
  /// Single-channel write: store then advance.
  template <typename T>
  void write(const T* x, int n) {
    store(x, n);
    advance(n);
  }

  /// Zeroes the buffer and sets w back to 0.
  void reset();

 private:
  float* chan(int c) { return buf_.data() + static_cast<std::size_t>(c) * size_; }
  const float* chan(int c) const { return buf_.data() + static_cast<std::size_t>(c) * size_; }

  std::vector<float> buf_;
  int size_ = 1;
  int channels_ = 1;
  int w_ = 0;
};

/// Freeverb-style feedback comb whose in-loop damping is an FIR supplied per block.
class Comb {
 public:
  /// Loop delay in samples; `taps` the initial FIR length; blocks up to
  /// `max_block` frames and FIRs up to `max_taps` coefficients.
  explicit Comb(int delay, int taps = 8, int max_block = 128, int max_taps = 256);

  int delay() const { return delay_; }
  int ntaps() const { return ntaps_; }

  /// Writes the comb's output (the delayed stream before damping) for the n
  /// samples of `x` into `out`, and feeds x + FIR(delayed) * feedback back
  /// into the loop. `fir` must have exactly `ntaps()` coefficients, fir[0]
  /// weighting the newest delayed sample. Requires delay >= n + 1.
  void process(const float* x, int n, float feedback, std::span<const float> fir, float* out);
  /// Changes the FIR length keeping the carried history: the newest t - 1
  /// samples of the old tail stay, zeros fill in on the older side.
  void set_taps(int taps);
  /// Zeroes the loop and the tail; w = 0.
  void reset();

 protected:
  int delay_;
  int ntaps_;
  int max_block_;
  int max_taps_;
  Ring ring_;
  std::vector<float> hist_;  // [tail (ntaps - 1) | delayed block]
  std::vector<float> damp_;
};

/// A `Comb` whose in-loop damping is a true one-pole recursion over the
/// delayed stream, u[k] = (1 - d) * delayed[k] + d * u[k - 1], run by a
/// `Biquad` (64-bit, rounded to 32-bit) with its state carried across blocks.
class OnePoleComb : public Comb {
 public:
  explicit OnePoleComb(int delay, int taps = 8, int max_block = 128);

  /// Installs the pole d (identity at 0; at 1 nothing is fed back) when it changed.
  void set_damping(double d);
  /// Like `Comb::process`, with the one-pole in place of an FIR.
  void process(const float* x, int n, float feedback, float* out);
  /// Zeroes the loop and the section.
  void reset();

 private:
  Biquad section_;
  double damping_ = 0.0;
  std::vector<double> u_;
};

/// Schroeder/Freeverb allpass: y[k] = v[k - D] - x[k], v[k] = x[k] + g * v[k - D].
class Allpass {
 public:
  explicit Allpass(int delay, double g = 0.5);

  int delay() const { return delay_; }
  double g() const { return g_; }

  /// Runs n samples (delay >= n + 1 required) at the precision of T; the
  /// internal signal v is stored as 32-bit. `out` may not alias `x`.
  template <typename T>
  void process(const T* x, int n, T* out);
  /// Zeroes the line; w = 0.
  void reset() { ring_.reset(); }

 private:
  int delay_;
  double g_;
  Ring ring_;
};

/// Fractional delay line: a contiguous 64-bit history read by linear interpolation.
class FracDelay {
 public:
  FracDelay() = default;
  /// History of L = max(2, ceil(max_delay_samples) + 2) samples, blocks up to `max_block`.
  explicit FracDelay(double max_delay_samples, int channels = 1, int max_block = 128);

  /// L, the number of carried samples.
  int length() const { return length_; }
  int channels() const { return channels_; }

  /// Appends n samples and returns the history: the previous L samples
  /// followed by x (L + n samples, valid until the next `advance`).
  const double* advance(const double* x, int n);
  /// Reads n samples from a history of `len` samples returned by `advance`:
  /// p[i] = (len - n) + i - delay[i], clipped to [0, len - 1], linearly interpolated.
  static void tap(const double* hist, int len, const double* delay, int n, double* out);
  /// `tap` with one delay for every sample.
  static void tap(const double* hist, int len, double delay, int n, double* out);
  /// Reads n samples from the carried tail alone: p[i] = L + i - delay[i],
  /// clipped to [0, L - 1]. Never sees a sample still to be written while delay[i] > i.
  void tap_tail(const double* delay, int n, double* out) const;
  /// Zeroes the history.
  void reset();

 private:
  std::vector<double> buf_;
  int length_ = 2;
  int channels_ = 1;
  int pos_ = 0;  // the tail is buf_[pos_ - L, pos_)
};

/// Sine LFO phase in turns.
class LFO {
 public:
  explicit LFO(double phase = 0.0) : phase0_(phase), phase_(phase) {}
  double phase() const { return phase_; }
  /// out[i] = phase + i * rate_hz / sr for i < n (not wrapped); then the
  /// stored phase moves on by n steps and is wrapped into [0, 1).
  void turns(int n, double rate_hz, double sr, double* out);
  /// Back to the starting phase.
  void reset() { phase_ = phase0_; }

 private:
  double phase0_;
  double phase_;
};

/// sin(2 pi (t0 + i * step)) for i < n by angle addition from a cached table
/// of sin/cos(2 pi i step): one sincos per call instead of one sine per sample.
/// The table is rebuilt (n sines and cosines, no allocation up to the
/// reserved length) only when `step` or n changes.
class SineRamp {
 public:
  explicit SineRamp(int max_n = 128) { reserve(max_n); }
  /// Makes room for n samples (allocates).
  void reserve(int max_n);
  /// Prepares the table for n samples at `step` turns per sample.
  void prepare(int n, double step);
  /// out[i] = sin(2 pi (t0 + i * step)) for the prepared n and step.
  void eval(double t0, double* out) const;

 private:
  std::vector<double> sin_, cos_;
  int n_ = -1;
  double step_ = 0.0;
};

/// Runs `fn` (Block -> Block) over consecutive pieces of at most `piece`
/// frames of `x`, staged through `stage`, and gathers the results into `out`.
/// Units use it for a block longer than their configured block size, so that
/// every delay read stays out of the piece being written. Allocates only when
/// `stage` or `out` must grow.
template <typename F>
Block process_in_pieces(Block x, int piece, BlockBuffer& stage, BlockBuffer& out, F&& fn) {
  MutBlock dst{};
  for (int s = 0; s < x.frames; s += piece) {
    const int m = std::min(piece, x.frames - s);
    MutBlock in = stage.view(m, x.channels);
    for (int c = 0; c < x.channels; ++c) std::copy(x.channel(c) + s, x.channel(c) + s + m, in.channel(c));
    Block r = fn(Block(in));
    if (s == 0) dst = out.view(x.frames, r.channels);
    for (int c = 0; c < r.channels; ++c) std::copy(r.channel(c), r.channel(c) + m, dst.channel(c) + s);
  }
  return dst;
}

// ---- inline definitions -------------------------------------------------

template <typename T>
void Ring::read_delayed(int delay, int n, T* out, int channel) const {
  const float* b = chan(channel);
  int start = w_ - delay;
  start %= size_;
  if (start < 0) start += size_;
  int first = n < size_ - start ? n : size_ - start;
  if constexpr (std::is_same_v<T, float>) {
    std::copy(b + start, b + start + first, out);
    std::copy(b, b + (n - first), out + first);
  } else {
    for (int i = 0; i < first; ++i) out[i] = static_cast<T>(b[start + i]);
    for (int i = first; i < n; ++i) out[i] = static_cast<T>(b[i - first]);
  }
}

template <typename F>
void Ring::store_fn(int n, F&& f, int channel) {
  float* b = chan(channel);
  int first = n < size_ - w_ ? n : size_ - w_;
  for (int i = 0; i < first; ++i) b[w_ + i] = static_cast<float>(f(i));
  for (int i = first; i < n; ++i) b[i - first] = static_cast<float>(f(i));
}

template <typename T>
void Ring::store(const T* x, int n, int channel) {
  store_fn(
      n, [x](int i) { return x[i]; }, channel);
}

}  // namespace vk
