#include "pitch/shifter.hpp"

#include <algorithm>
#include <cmath>

namespace vk {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Geometry {
  int tau_max, read_span, latency, nh, acc_len;
};

Geometry geometry_of(double sr, int bs, double fmin, double max_read_ratio) {
  Geometry g{};
  g.tau_max = static_cast<int>(std::ceil(sr / fmin));
  g.read_span = static_cast<int>(std::ceil(g.tau_max * max_read_ratio));
  g.latency = g.tau_max + g.read_span + bs;
  g.nh = g.latency + 4 * g.tau_max + g.read_span + 8 * bs;
  g.acc_len = g.nh + g.tau_max;
  return g;
}

}  // namespace

int PitchShifter::latency_for(double samplerate, int blocksize, double fmin, double max_read_ratio) {
  return geometry_of(samplerate, blocksize, fmin, max_read_ratio).latency;
}

PitchShifter::PitchShifter(double samplerate, int blocksize, double fmin, double max_read_ratio)
    : sr_(samplerate), blocksize_(blocksize) {
  // Room for a frames-by-2 block too (primed while the unit is idle).
  flat_.assign(static_cast<std::size_t>(2 * std::max(1, blocksize_)), 0.0f);
  out_.reserve(std::max(1, blocksize_), 1);
  rebuild(fmin, max_read_ratio);
}

void PitchShifter::reserve(double fmin, double max_read_ratio) {
  const Geometry g = geometry_of(sr_, blocksize_, fmin, max_read_ratio);
  if (static_cast<int>(hist_.size()) < 2 * g.nh) hist_.resize(static_cast<std::size_t>(2 * g.nh), 0.0);
  if (static_cast<int>(out_acc_.size()) < g.acc_len) {
    out_acc_.resize(static_cast<std::size_t>(g.acc_len), 0.0);
    win_acc_.resize(static_cast<std::size_t>(g.acc_len), 0.0);
  }
}

void PitchShifter::rebuild(double fmin, double max_read_ratio) {
  fmin_ = fmin;
  max_read_ratio_ = max_read_ratio;
  const Geometry g = geometry_of(sr_, blocksize_, fmin, max_read_ratio);
  tau_max_ = g.tau_max;
  read_span_ = g.read_span;
  latency_ = g.latency;
  reserve(fmin, max_read_ratio);
  nh_ = g.nh;
  acc_len_ = g.acc_len;
  reset();
}

void PitchShifter::reset() {
  std::fill(hist_.begin(), hist_.begin() + 2 * nh_, 0.0);
  hist_start_ = 0;
  std::fill(out_acc_.begin(), out_acc_.begin() + acc_len_, 0.0);
  std::fill(win_acc_.begin(), win_acc_.begin() + acc_len_, 0.0);
  acc_base_ = 0;
  s_set_ = false;
  s_ = 0.0;
  a_ = 0.0;
  p_ = sr_ / 200.0;
  stale_ = false;
  grains_ = 0;
  reads_clamped_ = 0;
}

// The n new samples overwrite the n oldest, which sit at hist_start_ onwards
// (wrapping at nh); each is written to both copies of the ring.
void PitchShifter::push_history(const float* x, int n) {
  const int nh = history_size();
  double* h = hist_.data();
  if (n >= nh) {
    std::copy(x + (n - nh), x + n, h);
    std::copy(x + (n - nh), x + n, h + nh);
    hist_start_ = 0;
    return;
  }
  const int first = std::min(n, nh - hist_start_);
  std::copy(x, x + first, h + hist_start_);
  std::copy(x, x + first, h + hist_start_ + nh);
  std::copy(x + first, x + n, h);
  std::copy(x + first, x + n, h + nh);
  hist_start_ = first < n ? n - first : hist_start_ + n;
  if (hist_start_ == nh) hist_start_ = 0;
}

void PitchShifter::advance_accumulators(int n) {
  if (n >= acc_len_) {
    std::fill(out_acc_.begin(), out_acc_.begin() + acc_len_, 0.0);
    std::fill(win_acc_.begin(), win_acc_.begin() + acc_len_, 0.0);
    acc_base_ = 0;
    return;
  }
  // The n oldest entries become the n newest, zeroed.
  const int first = std::min(n, acc_len_ - acc_base_);
  std::fill(out_acc_.begin() + acc_base_, out_acc_.begin() + acc_base_ + first, 0.0);
  std::fill(win_acc_.begin() + acc_base_, win_acc_.begin() + acc_base_ + first, 0.0);
  std::fill(out_acc_.begin(), out_acc_.begin() + (n - first), 0.0);
  std::fill(win_acc_.begin(), win_acc_.begin() + (n - first), 0.0);
  acc_base_ = acc_at(n);
}

// Flattens a block frame by frame into 32-bit samples; returns their count.
static int flatten(Block block, std::vector<float>& into) {
  const int n = static_cast<int>(block.size());
  if (block.channels == 1) return n;
  if (static_cast<int>(into.size()) < n) into.resize(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) into[k] = block.at(k / block.channels, k % block.channels);
  return n;
}

Block PitchShifter::process(Block block, double ratio, std::optional<double> period, double read_ratio) {
  const int n = flatten(block, flat_);
  if (n == 0) return block;
  const float* x = block.channels == 1 ? block.data : flat_.data();

  push_history(x, n);
  advance_accumulators(n);
  if (stale_) {
    std::fill(out_acc_.begin(), out_acc_.begin() + acc_len_, 0.0);
    std::fill(win_acc_.begin(), win_acc_.begin() + acc_len_, 0.0);
    s_set_ = false;
    stale_ = false;
  }
  if (s_set_) {
    s_ -= n;
    a_ -= n;
  }
  if (period && *period > 0.0) p_ = std::clamp(*period, 2.0, static_cast<double>(tau_max_));
  if (!std::isfinite(ratio) || ratio <= 0.0) ratio = 1.0;
  if (!std::isfinite(read_ratio) || read_ratio <= 0.0) read_ratio = 1.0;
  read_ratio = std::min(read_ratio, max_read_ratio_);

  const double T = history_size() - 1;
  const double hop = p_ / ratio;
  if (!s_set_ || s_ < 2.0 * p_ + read_span_) {
    s_ = T - latency_ - n;
    a_ = s_;
    s_set_ = true;
  }
  // At ratio 1 no grain is ever repeated or skipped, so the marks keep their
  // distance and the output is the input delayed, whatever p is. Moving the
  // analysis mark there would only splice the input at a grid (p) that need
  // not be its period: an onset, or a note below the range passed with an
  // old period, would come out garbled or late.
  const bool shifting = ratio != 1.0;
  while (s_ <= T - read_span_) {
    if (shifting) a_ = align(a_, p_);
    if (a_ > s_) a_ -= p_;
    place_grain(s_, a_, p_, read_ratio);
    ++grains_;
    s_ += hop;
    a_ += p_;
    const double drift = a_ - s_;
    if (drift > 0.0)
      a_ -= p_;  // a grain repeats: the shift is upward
    else if (drift < -p_)
      a_ += p_;  // a grain is skipped: the shift is downward
  }

  MutBlock out = out_.view(n, 1);
  const int hi = static_cast<int>(T) - latency_ + 1;
  const int lo = hi - n;
  if (lo < 0) {
    std::fill(out.data, out.data + n, 0.0f);
    return out;
  }
  for (int k = 0, ph = acc_at(lo); k < n; ++k) {
    const double w = win_acc_[ph];
    out.data[k] = w > 1e-09 ? static_cast<float>(out_acc_[ph] / w) : 0.0f;
    if (++ph == acc_len_) ph = 0;
  }
  return out;
}

double PitchShifter::align(double mark, double p) const {
  const int half = std::max(2, static_cast<int>(std::floor(p)) / 4);
  const int span = half;
  const int c = static_cast<int>(std::nearbyint(mark));
  const int nh = history_size();
  if (c - span - half < 1 || c + span + half + 1 >= nh) return mark;
  const double* h = hist();
  // Boxcar energy around each candidate, slid one sample at a time.
  int q = c - span;
  double score = 0.0;
  for (int i = q - half; i < q + half; ++i) score += h[i] * h[i];
  double best = score, total = score;
  int best_q = q;
  for (int k = 1; k <= 2 * span; ++k) {
    ++q;
    score += h[q + half - 1] * h[q + half - 1] - h[q - half - 1] * h[q - half - 1];
    total += score;
    if (score > best) best = score, best_q = q;
  }
  const double mean = total / (2 * span + 1);
  if (mean <= 0.0 || best < ALIGN_CONTRAST * mean) return mark;
  return best_q;
}

double PitchShifter::read_at(double pos) const {
  const int nh = history_size();
  const double* h = hist();
  if (pos <= 0.0) return h[0];
  if (pos >= nh - 1) return h[nh - 1];
  const int i = static_cast<int>(pos);
  const double f = pos - i;
  return h[i] + (h[i + 1] - h[i]) * f;
}

void PitchShifter::place_grain(double s, double a, double p, double rho) {
  const int lo = static_cast<int>(std::ceil(s - p));
  const int hi = static_cast<int>(std::floor(s + p));
  if (hi <= lo) return;
  const double T = history_size() - 1;
  if (a + (lo - s) * rho < 0.0 || a + (hi - s) * rho > T) ++reads_clamped_;
  const int first = std::max(lo, 0), last = std::min(hi, acc_len_ - 1);
  if (last < first) return;
  for (int j = first, ph = acc_at(first); j <= last; ++j) {
    const double o = j - s;
    const double w = 0.5 * (1.0 - std::cos(kPi * (o / p + 1.0)));
    out_acc_[ph] += read_at(a + o * rho) * w;
    win_acc_[ph] += w;
    if (++ph == acc_len_) ph = 0;
  }
}

Block PitchShifter::prime(Block block) {
  const int n = flatten(block, flat_);
  if (n == 0) return block;
  push_history(block.channels == 1 ? block.data : flat_.data(), n);
  stale_ = true;
  return block;
}

PitchShifter& PitchShifter::adopt_history(const PitchShifter* old) {
  if (old == nullptr || old == this || old->nh_ == 0) return *this;
  const int k = std::min(nh_, old->nh_);
  const double* from = old->hist() + (old->nh_ - k);
  // Logical index nh_ - k onwards; one wrap at most, since hist_start_ < nh_.
  int p = hist_start_ + nh_ - k;
  if (p >= nh_) p -= nh_;
  for (int i = 0; i < k; ++i) {
    hist_[p] = hist_[p + nh_] = from[i];
    if (++p == nh_) p = 0;
  }
  stale_ = true;
  return *this;
}

}  // namespace vk
