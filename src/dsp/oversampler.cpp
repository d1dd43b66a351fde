#include "dsp/oversampler.hpp"

#include <cmath>
#include <numbers>

namespace vk {

namespace {

constexpr int kTail = OS_TAPS - 1;  // 30 samples at the 2x rate
constexpr int kHalf = OS_LATENCY;   // 15: centre tap, base-rate tail length
constexpr int kPairs = 8;           // even taps 0..14 paired with 30..16

std::array<double, OS_TAPS> half_band_kernel() {
  // Windowed sinc, built from the centre out and mirrored so the kernel is
  // exactly symmetric (linear phase to the last bit).
  std::array<double, OS_TAPS> k{};
  for (int n = 0; n <= kHalf; ++n) {
    const int d = n - kHalf;
    double s;
    if (d == 0) {
      s = 1.0;
    } else if (d % 2 == 0) {
      s = 0.0;  // sinc of a non-zero whole number
    } else {
      const double z = std::numbers::pi * d / 2.0;
      s = std::sin(z) / z;
    }
    const double w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * n / 30.0) +
                     0.08 * std::cos(4.0 * std::numbers::pi * n / 30.0);
    k[n] = s * w;
    k[OS_TAPS - 1 - n] = k[n];
  }
  double sum = 0.0;
  for (double v : k) sum += v;
  for (double& v : k) v /= sum;
  return k;
}

}  // namespace

Oversampler2x::Oversampler2x(int max_block) : kernel_(half_band_kernel()) {
  reserve(max_block);
  reset();
}

void Oversampler2x::reserve(int max_block) {
  xs_.reserve(kHalf + max_block);
  ds_.reserve(kTail + 2 * max_block);
}

void Oversampler2x::reset() {
  double* xs = xs_.get(kHalf);
  for (int i = 0; i < kHalf; ++i) xs[i] = 0.0;
  double* ds = ds_.get(kTail);
  for (int i = 0; i < kTail; ++i) ds[i] = 0.0;
}

double* Oversampler2x::upsample(const double* x, int n) {
  double* xs = xs_.get(kHalf + n);
  double* ds = ds_.get(kTail + 2 * n);
  for (int i = 0; i < n; ++i) xs[kHalf + i] = x[i];
  // Zero-stuffed input z[2i] = x[i]: an even output sees the even taps, an odd
  // output sees only the centre tap. Taps are doubled to restore the level.
  // With the kernel symmetric, taps 2t and 30 - 2t share one product.
  const double c = 2.0 * kernel_[kHalf];
  double* up = ds + kTail;
  for (int i = 0; i < n; ++i) {
    double acc = 0.0;
    const double* base = xs + i;  // base[15 - t] pairs with base[t]
    for (int t = 0; t < kPairs; ++t) acc += 2.0 * kernel_[2 * t] * (base[kHalf - t] + base[t]);
    up[2 * i] = acc;
    up[2 * i + 1] = c * xs[i + 8];
  }
  for (int i = 0; i < kHalf; ++i) xs[i] = xs[n + i];
  return up;
}

void Oversampler2x::downsample(double* y, int n) {
  double* ds = ds_.get(kTail + 2 * n);
  const double c = kernel_[kHalf];
  for (int i = 0; i < n; ++i) {
    // down[2i] = sum_j k[j] * joined[2i + 30 - j]; odd j other than the centre are zero.
    const double* base = ds + 2 * i;  // base[30 - 2t] pairs with base[2t]
    double acc = 0.0;
    for (int t = 0; t < kPairs; ++t) acc += kernel_[2 * t] * (base[kTail - 2 * t] + base[2 * t]);
    y[i] = acc + c * base[kHalf];
  }
  for (int i = 0; i < kTail; ++i) ds[i] = ds[2 * n + i];
}

}  // namespace vk
