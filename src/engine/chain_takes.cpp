// Takes: attaching and detaching the chain's take recorder.
//
// The audio thread reads `recorder_` once per block, inside the `tapping_`
// span. Detaching stores nullptr and then waits for a span that began before
// the store to end, so once `detach_recorder` returns the audio thread holds
// no reference to the take and it may be stopped and freed.

#include <cmath>
#include <thread>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "engine/chain.hpp"

namespace vk {

TakeRecorder& Chain::record_to(const std::filesystem::path& path, bool drop_when_full,
                               std::optional<int> channels) {
  if (take_)
    throw RuntimeError("a take is already recording to " + repr_str(take_->path().string()) +
                       "; stop it first");
  auto take = std::make_unique<TakeRecorder>(path, static_cast<int>(std::nearbyint(sr())), channels,
                                             TAKE_QUEUE_BLOCKS, drop_when_full, blocksize());
  take->start();
  take_ = std::move(take);
  recorder_.store(take_.get());
  return *take_;
}

std::unique_ptr<TakeRecorder> Chain::detach_recorder() {
  if (!take_) return nullptr;
  recorder_.store(nullptr);
  // Both sides use sequentially consistent operations: either the audio
  // thread's next read sees nullptr, or its span is seen here and waited out.
  while (tapping_.load()) std::this_thread::yield();
  return std::move(take_);
}

std::int64_t Chain::stop_recording() {
  std::unique_ptr<TakeRecorder> take = detach_recorder();
  return take ? take->stop() : 0;
}

}  // namespace vk
