#include <cmath>
#include <numbers>

#include "song/signal.hpp"
#include "song/tempo.hpp"

namespace vk {

std::vector<double> resample_taps(double samplerate, double target) {
  constexpr int half = (RESAMPLE_TAPS - 1) / 2;
  const double c = 0.45 * target / samplerate;  // cutoff, cycles per sample
  std::vector<double> h(RESAMPLE_TAPS);
  double sum = 0.0;
  for (int k = 0; k < RESAMPLE_TAPS; ++k) {
    const double u = 2.0 * c * (k - half);
    const double sinc = u == 0.0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
    const double hamming = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * k / (RESAMPLE_TAPS - 1));
    h[static_cast<std::size_t>(k)] = 2.0 * c * sinc * hamming;
    sum += h[static_cast<std::size_t>(k)];
  }
  for (double& v : h) v /= sum;  // DC gain exactly 1
  return h;
}

namespace {

// The centred low-pass, evaluated only at the samples the interpolation reads.
class LazyLowPass {
 public:
  LazyLowPass(const std::vector<double>& x, std::vector<double> taps) : h_(std::move(taps)) {
    const std::size_t half = h_.size() / 2;
    padded_.assign(x.size() + 2 * half, 0.0);
    std::copy(x.begin(), x.end(), padded_.begin() + static_cast<std::ptrdiff_t>(half));
  }
  double at(std::size_t j) {
    if (j == last_j_) return last_v_;
    const double* p = padded_.data() + j;
    const std::size_t n = h_.size();
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      a0 += h_[k] * p[k];
      a1 += h_[k + 1] * p[k + 1];
      a2 += h_[k + 2] * p[k + 2];
      a3 += h_[k + 3] * p[k + 3];
    }
    for (; k < n; ++k) a0 += h_[k] * p[k];
    last_j_ = j;
    last_v_ = (a0 + a1) + (a2 + a3);
    return last_v_;
  }

 private:
  std::vector<double> h_;
  std::vector<double> padded_;
  std::size_t last_j_ = static_cast<std::size_t>(-1);
  double last_v_ = 0.0;
};

std::vector<double> resample_vec(std::vector<double> x, double sr, double target) {
  if (sr == target || x.empty()) return x;
  const std::size_t len = x.size();
  // floor(length x ratio), with ratio = target / source taken exactly.
  const std::size_t n_out = static_cast<std::size_t>(std::floor(static_cast<double>(len) * target / sr));
  std::vector<double> y(n_out);
  const bool down = target < sr;
  LazyLowPass lp(down ? x : std::vector<double>{},
                 down ? resample_taps(sr, target) : std::vector<double>{1.0});
  auto value = [&](std::size_t j) { return down ? lp.at(j) : x[j]; };
  for (std::size_t i = 0; i < n_out; ++i) {
    const double pos = static_cast<double>(i) * sr / target;  // i / ratio
    const double jf = std::floor(pos);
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
  return resample_vec(finite_copy(signal), samplerate, target);
}

std::vector<double> resample(std::span<const float> signal, double samplerate, double target) {
  return resample_vec(finite_copy(signal), samplerate, target);
}

}  // namespace vk
