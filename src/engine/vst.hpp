#pragma once
// The pedal board: four plug-in slots processed after the rack. A slot holds
// a built-in pedal or a plug-in file, both run by the plug-in host module
// (engine/pedal_host.hpp); without the module every slot stays empty, and an
// empty board hands the bus back untouched.
//
// Threads: load, unload, parameter writes and state calls run on control
// threads (under the bridge's lock); `process` runs on the audio thread
// without it. A slot's instance is swapped by one atomic store, and an
// instance taken out is destroyed on the control side only once the block
// that may still be using it has ended.

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "base/block.hpp"
#include "base/json.hpp"
#include "base/param.hpp"
#include "engine/pedal_abi.h"

namespace vk {

struct PedalSpec;

class VstSlot : public Effect {
 public:
  enum Index { kBypass, kMix };
  static const GroupSpec& Spec();

  VstSlot(double samplerate = 48000.0, int blocksize = 128, std::string label = "");
  ~VstSlot() override;

  const std::string& label() const { return label_; }
  /// A plug-in instance is present (false from the block a processing
  /// failure dropped it).
  bool loaded() const { return active_.load(std::memory_order_acquire) != nullptr; }
  const std::string& plugin_path() const { return plugin_path_; }
  const std::string& plugin_name() const { return plugin_name_; }
  const std::string& backend() const { return backend_; }
  /// The panel's "error": a load failure, or "process failed: ..." once a
  /// block failed.
  std::string load_error() const;

  /// Puts a plug-in into the slot and returns the panel. Never raises for a
  /// plug-in failure: the failure is kept in the panel's "error". Blocks
  /// until the block that may use the previous instance has ended.
  Json load(const std::string& path, const std::string& backend = "");
  /// Empties the slot; path, name, error and latency are cleared.
  VstSlot& unload();
  /// The panel's "params", read live from the plug-in.
  Json plugin_params() const;
  /// Writes a plug-in parameter and returns the value read back; re-reads
  /// the latency. RuntimeError on an empty slot; the host's failure when it
  /// refuses the value.
  Json set_plugin_param(const std::string& name, const Json& value);
  Json panel() const;
  bool has_editor() const;
  /// An open editor window: wait for it to close, off the bridge lock.
  class EditorWindow {
   public:
    EditorWindow(const vk_host_api* host, vk_editor* e) : host_(host), e_(e) {}
    EditorWindow(EditorWindow&& o) noexcept : host_(o.host_), e_(o.e_) { o.e_ = nullptr; }
    EditorWindow(const EditorWindow&) = delete;
    EditorWindow& operator=(const EditorWindow&) = delete;
    ~EditorWindow() {
      if (e_) host_->free_editor(e_);
    }
    /// Blocks until the user closes the window or the slot's plug-in goes.
    void wait_closed() const { host_->wait_editor(e_); }

   private:
    const vk_host_api* host_;
    vk_editor* e_;
  };
  /// Opens the plug-in's own window and returns at once (control thread,
  /// under the bridge lock like every other slot call). RuntimeError when
  /// there is no editor.
  EditorWindow show_editor();
  /// Opens the plug-in's own window and returns true once it is closed;
  /// blocks meanwhile (run it on a thread of its own).
  bool open_editor();

  int latency_samples() const override;
  Block process(Block block) noexcept override;
  /// Leaves the plug-in's own state alone.
  void reset() override {}
  /// Prepares the plug-in again at the new rate and block size.
  void set_rate(double samplerate, int blocksize) override;

  /// Own parameters, then "plugin_path", "label", "plugin_params".
  Json slot_state() const;
  /// Loads a saved slot entry (see `slot_state`); the same path is not
  /// reloaded, its parameter values are applied.
  void load_slot_state(const Json& state, bool strict = false);
  /// Raises what `load_slot_state` would raise for `state`, changing nothing.
  static void check_slot_state(const Json& state, bool strict, double samplerate, int blocksize);

 private:
  /// The slot's own parameters of a saved entry (its object form).
  static Json own_params(const Json& state);
  void load_builtin(const std::string& key);
  void load_file(const std::string& path, const std::string& backend);
  void prepare(vk_plugin* p) const;
  void install(const vk_host_api* host, vk_plugin* p);
  /// Takes the instance out and destroys it after the current block.
  void retire();
  void wait_for_block_boundary() const;
  vk_plugin* require_plugin() const;
  void refresh_latency();

  std::string label_;
  std::string plugin_path_;
  std::string plugin_name_;
  std::string load_error_;
  std::string backend_;
  const PedalSpec* pedal_ = nullptr;

  const vk_host_api* host_ = nullptr;
  vk_plugin* owned_ = nullptr;  // the control side's reference
  std::atomic<vk_plugin*> active_{nullptr};
  std::atomic<bool> in_block_{false};
  std::atomic<bool> failed_{false};
  vk_error failure_{};  // written by the block that failed, before failed_
  std::atomic<int> latency_{0};
  int prepared_frames_ = 0;
  BlockBuffer work_;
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
  /// Raises what `load_state` would raise for `state`, changing nothing (a
  /// plug-in that fails to load is recorded on its slot, never raised).
  void check_state(const Json& state, bool strict) const;

 private:
  std::array<std::unique_ptr<VstSlot>, DEFAULT_SLOTS> slots_;
};

}  // namespace vk
