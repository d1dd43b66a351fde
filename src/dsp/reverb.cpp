#include "dsp/reverb.hpp"

namespace vk {

const GroupSpec& Reverb2::Spec() {
  static const GroupSpec spec{
      "reverb",
      "Reverb",
      {p_bool("bypass", false, "BYPASS"), p_float("room_size", 0.82, 0.0, 1.0, "", "lin", "ROOM"),
       p_float("damping", 0.45, 0.0, 1.0, "", "lin", "DAMP"),
       p_float("pre_delay_ms", 20, 0, 200, "ms", "lin", "PRE-DELAY"),
       p_float("width", 1.0, 0.0, 1.0, "", "lin", "WIDTH"), p_float("wet", 0.12, 0.0, 1.0, "", "lin", "WET"),
       p_float("dry", 1.0, 0.0, 1.0, "", "lin", "DRY"), p_bool("freeze", false, "FREEZE")},
      {},
      "05",
      false};
  return spec;
}

Reverb2::Reverb2(double samplerate, int blocksize) : Placeholder(Spec(), samplerate, blocksize) { reset(); }

}  // namespace vk
