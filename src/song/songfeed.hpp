#pragma once
// The song feed: backing-track blocks from the audio thread to the rolling
// analyser. `push` (audio thread) copies a block into preallocated storage,
// with no allocation, no lock and no waiting; the "songfeed" worker drains it
// oldest first and runs `SongSense::step`, and the adaptive layer behind the
// analyser moves the autotune's key and the echo's tempo. When the worker
// falls behind, the newest block is dropped and counted, never waited for.
//
// Threads: `push` one producer (audio or capture thread); the worker; a
// control thread for start, stop, status and set_analyser.

#include <array>
#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.hpp"
#include "song/songsense.hpp"

namespace vk {

inline constexpr std::array<std::string_view, 4> SOURCE_KINDS = {"source", "loopback", "input", "off"};
/// Blocks the feed holds at most (about 10.9 s at 48 kHz in 128-sample blocks).
inline constexpr std::size_t MAX_QUEUED = 4096;
/// Samples of storage a queued block is given: the rack's block size.
inline constexpr std::size_t FEED_BLOCK_SAMPLES = 128;

class SongFeed {
 public:
  using EventCallback = std::function<void(const KeyEstimate&, const std::optional<TempoEstimate>&)>;

  /// Not started: building a feed never starts a thread. A kind outside
  /// SOURCE_KINDS becomes "off". Storage for MAX_QUEUED blocks of
  /// `block_samples` is taken here; longer blocks use more of it.
  explicit SongFeed(std::shared_ptr<SongSense> analyser, std::string kind = "source",
                    EventCallback on_event = nullptr, std::size_t block_samples = FEED_BLOCK_SAMPLES);
  ~SongFeed();
  SongFeed(const SongFeed&) = delete;
  SongFeed& operator=(const SongFeed&) = delete;

  /// Audio thread: queues a copy of the block; false when not running, kind
  /// "off", empty, or full (then counted in `dropped`). Never allocates.
  bool push(std::span<const float> block) noexcept;

  /// Starts the worker; nothing when running. A worker left over from a `stop`
  /// that timed out is joined first (it ends after its current step), so two
  /// workers never run at once.
  SongFeed& start();
  /// Stops: `push` refuses at once; waits up to `timeout_s` for the worker.
  /// Queued blocks stay queued for the next start.
  SongFeed& stop(double timeout_s = 2.0);

  /// Control thread: the analyser the worker uses from its next block on.
  void set_analyser(std::shared_ptr<SongSense> analyser);
  std::shared_ptr<SongSense> analyser() const { return analyser_.load(); }

  /// {"kind", "running", "queued", "pushed_blocks", "analysed_hops", "dropped", "error"}.
  Json status() const;
  const std::string& kind() const { return kind_; }
  bool running() const { return running_.load(std::memory_order_acquire); }
  std::size_t queued() const {
    const std::uint64_t taken = taken_.load(std::memory_order_acquire);  // first: never more than pushed
    return static_cast<std::size_t>(pushed_.load(std::memory_order_acquire) - taken);
  }
  std::uint64_t pushed_blocks() const { return pushed_.load(std::memory_order_relaxed); }
  std::uint64_t analysed_hops() const { return hops_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::string error() const;

 private:
  void run();
  bool drain_one(std::vector<float>& scratch);

  std::atomic<std::shared_ptr<SongSense>> analyser_;
  std::string kind_;
  bool off_;
  EventCallback on_event_;
  // Two single-producer single-consumer rings: the samples, and each block's
  // length. A block's samples are pushed before its length, so a length the
  // worker sees always has its samples behind it.
  boost::lockfree::spsc_queue<float> samples_;
  boost::lockfree::spsc_queue<std::uint32_t> lengths_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> pushed_{0}, taken_{0}, hops_{0}, dropped_{0};

  mutable std::mutex mutex_;  // the worker's handle and state, the error text
  std::condition_variable wake_;
  std::atomic<bool> stop_requested_{false};  // set and cleared under the mutex
  bool worker_done_ = true;
  std::thread worker_;
  std::string error_;
};

}  // namespace vk
