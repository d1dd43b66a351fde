#include "dsp/modfx.hpp"

namespace vk {

const GroupSpec& Chorus::Spec() {
  static const GroupSpec spec{
      "chorus",
      "Chorus",
      {p_bool("bypass", true, "BYPASS"), p_float("rate_hz", 0.8, 0.05, 8.0, "Hz", "log", "RATE"),
       p_float("depth_ms", 4.0, 0.0, 20.0, "ms", "lin", "DEPTH"),
       p_float("base_delay_ms", 18.0, 5.0, 40.0, "ms", "lin", "DELAY"),
       p_int("voices", 2, 1, 4, "count", "lin", "VOICES"),
       p_float("stereo_spread", 0.7, 0.0, 1.0, "", "lin", "SPREAD"),
       p_float("mix", 0.3, 0.0, 1.0, "", "lin", "MIX")},
      {},
      "05",
      false};
  return spec;
}

Chorus::Chorus(double samplerate, int blocksize) : Placeholder(Spec(), samplerate, blocksize) { reset(); }

const GroupSpec& Flanger::Spec() {
  static const GroupSpec spec{
      "flanger",
      "Flanger",
      {p_bool("bypass", true, "BYPASS"), p_float("rate_hz", 0.25, 0.05, 8.0, "Hz", "log", "RATE"),
       p_float("depth_ms", 3.0, 0.0, 10.0, "ms", "lin", "DEPTH"),
       p_float("base_delay_ms", 1.0, 0.5, 10.0, "ms", "lin", "DELAY"),
       p_float("feedback", 0.6, -0.95, 0.95, "", "lin", "FEEDBACK"),
       p_float("mix", 0.4, 0.0, 1.0, "", "lin", "MIX")},
      {},
      "05",
      false};
  return spec;
}

Flanger::Flanger(double samplerate, int blocksize) : Placeholder(Spec(), samplerate, blocksize) { reset(); }

}  // namespace vk
