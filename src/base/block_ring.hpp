#pragma once
// A lock-free single-producer single-consumer ring of preallocated blocks.
//
// Every slot owns room for `slot_frames` x `max_channels` samples, allocated
// once by the constructor. The producer copies a block into the next free slot
// (`try_push`) and the consumer reads slots in order (`front`, `pop`). Neither
// side allocates, locks or waits: a full ring refuses the push, an empty ring
// has no front. Exactly one thread may produce and one thread may consume at a
// time; the two may be different threads.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/block.hpp"

namespace vk {

class BlockRing {
 public:
  /// `slots` blocks of up to `slot_frames` frames and `max_channels` channels.
  BlockRing(int slots, int slot_frames, int max_channels = 2)
      : slots_(std::max(1, slots)),
        slot_frames_(std::max(0, slot_frames)),
        max_channels_(std::max(1, max_channels)),
        stride_(static_cast<std::size_t>(slot_frames_) * max_channels_),
        samples_(stride_ * slots_, 0.0f),
        shapes_(slots_) {}

  int slots() const noexcept { return slots_; }
  int slot_frames() const noexcept { return slot_frames_; }
  int max_channels() const noexcept { return max_channels_; }

  /// Whether a block of this shape fits one slot.
  bool fits(Block b) const noexcept {
    return b.frames >= 0 && b.frames <= slot_frames_ && b.channels >= 1 && b.channels <= max_channels_;
  }

  /// Producer: copies `b` into the next slot; false when the ring is full or
  /// the block does not fit a slot. With `widen_to` above the block's channel
  /// count, a mono block is copied into every one of the `widen_to` channels.
  bool try_push(Block b, int widen_to = 0) noexcept {
    const int channels = std::max(b.channels, std::min(widen_to, max_channels_));
    if (!fits(b) || (widen_to > b.channels && b.channels != 1)) return false;
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= static_cast<std::uint64_t>(slots_)) return false;
    const std::size_t index = static_cast<std::size_t>(tail % slots_);
    float* dst = samples_.data() + index * stride_;
    for (int c = 0; c < channels; ++c) {
      const float* src = b.channel(b.channels == 1 ? 0 : c);
      std::copy(src, src + b.frames, dst + static_cast<std::size_t>(c) * b.frames);
    }
    shapes_[index] = {b.frames, channels};
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  /// Consumer: the oldest queued block, or an empty view when none is queued.
  /// The view stays valid until `pop`.
  Block front() const noexcept {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return {nullptr, 0, 0};
    const std::size_t index = static_cast<std::size_t>(head % slots_);
    return {samples_.data() + index * stride_, shapes_[index].frames, shapes_[index].channels};
  }
  /// Consumer: releases the block `front` returned.
  void pop() noexcept {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head != tail_.load(std::memory_order_acquire)) head_.store(head + 1, std::memory_order_release);
  }
  /// Consumer: drops every queued block.
  void clear() noexcept { head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release); }

  /// Blocks queued now (exact on either side's own thread, a snapshot elsewhere).
  int queued() const noexcept {
    return static_cast<int>(tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire));
  }

 private:
  struct Shape {
    int frames = 0;
    int channels = 0;
  };
  const int slots_;
  const int slot_frames_;
  const int max_channels_;
  const std::size_t stride_;
  std::vector<float> samples_;
  std::vector<Shape> shapes_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next slot to read (consumer)
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next slot to fill (producer)
};

}  // namespace vk
