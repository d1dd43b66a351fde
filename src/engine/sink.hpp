#pragma once
// A receiver of audio blocks handed over by the audio thread (the song tap, the
// take recorder). `push` must copy what it needs and return at once: it runs on
// the audio thread and may not block, lock or allocate.

#include "base/block.hpp"

namespace vk {

class BlockSink {
 public:
  virtual ~BlockSink() = default;
  virtual void push(Block block) noexcept = 0;
};

}  // namespace vk
