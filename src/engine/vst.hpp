#pragma once
// The pedal board: four plug-in slots processed after the rack. Without a
// plug-in host installed every slot stays empty, and an empty board hands the
// bus back untouched.

#include <array>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/param.hpp"

namespace vk {

class VstSlot : public Effect {
 public:
  enum Index { kBypass, kMix };
  static const GroupSpec& Spec();

  VstSlot(double samplerate = 48000.0, int blocksize = 128, std::string label = "");

  const std::string& label() const { return label_; }
  bool loaded() const { return false; }
  const std::string& plugin_path() const { return plugin_path_; }
  const std::string& load_error() const { return load_error_; }

  /// Puts a plug-in into the slot and returns the panel. Never raises for a
  /// plug-in failure: the failure is kept in the panel's "error".
  Json load(const std::string& path);
  VstSlot& unload();
  Json panel() const;
  int latency_samples() const override { return 0; }

  /// Own parameters, then "plugin_path", "label", "plugin_params".
  Json slot_state() const;
  /// Loads a saved slot entry (see `slot_state`).
  void load_slot_state(const Json& state, bool strict = false);

 private:
  std::string label_;
  std::string plugin_path_;
  std::string plugin_name_;
  std::string load_error_;
};

class VstRack {
 public:
  static constexpr int DEFAULT_SLOTS = 4;

  VstRack(double samplerate = 48000.0, int blocksize = 128);

  int size() const { return DEFAULT_SLOTS; }
  VstSlot& slot(int i) { return *slots_[i]; }
  const VstSlot& slot(int i) const { return *slots_[i]; }
  int latency_samples() const;
  bool any_loaded() const;
  /// The very same block while no slot holds a plug-in.
  Block process(Block block) noexcept;
  void reset();
  void set_rate(double samplerate, int blocksize);
  Json panels() const;
  /// {"slots": [slot states]}.
  Json state() const;
  /// Pairs the slots with the "slots" entries in order; a missing map or list
  /// loads nothing.
  void load_state(const Json& state, bool strict = false);

 private:
  std::array<std::unique_ptr<VstSlot>, DEFAULT_SLOTS> slots_;
};

}  // namespace vk
