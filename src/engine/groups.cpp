/*
 * Defines the parameter tables for the three groups that have no audio path, and the checks that
 * turn a raw rate or block size into an accepted one. Each table is a single static object, built
 * on first use and shared by all instances of its group. The engine group also binds its rows to
 * enum indices, and its static checks read the same rows, so a value is judged alike before and
 * after a chain exists.
 */
#include "engine/groups.hpp"

namespace vk {

// A float row gives the key, default, minimum and maximum, then unit, scale and label: `fmin`
// starts at 50 within 40..200. Its top of 200 lies below the 400 floor of `fmax`, so the two
// limits cannot cross.
const GroupSpec& Yin::Spec() {
  static const GroupSpec spec{"yin",
                              "Pitch detector",
                              {p_float("fmin", 50, 40, 200, "Hz", "log", "F MIN"),
                               p_float("fmax", 1100, 400, 2000, "Hz", "log", "F MAX"),
                               p_float("window_ms", 45, 20, 100, "ms", "lin", "WINDOW"),
                               p_float("hop_ms", 10, 2, 20, "ms", "lin", "HOP"),
                               p_float("threshold", 0.1, 0.02, 0.5, "", "lin", "THRESHOLD")},
                              {"fmin", "fmax", "hop_ms", "threshold", "window_ms"},
                              "06",
                              false};
  return spec;
}

// The tempo limits cannot cross either: `tempo_min_bpm` ends at 100 and `tempo_max_bpm` begins at
// 120.
const GroupSpec& Adaptive::Spec() {
  static const GroupSpec spec{"adaptive",
                              "Song-adaptive layer",
                              {p_enum("key_profile", "BB", {"KK", "AE", "BB", "TKP", "simple"}, "PROFILE"),
                               p_float("key_window_s", 8, 2, 30, "s", "lin", "KEY WINDOW"),
                               p_float("key_hop_s", 1, 0.25, 4, "s", "lin", "KEY HOP"),
                               p_float("tempo_min_bpm", 60, 40, 100, "BPM", "lin", "BPM MIN"),
                               p_float("tempo_max_bpm", 200, 120, 240, "BPM", "lin", "BPM MAX"),
                               p_float("tempo_tau0_s", 0.5, 0.3, 1.0, "s", "lin", "TAU0"),
                               p_float("tempo_sigma_oct", 1.4, 0.5, 3.0, "oct", "lin", "SIGMA")},
                              {},
                              "07",
                              true};
  return spec;
}

// Row order must follow the `Index` enum, because the checks below pick rows by `kSamplerate` and
// `kBlocksize`. The `input_mode` choices likewise stand in the order of the `InputMode` enum.
const GroupSpec& EngineParams::Spec() {
  static const GroupSpec spec{
      "engine",
      "Engine",
      {p_int("blocksize", 128, 32, 1024, "samples", "log", "BLOCK"),
       p_float("samplerate", 48000, 44100, 96000, "Hz", "lin", "SAMPLE RATE"),
       p_float("mic1_gain", 2.0, 0.0, 8.0, "linear", "lin", "MIC 1"),
       p_float("mic2_gain", 2.0, 0.0, 8.0, "linear", "lin", "MIC 2"), p_bool("limiter_on", true, "LIMITER"),
       p_enum("input_mode", "auto", {"auto", "stereo", "mono_left", "mono_right", "sum"}, "INPUT MODE"),
       p_enum("autotune_scope", "bus", {"bus", "mic1"}, "AUTOTUNE ON"), p_bool("pdc", true, "DELAY COMP")},
      {},
      "03",
      true};
  return spec;
}

EngineParams::EngineParams(double samplerate, int blocksize) : ParamGroup(Spec(), samplerate, blocksize) {
  bind(kBlocksize, "blocksize");
  bind(kSamplerate, "samplerate");
  bind(kMic1Gain, "mic1_gain");
  bind(kMic2Gain, "mic2_gain");
  bind(kLimiterOn, "limiter_on");
  bind(kInputMode, "input_mode");
  bind(kAutotuneScope, "autotune_scope");
  bind(kPdc, "pdc");
}

// Static, so `Chain::from_state` can check a rate before any engine group has been built.
double EngineParams::checked_samplerate(const Json& value) {
  return Spec().params[kSamplerate].coerce(value).get<double>();
}

// The value is read as a 64-bit integer and then narrowed, which loses nothing as the row's
// maximum is 1024.
int EngineParams::checked_blocksize(const Json& value) {
  return static_cast<int>(Spec().params[kBlocksize].coerce(value).get<std::int64_t>());
}

}  // namespace vk
