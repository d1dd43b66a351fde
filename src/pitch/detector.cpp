#include "pitch/detector.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "pitch/fftw_lock.hpp"

namespace vk {

namespace {

// The FFTW planner is not thread-safe; detectors may be built on any control
// thread, so plans are made under the shared planner lock. FFTW_ESTIMATE keeps
// the plan choice deterministic, so two processes round the same window the
// same way (FFTW_MEASURE may pick other codelets).
std::mutex& planner_mutex() { return fftw_planner_mutex(); }

int next_pow2_exponent(int n) {
  int k = 1;
  while ((1 << k) < n) ++k;
  return k;
}

}  // namespace

struct PitchDetector::Plan {
  int n = 0;
  double* time = nullptr;  // n reals
  fftw_complex* spec_a = nullptr;
  fftw_complex* spec_b = nullptr;
  fftw_plan forward = nullptr;  // time -> spec_b
  fftw_plan inverse = nullptr;  // spec_b -> time

  explicit Plan(int size) : n(size) {
    std::lock_guard<std::mutex> lock(planner_mutex());
    time = fftw_alloc_real(static_cast<std::size_t>(n));
    spec_a = fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
    spec_b = fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
    forward = fftw_plan_dft_r2c_1d(n, time, spec_b, FFTW_ESTIMATE);
    inverse = fftw_plan_dft_c2r_1d(n, spec_b, time, FFTW_ESTIMATE);
  }
  ~Plan() {
    std::lock_guard<std::mutex> lock(planner_mutex());
    fftw_destroy_plan(forward);
    fftw_destroy_plan(inverse);
    fftw_free(time);
    fftw_free(spec_a);
    fftw_free(spec_b);
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
};

PitchDetector::PitchDetector(double samplerate, double fmin, double fmax, double threshold, int buffer_size)
    : sr_(samplerate), fmin_requested_(fmin), fmax_(fmax), threshold_(threshold), buffer_size_(buffer_size) {
  // Plan every size a window of up to buffer_size samples can need, so detect
  // never plans (nor allocates) on the audio thread.
  // 2W + L grows with the window, so the full buffer needs the largest size.
  const auto full = frame_geometry(buffer_size_);
  const int most = full ? std::max(2, 2 * full->w + full->tau_max) : 2;
  const int top = next_pow2_exponent(most);
  plans_.resize(static_cast<std::size_t>(top + 1));
  for (int k = 1; k <= top; ++k) plans_[k] = std::make_unique<Plan>(1 << k);
  const std::size_t cap = static_cast<std::size_t>(std::max(0, buffer_size_)) + 1;
  x_.reserve(cap);
  csum_.reserve(cap + 1);
  dprime_.reserve(cap);
}

PitchDetector::~PitchDetector() = default;

double PitchDetector::fmin_effective() const { return std::max(fmin_requested_, FMIN_HZ); }

int PitchDetector::tau_min() const { return std::max(2, static_cast<int>(std::ceil(sr_ / fmax_))); }

int PitchDetector::tau_max() const { return static_cast<int>(std::ceil(sr_ / fmin_effective())); }

std::optional<FrameGeometry> PitchDetector::frame_geometry(int available) const {
  const int lo = tau_min();
  const int longest = std::min(tau_max(), available / 3);
  if (longest < lo) return std::nullopt;
  return FrameGeometry{lo, longest, available - longest};
}

PitchDetector::Plan& PitchDetector::plan_for(int n_fft) {
  const int k = next_pow2_exponent(n_fft);
  if (static_cast<int>(plans_.size()) <= k) plans_.resize(static_cast<std::size_t>(k + 1));
  if (!plans_[k]) plans_[k] = std::make_unique<Plan>(1 << k);
  return *plans_[k];
}

PitchEstimate PitchDetector::detect(const float* window, int n) {
  PitchEstimate est;
  const auto geom = frame_geometry(n);
  if (!geom) return est;
  const int L = geom->tau_max;
  const int W = geom->w;
  const int span = W + L;  // == n

  x_.resize(static_cast<std::size_t>(span));
  for (int i = 0; i < span; ++i) x_[i] = static_cast<double>(window[i]);

  csum_.resize(static_cast<std::size_t>(span) + 1);
  csum_[0] = 0.0;
  for (int i = 0; i < span; ++i) csum_[i + 1] = csum_[i] + x_[i] * x_[i];
  est.rms = std::sqrt(csum_[span] / span);
  if (est.rms < SILENCE_RMS) return est;

  // Cross term r(tau) = sum_j x[j] x[j + tau] by FFT: conj(F(first W)) * F(span).
  // The first transform goes straight into spec_a (same plan, arrays of the
  // same alignment); each input is written once, its zero padding only past it.
  Plan& p = plan_for(std::max(2, 2 * W + L));
  const int N = p.n;
  std::copy(x_.begin(), x_.begin() + W, p.time);
  std::fill(p.time + W, p.time + N, 0.0);
  fftw_execute_dft_r2c(p.forward, p.time, p.spec_a);
  std::copy(x_.begin() + W, x_.begin() + span, p.time + W);
  fftw_execute(p.forward);
  for (int k = 0; k <= N / 2; ++k) {
    const double ar = p.spec_a[k][0], ai = -p.spec_a[k][1];
    const double br = p.spec_b[k][0], bi = p.spec_b[k][1];
    p.spec_b[k][0] = ar * br - ai * bi;
    p.spec_b[k][1] = ar * bi + ai * br;
  }
  fftw_execute(p.inverse);  // unnormalised: scale by 1/N below

  // Difference function and its cumulative mean normalised form.
  const double e0 = csum_[W];
  const double inv_n = 1.0 / N;
  dprime_.resize(static_cast<std::size_t>(L) + 1);
  dprime_[0] = 1.0;
  double running = 0.0;
  for (int tau = 1; tau <= L; ++tau) {
    const double e_tau = csum_[W + tau] - csum_[tau];
    const double d = std::max(0.0, e0 + e_tau - 2.0 * p.time[tau] * inv_n);
    running += d;
    dprime_[tau] = running > 0.0 ? d * tau / running : 1.0;
  }

  // Absolute threshold with the first-dip rule; the global minimum otherwise.
  const int lo = geom->tau_min;
  int tau = -1;
  for (int t = lo; t <= L; ++t) {
    if (dprime_[t] < threshold_) {
      tau = t;
      break;
    }
  }
  const bool crossed = tau >= 0;
  if (crossed) {
    while (tau + 1 <= L && dprime_[tau + 1] < dprime_[tau]) ++tau;
  } else {
    tau = lo;
    for (int t = lo + 1; t <= L; ++t)
      if (dprime_[t] < dprime_[tau]) tau = t;
  }

  double refined = tau;
  if (tau > 0 && tau + 1 < L + 1) {
    const double a = dprime_[tau - 1], b = dprime_[tau], c = dprime_[tau + 1];
    const double den = a - 2.0 * b + c;
    if (den != 0.0) {
      const double delta = 0.5 * (a - c) / den;
      if (delta > -1.0 && delta < 1.0) refined = tau + delta;
    }
  }

  est.dprime = dprime_[tau];
  est.confidence = std::clamp(1.0 - est.dprime, 0.0, 1.0);
  est.tau = refined;
  if (crossed && refined > 0.0) {
    est.voiced = true;
    est.f0 = sr_ / refined;
  }
  return est;
}

PitchTrack track(const float* x, int n, double samplerate, double window_ms, double hop_ms, double fmin,
                 double fmax, double threshold) {
  PitchTrack out;
  const int frame = static_cast<int>(std::nearbyint(window_ms / 1000.0 * samplerate));
  const int hop = std::max(1, static_cast<int>(std::nearbyint(hop_ms / 1000.0 * samplerate)));
  if (frame <= 0) return out;
  PitchDetector det(samplerate, fmin, fmax, threshold, frame);
  const auto geom = det.frame_geometry(frame);
  for (int i = 0; i + frame <= n; i += hop) {
    const PitchEstimate e = det.detect(x + i, frame);
    double span = frame;
    if (geom) span = e.voiced ? geom->w + e.tau : geom->w + geom->tau_max;
    out.time_s.push_back((i + span / 2.0) / samplerate);
    out.f0.push_back(e.f0);
    out.confidence.push_back(e.confidence);
    out.voiced.push_back(e.voiced);
  }
  return out;
}

double hz_to_cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }

double cents_to_ratio(double cents) { return std::exp2(cents / 1200.0); }

}  // namespace vk
