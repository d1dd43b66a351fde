#pragma once
// Unit-owned 64-bit working storage, sized when a unit is configured.

#include <cstddef>
#include <vector>

#include "base/block.hpp"

namespace vk {

/// A 64-bit buffer sized by `reserve` when its unit is configured. `get(n)`
/// asking for more than was reserved is an overrun (see `audio_overruns`).
class Scratch64 {
 public:
  Scratch64() = default;
  explicit Scratch64(int n) { reserve(n); }
  /// Makes room for `n` values (may allocate; call off the audio thread).
  void reserve(int n) {
    if (n > 0 && storage_.size() < static_cast<std::size_t>(n)) storage_.resize(static_cast<std::size_t>(n));
  }
  /// A pointer to at least `n` values; contents are whatever was left there.
  double* get(int n) {
    if (n > 0 && storage_.size() < static_cast<std::size_t>(n)) {
      note_audio_overrun();
      reserve(n);
    }
    return storage_.data();
  }
  /// The storage as it stands (null before the first reserve).
  const double* data() const { return storage_.data(); }
  std::size_t capacity() const { return storage_.size(); }

 private:
  std::vector<double> storage_;
};

}  // namespace vk
