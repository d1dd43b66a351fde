#pragma once
// One processor the module hands out through the C interface: a built-in
// pedal or a hosted plug-in file. `process` is the only audio-thread call.

#include <cstring>
#include <memory>
#include <string_view>

#include "engine/pedal_abi.h"

struct vk_plugin {
  virtual ~vk_plugin() = default;
  /// Control thread; may allocate. False with `err` filled on failure.
  virtual bool prepare(double samplerate, int max_frames, vk_error* err) = 0;
  virtual int param_count() = 0;
  virtual bool param_info(int index, vk_param_info* out) = 0;
  virtual bool set_param(const char* name, double value, double* landed, vk_error* err) = 0;
  virtual int latency() = 0;
  /// Audio thread: in place on two planar channels, at most the prepared
  /// frame count. No allocation, no lock, no throw.
  virtual bool process(float* left, float* right, int frames, vk_error* err) noexcept = 0;
  virtual bool has_editor() { return false; }
  /// Opens the editor window and returns at once with its handle.
  virtual vk_editor* open_editor(vk_error* err);
};

namespace vk::host {

/// Copies `text` into a fixed buffer, cut to fit and terminated. No allocation.
inline void copy_text(char* out, std::size_t size, std::string_view text) noexcept {
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

/// Fills `err` with a kind and a message. No allocation.
inline void fail(vk_error* err, std::string_view kind, std::string_view message) noexcept {
  if (!err) return;
  copy_text(err->kind, sizeof err->kind, kind);
  copy_text(err->message, sizeof err->message, message);
}

}  // namespace vk::host
