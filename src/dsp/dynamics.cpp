#include "dsp/dynamics.hpp"

namespace vk {

const GroupSpec& Compressor::Spec() {
  static const GroupSpec spec{
      "compressor",
      "Compressor",
      {p_bool("bypass", false, "BYPASS"), p_float("threshold_db", -18, -60, 0, "dBFS", "lin", "THRESH"),
       p_float("ratio", 3.0, 1.0, 20.0, ":1", "log", "RATIO"),
       p_float("attack_ms", 10, 0.1, 200, "ms", "log", "ATTACK"),
       p_float("release_ms", 120, 5, 2000, "ms", "log", "RELEASE"),
       p_float("knee_db", 6, 0, 24, "dB", "lin", "KNEE"),
       p_float("makeup_db", 0.0, -12, 24, "dB", "lin", "MAKEUP"),
       p_bool("sidechain_external", false, "EXT SC")},
      {"sidechain_external"},
      "04",
      false};
  return spec;
}

Compressor::Compressor(double samplerate, int blocksize) : Placeholder(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kThresholdDb, "threshold_db");
  bind(kRatio, "ratio");
  bind(kAttackMs, "attack_ms");
  bind(kReleaseMs, "release_ms");
  bind(kKneeDb, "knee_db");
  bind(kMakeupDb, "makeup_db");
  bind(kSidechainExternal, "sidechain_external");
  reset();
}

const GroupSpec& NoiseGate::Spec() {
  static const GroupSpec spec{
      "gate",
      "Noise gate",
      {p_bool("bypass", false, "BYPASS"), p_float("threshold_db", -45, -80, 0, "dBFS", "lin", "THRESH"),
       p_float("depth_db", 60, 0, 80, "dB", "lin", "DEPTH"),
       p_float("attack_ms", 1.0, 0.05, 50, "ms", "log", "ATTACK"),
       p_float("hold_ms", 60, 0, 500, "ms", "lin", "HOLD"),
       p_float("release_ms", 200, 5, 2000, "ms", "log", "RELEASE"),
       p_float("hysteresis_db", 3.0, 0, 20, "dB", "lin", "HYST")},
      {},
      "04",
      false};
  return spec;
}

NoiseGate::NoiseGate(double samplerate, int blocksize) : Placeholder(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kThresholdDb, "threshold_db");
  bind(kDepthDb, "depth_db");
  bind(kAttackMs, "attack_ms");
  bind(kHoldMs, "hold_ms");
  bind(kReleaseMs, "release_ms");
  bind(kHysteresisDb, "hysteresis_db");
  reset();
}

}  // namespace vk
