#pragma once
// Audio blocks are non-owning views: a pointer, a frame count and a channel
// count. Channels are stored planar, one after the other (channel c starts at
// data + c * frames). One channel is the one-dimensional (mono) block; two is
// the frames-by-2 block.
//
// `Block` is read-only: a stage never writes into a block it did not create.
// A stage that has nothing to do hands back its input view itself, so identity
// is tested by pointer equality (`same_block`).

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vk {

template <typename T>
struct BlockViewT {
  T* data = nullptr;
  int frames = 0;
  int channels = 1;

  T* channel(int c) const { return data + static_cast<std::size_t>(c) * frames; }
  T& at(int frame, int c = 0) const { return data[static_cast<std::size_t>(c) * frames + frame]; }
  std::size_t size() const { return static_cast<std::size_t>(frames) * channels; }
  bool empty() const { return frames == 0; }
  bool stereo() const { return channels == 2; }
  operator BlockViewT<const T>() const { return {data, frames, channels}; }
};

using Block = BlockViewT<const float>;
using MutBlock = BlockViewT<float>;

/// Whether two views are the very same block object.
inline bool same_block(Block a, Block b) {
  return a.data == b.data && a.frames == b.frames && a.channels == b.channels;
}

/// The sample itself when finite; silence for NaN and the infinities.
inline float finite_or_silence(float x) noexcept {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & 0x7f800000u) == 0x7f800000u ? 0.0f : x;
}

/// Whether every sample of the block is finite. x - x is 0 for a finite x and
/// NaN for NaN and the infinities; eight independent sums let the compiler
/// run them as vector lanes, cheap enough for every stage's output.
inline bool all_finite(Block b) noexcept {
  const float* x = b.data;
  const std::size_t n = b.size();
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) acc[j] += x[i + j] - x[i + j];
  for (; i < n; ++i) acc[0] += x[i] - x[i];
  float sum = 0.0f;
  for (float a : acc) sum += a;
  return sum == 0.0f;
}

/// Audio-path requests for more storage than a stage reserved when it was
/// configured. Each one is a programming error: a debug build stops on it; a
/// release build grows the storage (an allocation on the audio thread) and
/// counts it here, so a test can prove the count stays at zero.
inline std::atomic<long>& audio_overruns() {
  static std::atomic<long> count{0};
  return count;
}
/// Records one overrun (see `audio_overruns`).
inline void note_audio_overrun() noexcept {
  assert(!"audio-path storage asked for more than was reserved");
  audio_overruns().fetch_add(1, std::memory_order_relaxed);
}

/// Output storage owned by a stage: sized when the stage is configured
/// (`reserve`, control side), so the audio thread never allocates. `view`
/// asking for more than was reserved is an overrun (see `audio_overruns`).
class BlockBuffer {
 public:
  BlockBuffer() = default;
  explicit BlockBuffer(int frames, int channels = 2) { reserve(frames, channels); }

  void reserve(int frames, int channels = 2) {
    std::size_t n = static_cast<std::size_t>(frames) * channels;
    if (storage_.size() < n) storage_.assign(n, 0.0f);
  }
  /// A writable view of `frames` x `channels` over the owned storage.
  MutBlock view(int frames, int channels) {
    if (storage_.size() < static_cast<std::size_t>(frames) * channels) {
      note_audio_overrun();
      reserve(frames, channels);
    }
    return {storage_.data(), frames, channels};
  }
  std::size_t capacity() const { return storage_.size(); }

 private:
  std::vector<float> storage_;
};

/// Owning block for tests, tools and control threads (never the audio path).
struct OwnedBlock {
  std::vector<float> samples;
  int frames = 0;
  int channels = 1;

  OwnedBlock() = default;
  OwnedBlock(int frames_, int channels_)
      : samples(static_cast<std::size_t>(frames_) * channels_), frames(frames_), channels(channels_) {}
  /// A copy of any view.
  static OwnedBlock copy_of(Block b) {
    OwnedBlock o(b.frames, b.channels);
    for (std::size_t i = 0; i < b.size(); ++i) o.samples[i] = b.data[i];
    return o;
  }
  MutBlock view() { return {samples.data(), frames, channels}; }
  Block cview() const { return {samples.data(), frames, channels}; }
  operator Block() const { return cview(); }
};

}  // namespace vk
