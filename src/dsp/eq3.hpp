#pragma once
// Three-band tone stage: a high-pass, a low shelf, a peaking mid band and a
// high shelf in series. A section at 0 dB (or the high-pass when off) is the
// identity and is skipped, so the defaults cost one section and a flat EQ
// hands back its input block itself.

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "base/param.hpp"
#include "dsp/biquad.hpp"
#include "dsp/scratch.hpp"

namespace vk {

/// Three-band EQ with a high-pass ("eq3"). Mono blocks; audio thread only,
/// except the parameter writes, which only mark the coefficients stale.
class EQ3 : public Effect {
 public:
  enum Index {
    kBypass,
    kHpfOn,
    kHpfFreq,
    kLowGain,
    kLowFreq,
    kMidGain,
    kMidFreq,
    kMidQ,
    kHighGain,
    kHighFreq,
    kShelfSlope
  };
  /// 1/sqrt(2): a Butterworth high-pass.
  static constexpr double HPF_Q = 0.7071067811865476;
  /// Section names in series order.
  static constexpr std::array<const char*, 4> SECTIONS = {"hpf", "low", "mid", "high"};

  /// The unit's parameter table.
  static const GroupSpec& Spec();
  explicit EQ3(double samplerate = 48000.0, int blocksize = 128);

  /// Resizes the output storage and marks the coefficients stale.
  void set_rate(double samplerate, int blocksize) override;
  /// Fresh identity sections (zero state); coefficients marked stale.
  void reset() override;
  /// Marks the coefficients stale; they are rebuilt at the next block.
  void on_param_change(std::string_view name) noexcept override;
  /// Runs the active sections in series in 64-bit and rounds to 32-bit; with
  /// no active section returns `block` itself. Blocks that are not mono pass
  /// through unchanged.
  Block process(Block block) noexcept override;

  /// Brings the coefficients up to date and names the sections that are not
  /// the identity, in series order. Not for use while another thread processes.
  std::vector<std::string> active_sections();
  /// Section `i` in series order (0 = hpf ... 3 = high).
  const Biquad& section(int i) const { return sections_[i]; }

 private:
  void update_coeffs();

  std::array<Biquad, 4> sections_;
  std::atomic<bool> stale_{true};
  Scratch64 work_;
  BlockBuffer out_;
};

}  // namespace vk
