// A plug-in slot and the board on the audio thread, and the block boundary
// the control side waits for before it frees an instance.
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/vst.hpp"

namespace vk {

void VstSlot::wait_for_block_boundary() const {
  // Sequentially consistent with `process`: once the instance pointer is
  // cleared, a block that had not yet raised the flag will read the cleared
  // pointer, and a block that had raised it is waited for.
  while (in_block_.load(std::memory_order_seq_cst))
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

Block VstSlot::process(Block block) noexcept {
  in_block_.store(true, std::memory_order_seq_cst);
  vk_plugin* p = active_.load(std::memory_order_seq_cst);
  if (!p || block.frames == 0) {
    in_block_.store(false, std::memory_order_release);
    return block;
  }
  const int n = block.frames;
  MutBlock w = work_.view(n, 2);
  float* left = w.channel(0);
  float* right = w.channel(1);
  std::memcpy(left, block.channel(0), sizeof(float) * n);
  std::memcpy(right, block.channel(block.stereo() ? 1 : 0), sizeof(float) * n);
  for (int at = 0; at < n; at += prepared_frames_) {
    const int len = n - at < prepared_frames_ ? n - at : prepared_frames_;
    if (!host_->process(p, left + at, right + at, len, &failure_)) {
      // Dropped: no later block uses it; the control side frees it.
      active_.store(nullptr, std::memory_order_seq_cst);
      failed_.store(true, std::memory_order_release);
      in_block_.store(false, std::memory_order_release);
      return block;
    }
  }
  const float mix = static_cast<float>(fval(kMix));
  if (mix < 1.0f) {
    const float dry = 1.0f - mix;
    for (int c = 0; c < 2; ++c) {
      const float* x = block.channel(block.stereo() ? c : 0);
      float* y = w.channel(c);
      for (int i = 0; i < n; ++i) y[i] = x[i] * dry + y[i] * mix;
    }
  }
  in_block_.store(false, std::memory_order_release);
  if (!block.stereo()) return Block{left, n, 1};
  return w;
}

Block VstRack::process(Block block) noexcept {
  if (!any_loaded()) return block;
  for (auto& s : slots_) block = s->run(block);
  return block;
}

}  // namespace vk
