#pragma once
// The registry's parameter groups without an audio path: the pitch detector's
// settings surface, the song-adaptive layer's settings and the engine's own.

#include "base/param.hpp"

namespace vk {

/// Pitch detector settings: validated, stored and saved; nothing reads them.
class Yin : public ParamGroup {
 public:
  static const GroupSpec& Spec();
  explicit Yin(double samplerate = 48000.0, int blocksize = 128)
      : ParamGroup(Spec(), samplerate, blocksize) {}
};

/// Settings read by the song analysis when its analyser is next built.
class Adaptive : public ParamGroup {
 public:
  static const GroupSpec& Spec();
  explicit Adaptive(double samplerate = 48000.0, int blocksize = 128)
      : ParamGroup(Spec(), samplerate, blocksize) {}
};

/// The chain's own settings: rate, block size, mic gains, limiter switch,
/// input mode, autotune scope and delay compensation.
class EngineParams : public ParamGroup {
 public:
  enum Index { kBlocksize, kSamplerate, kMic1Gain, kMic2Gain, kLimiterOn, kInputMode, kAutotuneScope, kPdc };
  enum InputMode { kAuto, kStereo, kMonoLeft, kMonoRight, kSum };
  static const GroupSpec& Spec();
  explicit EngineParams(double samplerate = 48000.0, int blocksize = 128);

  /// A rate and a block size as the parameters would land them; ValueError
  /// with the parameter's own refusal otherwise. Everything that sizes
  /// buffers from a rate or a block size asks these first.
  static double checked_samplerate(const Json& value);
  static int checked_blocksize(const Json& value);
};

}  // namespace vk
