#include "dsp/saturation.hpp"

namespace vk {

const GroupSpec& Saturation::Spec() {
  static const GroupSpec spec{
      "saturation",
      "Saturation",
      {p_bool("bypass", true, "BYPASS"), p_float("drive_db", 6.0, 0, 36, "dB", "lin", "DRIVE"),
       p_enum("curve", "tanh", {"tanh", "softclip", "tube"}, "CURVE"),
       p_float("mix", 1.0, 0.0, 1.0, "", "lin", "MIX"),
       p_float("output_db", 0.0, -24, 12, "dB", "lin", "OUTPUT")},
      {},
      "04",
      false};
  return spec;
}

Saturation::Saturation(double samplerate, int blocksize) : Placeholder(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kDriveDb, "drive_db");
  bind(kCurve, "curve");
  bind(kMix, "mix");
  bind(kOutputDb, "output_db");
  reset();
}

}  // namespace vk
