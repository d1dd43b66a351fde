#include "dsp/stereo.hpp"

namespace vk {

const GroupSpec& Doubler::Spec() {
  static const GroupSpec spec{
      "doubler",
      "Doubler",
      {p_bool("bypass", true, "BYPASS"), p_float("delay_ms", 22.0, 8.0, 60.0, "ms", "lin", "DELAY"),
       p_float("detune_cents", 9.0, 0.0, 30.0, "cents", "lin", "DETUNE"),
       p_float("timing_jitter_ms", 6.0, 0.0, 15.0, "ms", "lin", "JITTER"),
       p_float("spread", 0.8, 0.0, 1.0, "", "lin", "SPREAD"),
       p_float("mix", 0.35, 0.0, 1.0, "", "lin", "MIX")},
      {},
      "05",
      false};
  return spec;
}

Doubler::Doubler(double samplerate, int blocksize) : Placeholder(Spec(), samplerate, blocksize) { reset(); }

const GroupSpec& Widener::Spec() {
  static const GroupSpec spec{
      "widener",
      "Stereo widener",
      {p_bool("bypass", true, "BYPASS"), p_float("width", 1.3, 0.0, 2.0, "", "lin", "WIDTH"),
       p_float("bass_mono_below_hz", 150, 0, 500, "Hz", "log", "BASS MONO")},
      {},
      "05",
      false};
  return spec;
}

Widener::Widener(double samplerate, int blocksize) : Placeholder(Spec(), samplerate, blocksize) { reset(); }

}  // namespace vk
