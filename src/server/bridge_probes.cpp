// Probes that render fixed signals through the live chain object, so a client
// can prove that a parameter write reached the DSP and that the pitch detector
// reports a known frequency. Both reset the chain, so both are refused while a
// stream runs.

#include <cmath>
#include <numbers>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "server/bridge.hpp"

namespace vk {

namespace {

// Nearest integer, halves to the even neighbour.
long long round_even(double x) { return static_cast<long long>(std::nearbyint(x)); }

constexpr double TONE_MAX_S = 10.0;
// Largest absolute sample of the tone after scaling, before the fades.
constexpr double TONE_PEAK = 0.22;
constexpr int TONE_HARMONICS = 8;

}  // namespace

void Bridge::fence_probe(const RackLock&, const std::string& what) const {
  if (running()) {
    throw AudioFenceError("refusing to " + what +
                          " while the audio stream is live: it resets the chain's internal state, "
                          "which would be heard");
  }
}

// Builds PROBE_CLICKS short Hann-shaped clicks, one per period, with silence between them.
std::vector<float> Bridge::probe_signal() const {
  const double sr = chain_->sr();
  const auto n = static_cast<std::size_t>(round_even(PROBE_CLICKS * PROBE_PERIOD_S * sr));
  // At least two samples, because the window formula divides by w - 1.
  const auto w = static_cast<std::size_t>(std::max<long long>(2, round_even(PROBE_CLICK_MS * sr / 1000.0)));
  std::vector<float> click(w);
  for (std::size_t k = 0; k < w; ++k) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / (w - 1));
    click[k] = static_cast<float>(hann * PROBE_AMP);
  }
  std::vector<float> x(n, 0.0f);
  for (int c = 0; c < PROBE_CLICKS; ++c) {
    // Computed from the click's index each time, so rounding errors do not add up along the train.
    const auto start = static_cast<std::size_t>(round_even(c * PROBE_PERIOD_S * sr));
    for (std::size_t k = 0; k < w && start + k < n; ++k) x[start + k] = click[k];
  }
  return x;
}

// Runs the signal through the chain in whole blocks and measures the first output channel. A
// shorter rest is dropped: 1000 samples at a block size of 256 give 3 blocks and 768 frames.
Json Bridge::render_probe(const RackLock& lock, std::optional<std::vector<float>> signal, bool reset_after) {
  // Checked under the rack lock: a master-on that was opening while this
  // request waited for the lock has a stream running by now.
  fence_probe(lock, "render a probe");
  const std::vector<float> x = signal ? std::move(*signal) : probe_signal();
  // Clears what earlier audio left in the chain, so the result depends on the signal and the
  // current settings.
  chain_->reset();
  const int bs = chain_->blocksize();
  const std::size_t blocks = bs > 0 ? x.size() / static_cast<std::size_t>(bs) : 0;
  OwnedBlock in(bs, 2);
  double sum_sq = 0.0, peak = 0.0;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::copy(x.begin() + b * bs, x.begin() + (b + 1) * bs, in.samples.begin());
    // The first bs samples hold the signal; the other channel is silent.
    std::fill(in.samples.begin() + bs, in.samples.end(), 0.0f);
    Block y = chain_->process_block(in.cview());
    for (int i = 0; i < y.frames; ++i) {
      const double v = y.at(i, 0);
      sum_sq += v * v;
      peak = std::max(peak, std::abs(v));
    }
  }
  if (reset_after) chain_->reset();
  const std::size_t frames = blocks * static_cast<std::size_t>(bs);
  const double rms = frames ? std::sqrt(sum_sq / static_cast<double>(frames)) : 0.0;
  // Silence reports -240 dB, since the logarithm of 0 is minus infinity, which JSON cannot
  // express.
  return Json{{"frames", frames},
              {"rms", rms},
              {"rms_db", rms > 0.0 ? 20.0 * std::log10(rms) : -240.0},
              {"peak", peak}};
}

// Synthesizes a harmonic tone, renders it through the chain and returns what the pitch unit then
// reports.
Json Bridge::inject_tone(const RackLock& lock, double f0, double seconds) {
  fence_probe(lock, "inject a tone");
  if (!std::isfinite(f0) || f0 <= 0.0)
    throw ValueError("f0 must be a finite frequency above 0 Hz, got " + repr_float(f0));
  // Written as a negated comparison so that NaN is refused too.
  if (!(seconds <= TONE_MAX_S))
    throw ValueError("tone injection is capped at " + repr_float(TONE_MAX_S) + " s, got " +
                     repr_float(seconds));
  const double sr = chain_->sr();
  const double want = std::nearbyint(seconds * sr);
  // Catches zero, negative and tiny durations: 0.00001 s at 48000 Hz is 0.48 samples and rounds to
  // none.
  if (!(want >= 1.0)) throw ValueError("a tone of " + repr_float(seconds) + " s has no samples");
  const auto n = static_cast<std::size_t>(want);
  std::vector<double> x(n, 0.0);
  double peak = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double t = static_cast<double>(k) / sr;
    double v = 0.0;
    // Harmonic h has amplitude 1/h, so the sum approaches a sawtooth.
    for (int h = 1; h <= TONE_HARMONICS; ++h) v += std::sin(2.0 * std::numbers::pi * f0 * h * t) / h;
    x[k] = v;
    peak = std::max(peak, std::abs(v));
  }
  // A single-sample tone is sin(0), so its peak is 0 and must not be divided by.
  const double scale = peak > 0.0 ? TONE_PEAK / peak : 0.0;
  // Fades last 10 ms: at 48000 Hz r is 480, and the factor climbs from 0 at sample 0 to 1 at
  // sample 479. A tone shorter than two fades gets both factors where they overlap.
  const auto r = static_cast<std::size_t>(std::max(1.0, std::floor(0.01 * sr)));
  std::vector<float> signal(n);
  for (std::size_t k = 0; k < n; ++k) {
    double v = x[k] * scale;
    const double step = r > 1 ? static_cast<double>(r - 1) : 1.0;
    if (k < r) v *= static_cast<double>(k) / step;                  // 0 ... 1 inclusive
    if (n - 1 - k < r) v *= static_cast<double>(n - 1 - k) / step;  // 1 ... 0 inclusive
    signal[k] = static_cast<float>(v);
  }
  // No reset afterwards, because it would wipe the detector state that the readout is about to
  // report.
  render_probe(lock, std::move(signal), false);
  return pitch_readout();
}

}  // namespace vk
