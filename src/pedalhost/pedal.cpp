/*
 * Implements what the built-in pedals share: checked parameter writes from control threads and
 * their pickup by the audio thread. set_param stores a value and raises a counter; process
 * compares the counter with the last one it applied, calls update only when they differ, then has
 * render work in place on the two channels. prepare has to run before process, because it sets up
 * the derived processor.
 */
#include "pedalhost/pedal.hpp"

#include <cmath>
#include <string>

namespace vk::host {

namespace {

// Six decimals with the spare zeros cut, keeping one after the point: 0.5 gives "0.5", 2 gives
// "2.0".
std::string number(double v) {
  std::string s = juce::String(v, 6).toStdString();
  while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

}  // namespace

// values_ has five slots, so a catalogue row may hold at most five parameters.
Pedal::Pedal(const PedalSpec& spec) : spec_(spec) {
  for (std::size_t i = 0; i < spec.params.size(); ++i)
    values_[i].store(static_cast<float>(spec.params[i].def), std::memory_order_relaxed);
}

bool Pedal::prepare(double samplerate, int max_frames, vk_error* err) {
  samplerate_ = samplerate;
  setup({samplerate, static_cast<juce::uint32>(max_frames), 2});
  applied_ = writes_.load() - 1;  // the next block applies every value
  return true;
}

bool Pedal::param_info(int index, vk_param_info* out) {
  if (index < 0 || index >= param_count()) return false;
  const PedalParam& p = spec_.params[index];
  copy_text(out->name, sizeof out->name, p.name);
  copy_text(out->label, sizeof out->label, p.label);
  copy_text(out->units, sizeof out->units, p.units);
  out->value = value(index);
  out->min = p.min;
  out->max = p.max;
  out->has_range = 1;
  out->numeric = 1;
  return true;
}

bool Pedal::set_param(const char* name, double v, double* landed, vk_error* err) {
  for (std::size_t i = 0; i < spec_.params.size(); ++i) {
    const PedalParam& p = spec_.params[i];
    if (p.name != name) continue;
    // NaN passes both range comparisons, so isfinite has to reject it.
    if (!std::isfinite(v) || v < p.min || v > p.max) {
      fail(err, "ValueError",
           std::string(p.name) + " must be between " + number(p.min) + " and " + number(p.max) + ", got " +
               number(v));
      return false;
    }
    values_[i].store(static_cast<float>(v), std::memory_order_relaxed);
    // Release pairs with the acquire in process: a block that sees the new count also sees the
    // value stored before it.
    writes_.fetch_add(1, std::memory_order_release);
    *landed = value(static_cast<int>(i));
    return true;
  }
  fail(err, "KeyError", std::string(spec_.name) + " has no parameter '" + name + "'");
  return false;
}

bool Pedal::process(float* left, float* right, int frames, vk_error* err) noexcept {
  const unsigned w = writes_.load(std::memory_order_acquire);
  if (w != applied_) {
    // Recorded before update, so a write landing meanwhile triggers another update next block.
    applied_ = w;
    update();
  }
  float* channels[2] = {left, right};
  juce::dsp::AudioBlock<float> block(channels, 2, static_cast<std::size_t>(frames));
  juce::dsp::ProcessContextReplacing<float> context(block);
  render(context);
  return true;
}

}  // namespace vk::host
