#pragma once
// The built-in pedals: each catalogue row on the host library's processor of
// that kind. Parameters are atomics written by control threads; a block reads
// them once, when a write has landed since the last block.

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>

#include "engine/pedal_catalog.hpp"
#include "pedalhost/instance.hpp"

namespace vk::host {

class Pedal : public vk_plugin {
 public:
  explicit Pedal(const PedalSpec& spec);

  bool prepare(double samplerate, int max_frames, vk_error* err) override;
  int param_count() override { return static_cast<int>(spec_.params.size()); }
  bool param_info(int index, vk_param_info* out) override;
  bool set_param(const char* name, double value, double* landed, vk_error* err) override;
  int latency() override { return 0; }
  bool process(float* left, float* right, int frames, vk_error* err) noexcept override;

 protected:
  /// Sets the processor up (may allocate); parameters are applied after it.
  virtual void setup(const juce::dsp::ProcessSpec& spec) = 0;
  /// Hands the current parameter values to the processor. Audio thread.
  virtual void update() noexcept = 0;
  virtual void render(juce::dsp::ProcessContextReplacing<float>& context) noexcept = 0;

  float value(int index) const { return values_[index].load(std::memory_order_relaxed); }
  double samplerate() const { return samplerate_; }

 private:
  const PedalSpec& spec_;
  std::array<std::atomic<float>, 5> values_{};
  std::atomic<unsigned> writes_{1};
  unsigned applied_ = 0;
  double samplerate_ = 48000.0;
};

/// The pedal of a catalogue key, or null when this build has none.
std::unique_ptr<Pedal> make_pedal(std::string_view key);

}  // namespace vk::host
