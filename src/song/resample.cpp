/*
 * Converts a signal to another sample rate by linear interpolation between input samples. When the
 * rate falls, the samples read are first low-pass filtered so that content above the new range
 * does not fold back; otherwise they are read directly. The filter is computed on demand, only at
 * positions the interpolation asks for, and both public overloads share one template.
 */
#include <cmath>
#include <numbers>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "song/signal.hpp"
#include "song/tempo.hpp"

namespace vk {

std::vector<double> resample_taps(double samplerate, double target) {
  constexpr int half = (RESAMPLE_TAPS - 1) / 2;
  // The cutoff sits just under half the target rate: 48000 to 16000 gives c = 0.15, which is 7200
  // Hz.
  const double c = 0.45 * target / samplerate;  // cutoff, cycles per sample
  std::vector<double> h(RESAMPLE_TAPS);
  // The taps are symmetric; each pair is computed once from its left member.
  for (int k = 0; k <= half; ++k) {
    const double u = 2.0 * c * (k - half);
    // At the centre tap u is 0 and the quotient would be 0 / 0; its limit is 1.
    const double sinc = u == 0.0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
    const double hamming = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * k / (RESAMPLE_TAPS - 1));
    h[static_cast<std::size_t>(k)] = h[static_cast<std::size_t>(RESAMPLE_TAPS - 1 - k)] =
        2.0 * c * sinc * hamming;
  }
  double sum = 0.0;
  for (double v : h) sum += v;
  for (double& v : h) v /= sum;  // DC gain exactly 1
  return h;
}

namespace {

// The centred low-pass (zeros outside the signal), evaluated only at the
// samples the interpolation reads.
template <class T>
class LazyLowPass {
 public:
  // `half_` reads the size of `h_`, so `h_` must stay declared before it.
  LazyLowPass(std::span<const T> x, std::vector<double> taps)
      : x_(x), h_(std::move(taps)), half_(h_.size() / 2) {}

  double at(std::size_t j) {
    // Interpolation reads j, then j + 1. At a step of 1.25, outputs 1 and 2 read samples 1, 2 and
    // 2, 3, so the second read of sample 2 is free. The initial index is the largest size_t, which
    // no sample has.
    if (j == last_j_) return last_v_;
    last_j_ = j;
    last_v_ = (j >= half_ && j + half_ < x_.size()) ? interior(j) : edge(j);
    return last_v_;
  }

 private:
  // h[half] x[j] + sum over k of h[half + k] (x[j - k] + x[j + k]).
  double interior(std::size_t j) const {
    const double* hc = h_.data() + half_;
    const T* xc = x_.data() + j;
    double a0 = hc[0] * xc[0], a1 = 0.0, a2 = 0.0, a3 = 0.0;
    std::size_t k = 1;
    // Four independent sums, so an addition need not wait for the one before it; regrouping them
    // would change the rounding.
    for (; k + 3 <= half_; k += 4) {
      a0 += hc[k] * (double(xc[-static_cast<std::ptrdiff_t>(k)]) + double(xc[k]));
      a1 += hc[k + 1] * (double(xc[-static_cast<std::ptrdiff_t>(k + 1)]) + double(xc[k + 1]));
      a2 += hc[k + 2] * (double(xc[-static_cast<std::ptrdiff_t>(k + 2)]) + double(xc[k + 2]));
      a3 += hc[k + 3] * (double(xc[-static_cast<std::ptrdiff_t>(k + 3)]) + double(xc[k + 3]));
    }
    for (; k <= half_; ++k) a0 += hc[k] * (double(xc[-static_cast<std::ptrdiff_t>(k)]) + double(xc[k]));
    return (a0 + a1) + (a2 + a3);
  }
  double edge(std::size_t j) const {
    double acc = 0.0;
    for (std::size_t k = 0; k < h_.size(); ++k) {
      // Signed, because the index goes below zero near the start of the signal.
      const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(j + k) - static_cast<std::ptrdiff_t>(half_);
      if (i >= 0 && i < static_cast<std::ptrdiff_t>(x_.size()))
        acc += h_[k] * x_[static_cast<std::size_t>(i)];
    }
    return acc;
  }

  std::span<const T> x_;
  std::vector<double> h_;
  std::size_t half_;
  std::size_t last_j_ = static_cast<std::size_t>(-1);
  double last_v_ = 0.0;
};

template <class T>
std::vector<double> resample_span(std::span<const T> signal, double sr, double target) {
  // Written as !(x > 0) so that NaN is rejected too.
  if (!(sr > 0.0) || !(target > 0.0) || !std::isfinite(sr) || !std::isfinite(target))
    throw ValueError("resample needs finite rates > 0, got " + repr_float(sr) + " and " + repr_float(target));
  std::vector<T> storage;
  const std::span<const T> x = finite_view(signal, storage);
  // The empty case must leave here, since len - 1 below would wrap around.
  if (sr == target || x.empty()) return std::vector<double>(x.begin(), x.end());
  const std::size_t len = x.size();
  // floor(length x ratio), with ratio = target / source taken exactly.
  const std::size_t n_out = static_cast<std::size_t>(std::floor(static_cast<double>(len) * target / sr));
  std::vector<double> y(n_out);
  const bool down = target < sr;
  LazyLowPass<T> lp(x, down ? resample_taps(sr, target) : std::vector<double>{1.0});
  auto value = [&](std::size_t j) { return down ? lp.at(j) : static_cast<double>(x[j]); };
  for (std::size_t i = 0; i < n_out; ++i) {
    // Computed afresh from i, so rounding errors do not build up along the signal. From 48000 to
    // 32000, output 1 lies at 1.5, halfway between samples 1 and 2.
    const double pos = static_cast<double>(i) * sr / target;  // i / ratio
    const double jf = std::floor(pos);
    // From the last input sample on, its value is held, which also keeps j + 1 in range below.
    // Doubling the rate of 3 samples gives 6 outputs, the last two both equal to sample 2.
    if (jf >= static_cast<double>(len - 1)) {
      y[i] = value(len - 1);
      continue;
    }
    const std::size_t j = static_cast<std::size_t>(jf);
    const double frac = pos - jf;
    const double a = value(j);
    y[i] = frac == 0.0 ? a : a + frac * (value(j + 1) - a);
  }
  return y;
}

}  // namespace

std::vector<double> resample(std::span<const double> signal, double samplerate, double target) {
  return resample_span(signal, samplerate, target);
}

std::vector<double> resample(std::span<const float> signal, double samplerate, double target) {
  return resample_span(signal, samplerate, target);
}

}  // namespace vk
