#pragma once
// The chain's song tap wired to a song feed: every block the playback source
// renders goes to the feed's `push`.
//
// Threads: `push` runs on the audio thread; it only copies into the feed's
// preallocated rings (no allocation, no lock, no waiting).

#include <span>

#include "engine/sink.hpp"
#include "song/songfeed.hpp"

namespace vk {

class SongTap final : public BlockSink {
 public:
  /// The feed must outlive every chain the tap is set on.
  explicit SongTap(SongFeed& feed) : feed_(feed) {}
  void push(Block block) noexcept override { feed_.push(std::span<const float>(block.data, block.size())); }

 private:
  SongFeed& feed_;
};

}  // namespace vk
