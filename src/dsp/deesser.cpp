#include "dsp/deesser.hpp"

namespace vk {

const GroupSpec& DeEsser::Spec() {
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
      false};
  return spec;
}

DeEsser::DeEsser(double samplerate, int blocksize) : Placeholder(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kFreqHz, "freq_hz");
  bind(kBandwidthOct, "bandwidth_oct");
  bind(kThresholdDb, "threshold_db");
  bind(kRatio, "ratio");
  bind(kMode, "mode");
  bind(kAttackMs, "attack_ms");
  bind(kReleaseMs, "release_ms");
  reset();
}

}  // namespace vk
