#include "dsp/eq3.hpp"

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
                              false};
  return spec;
}

EQ3::EQ3(double samplerate, int blocksize) : Placeholder(Spec(), samplerate, blocksize) {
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
  reset();
}

}  // namespace vk
