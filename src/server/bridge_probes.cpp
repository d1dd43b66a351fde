// Probes that render fixed signals through the live chain object, so a client
// can prove that a parameter write reached the DSP.

#include <cmath>
#include <numbers>

#include "base/error.hpp"
#include "server/bridge.hpp"

namespace vk {

namespace {

// Nearest integer, halves to the even neighbour.
long long round_even(double x) { return static_cast<long long>(std::nearbyint(x)); }

}  // namespace

void Bridge::fence_probe(const std::string& what) const {
  if (running()) {
    throw AudioFenceError("refusing to " + what +
                          " while the audio stream is live: it resets the chain's internal state, "
                          "which would be heard");
  }
}

std::vector<float> Bridge::probe_signal() const {
  const double sr = chain_->sr();
  const auto n = static_cast<std::size_t>(round_even(PROBE_CLICKS * PROBE_PERIOD_S * sr));
  const auto w = static_cast<std::size_t>(std::max<long long>(2, round_even(PROBE_CLICK_MS * sr / 1000.0)));
  std::vector<float> click(w);
  for (std::size_t k = 0; k < w; ++k) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / (w - 1));
    click[k] = static_cast<float>(hann * PROBE_AMP);
  }
  std::vector<float> x(n, 0.0f);
  for (int c = 0; c < PROBE_CLICKS; ++c) {
    const auto start = static_cast<std::size_t>(round_even(c * PROBE_PERIOD_S * sr));
    for (std::size_t k = 0; k < w && start + k < n; ++k) x[start + k] = click[k];
  }
  return x;
}

Json Bridge::render_probe(std::optional<std::vector<float>> signal, bool reset_after) {
  fence_probe("render a probe");
  const std::vector<float> x = signal ? std::move(*signal) : probe_signal();
  std::lock_guard<std::recursive_mutex> g(lock_);
  chain_->reset();
  const int bs = chain_->blocksize();
  const std::size_t blocks = bs > 0 ? x.size() / static_cast<std::size_t>(bs) : 0;
  OwnedBlock in(bs, 2);
  double sum_sq = 0.0, peak = 0.0;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::copy(x.begin() + b * bs, x.begin() + (b + 1) * bs, in.samples.begin());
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
  return Json{{"frames", frames},
              {"rms", rms},
              {"rms_db", rms > 0.0 ? 20.0 * std::log10(rms) : -240.0},
              {"peak", peak}};
}

}  // namespace vk
