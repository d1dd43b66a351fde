/*
 * Tames harsh high frequencies in a mono block: a band-pass picks out the band, its rectified
 * signal drives an attack/release follower, and the followed level becomes a gain per sample.
 * Parameter writes, resets and rate changes raise an atomic flag, which process() takes to rebuild
 * the filter and time constants before filtering. Threshold, ratio and mode are read afresh for
 * each block processed.
 */
#include "dsp/deesser.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/dynamics.hpp"
#include "dsp/levels.hpp"

namespace vk {

const GroupSpec& DeEsser::Spec() {
  // The mode names stand in the order of enum Mode, because process() compares the chosen index
  // with kBroadband.
  static const GroupSpec spec{
      "deesser",
      "De-esser",
      {p_bool("bypass", false, "BYPASS"), p_float("freq_hz", 6500, 2000, 12000, "Hz", "log", "FREQ"),
       p_float("bandwidth_oct", 1.5, 0.3, 3.0, "oct", "lin", "BW"),
       p_float("threshold_db", -30, -60, 0, "dBFS", "lin", "THRESH"),
       p_float("ratio", 4.0, 1.0, 20.0, ":1", "log", "RATIO"),
       p_enum("mode", "split", {"split", "broadband"}, "MODE"),
       p_float("attack_ms", 1.0, 0.1, 20, "ms", "log", "ATTACK"),
       p_float("release_ms", 60, 10, 500, "ms", "log", "RELEASE")},
      {},
      "04",
      true};
  return spec;
}

DeEsser::DeEsser(double samplerate, int blocksize) : Effect(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kFreqHz, "freq_hz");
  bind(kBandwidthOct, "bandwidth_oct");
  bind(kThresholdDb, "threshold_db");
  bind(kRatio, "ratio");
  bind(kMode, "mode");
  bind(kAttackMs, "attack_ms");
  bind(kReleaseMs, "release_ms");
  DeEsser::set_rate(samplerate, blocksize);
  reset();
}

void DeEsser::set_rate(double samplerate, int blocksize) {
  ParamGroup::set_rate(samplerate, blocksize);
  band_.reserve(blocksize);
  gain_.reserve(std::max(blocksize, 1));
  out_.reserve(blocksize, 1);
  stale_.store(true);
}

void DeEsser::reset() {
  bandpass_ = Biquad{};
  env_ = AREnvelope{};
  gain_.get(1)[0] = 1.0;
  gain_frames_ = 1;
  stale_.store(true);
}

void DeEsser::on_param_change(std::string_view) noexcept { stale_.store(true); }

void DeEsser::apply_settings() {
  const double fs = sr();
  // Keeps the centre below Nyquist: at 22050 Hz the limit is 9922.5 Hz, so a setting of 12000 is
  // lowered to it.
  const double f0 = std::min(fval(kFreqHz), 0.45 * fs);
  bandpass_.set_coeffs(rbj_bandpass(f0, fval(kBandwidthOct), fs));
  env_.set_times(fval(kAttackMs) / 1000.0, fval(kReleaseMs) / 1000.0, fs);
}

Block DeEsser::process(Block block) noexcept {
  // Clearing the flag before the settings are read means a change that lands meanwhile raises it
  // again for the next block.
  if (stale_.exchange(false)) apply_settings();
  const int n = block.frames;
  if (block.channels != 1 || n == 0) return block;
  double* band = band_.get(n);
  double* g = gain_.get(n);
  bandpass_.filter(block.data, band, n);
  for (int k = 0; k < n; ++k) g[k] = std::abs(band[k]);
  env_.process(g, g, n);
  gains_for_envelope(g, n, fval(kThresholdDb), fval(kRatio), DEESSER_KNEE_DB, 0.0);  // make-up 0 dB: gain 1.0
  gain_frames_ = n;
  MutBlock out = out_.view(n, 1);
  if (eidx(kMode) == kBroadband) {
    for (int k = 0; k < n; ++k) out.data[k] = static_cast<float>(static_cast<double>(block.data[k]) * g[k]);
  } else {
    // Subtracts only the share of the band that the gain removes: x = 0.5, band = 0.4, g = 0.25
    // gives 0.5 - 0.4 * 0.75 = 0.2.
    for (int k = 0; k < n; ++k)
      out.data[k] = static_cast<float>(static_cast<double>(block.data[k]) - band[k] * (1.0 - g[k]));
  }
  return out;
}

}  // namespace vk
