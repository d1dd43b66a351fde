/*
 * Runs a mono block through up to four biquads in series: high-pass, low shelf, peak and high
 * shelf. Parameter writes, reset and rate changes only raise stale_; the next process or
 * active_sections call lowers it and recomputes the coefficients. Filtering is done in 64-bit and
 * rounded to 32-bit once at the end.
 */
#include "dsp/eq3.hpp"

#include <algorithm>

namespace vk {

const GroupSpec& EQ3::Spec() {
  static const GroupSpec spec{"eq3",
                              "EQ3",
                              {p_bool("bypass", false, "BYPASS"), p_bool("hpf_on", true, "HPF"),
                               p_float("hpf_freq", 80, 20, 300, "Hz", "log", "HPF FREQ"),
                               p_float("low_gain", 0.0, -18, 18, "dB", "lin", "LOW"),
                               p_float("low_freq", 120, 40, 400, "Hz", "log", "LOW FREQ"),
                               p_float("mid_gain", 0.0, -18, 18, "dB", "lin", "MID"),
                               p_float("mid_freq", 1000, 200, 6000, "Hz", "log", "MID FREQ"),
                               p_float("mid_q", 0.9, 0.3, 10.0, "Q", "log", "MID Q"),
                               p_float("high_gain", 0.0, -18, 18, "dB", "lin", "HIGH"),
                               p_float("high_freq", 8000, 2000, 16000, "Hz", "log", "HIGH FREQ"),
                               p_float("shelf_slope", 0.7, 0.3, 2.0, "S", "lin", "SLOPE")},
                              {},
                              "04",
                              true};
  return spec;
}

EQ3::EQ3(double samplerate, int blocksize) : Effect(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kHpfOn, "hpf_on");
  bind(kHpfFreq, "hpf_freq");
  bind(kLowGain, "low_gain");
  bind(kLowFreq, "low_freq");
  bind(kMidGain, "mid_gain");
  bind(kMidFreq, "mid_freq");
  bind(kMidQ, "mid_q");
  bind(kHighGain, "high_gain");
  bind(kHighFreq, "high_freq");
  bind(kShelfSlope, "shelf_slope");
  work_.reserve(blocksize);
  out_.reserve(blocksize, 1);
  reset();
}

void EQ3::set_rate(double samplerate, int blocksize) {
  ParamGroup::set_rate(samplerate, blocksize);
  work_.reserve(blocksize);
  out_.reserve(blocksize, 1);
  stale_.store(true);
}

void EQ3::reset() {
  // Fresh sections lose their coefficients as well as their state, so the flag must be raised with
  // them.
  sections_.fill(Biquad{});
  stale_.store(true);
}

void EQ3::on_param_change(std::string_view) noexcept { stale_.store(true); }

void EQ3::update_coeffs() {
  const double fs = sr();
  // Keeps corner frequencies below Nyquist at low rates: at 32000 Hz a 16000 Hz high shelf is held
  // to 14400 Hz, while at 48000 Hz the limit of 21600 lies above every knob's range.
  auto fg = [fs](double f) { return std::min(f, 0.45 * fs); };
  const double slope = fval(kShelfSlope);
  if (bval(kHpfOn)) {
    sections_[0].set_coeffs(rbj_highpass(fg(fval(kHpfFreq)), HPF_Q, fs));
  } else {
    // Output equals input with these coefficients, which takes the high-pass out of the chain.
    sections_[0].set_coeffs({1.0, 0.0, 0.0}, {1.0, 0.0, 0.0});
  }
  sections_[1].set_coeffs(rbj_lowshelf(fg(fval(kLowFreq)), slope, fval(kLowGain), fs));
  sections_[2].set_coeffs(rbj_peaking(fg(fval(kMidFreq)), fval(kMidQ), fval(kMidGain), fs));
  sections_[3].set_coeffs(rbj_highshelf(fg(fval(kHighFreq)), slope, fval(kHighGain), fs));
}

std::vector<std::string> EQ3::active_sections() {
  if (stale_.exchange(false)) update_coeffs();
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i)
    if (!sections_[i].identity()) names.emplace_back(SECTIONS[i]);
  return names;
}

Block EQ3::process(Block block) noexcept {
  // The flag is lowered before the parameters are read, so a change arriving during the update
  // raises it again and is picked up by the next call.
  if (stale_.exchange(false)) update_coeffs();
  if (block.channels != 1 || block.frames == 0) return block;
  const int n = block.frames;
  double* w = work_.get(n);
  bool any = false;
  for (Biquad& s : sections_) {
    if (s.identity()) continue;
    if (any) {
      s.filter(w, w, n);
    } else {
      // The first active section reads the 32-bit input and fills w; later ones filter w in place.
      // With none active, the input block itself is returned.
      s.filter(block.data, w, n);
      any = true;
    }
  }
  if (!any) return block;
  MutBlock out = out_.view(n, 1);
  for (int k = 0; k < n; ++k) out.data[k] = static_cast<float>(w[k]);
  return out;
}

}  // namespace vk
