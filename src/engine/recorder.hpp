#pragma once
// The take recorder: appends the rack's output, block by block, to a 16-bit
// PCM WAV file so that a take can be listened to afterwards.
//
// The audio thread never touches the file. `write` (or `push`, the audio
// thread's entry) copies the block into a preallocated slot of a lock-free
// ring; the writer thread "take-writer" takes blocks off the ring, converts
// them to 16-bit integers and writes them. A full ring means the disk has
// fallen behind: with `drop_when_full` the block is dropped and counted and
// the caller never waits; without it (an offline render) the caller waits for
// room, so every rendered frame reaches the file.
//
// A failure on the writer thread is kept and raised by `stop`; a recorder that
// swallowed a write error would leave a short file and report success.
//
// Threads: `write`/`push` from one producing thread at a time (the audio
// thread or a render loop); `start`, `stop` and the accessors from a control
// thread. The counters may be read from any thread while a take runs.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/block.hpp"
#include "base/block_ring.hpp"
#include "engine/sink.hpp"

namespace vk {

inline constexpr double INT16_SCALE = 32767.0;
inline constexpr int TAKE_QUEUE_BLOCKS = 512;
/// The largest block the engine runs (its block-size bound).
inline constexpr int TAKE_MAX_BLOCK_FRAMES = 1024;
inline constexpr double TAKE_STOP_TIMEOUT_S = 30.0;

class TakeRecorder : public BlockSink {
 public:
  /// `channels` empty is "auto": locked by the first block written. The
  /// ring holds `queue_blocks` blocks of up to `block_frames` frames, all
  /// allocated here. ValueError for a channel count other than 1 or 2, a
  /// queue under one block or a rate or block size that is not positive.
  explicit TakeRecorder(std::filesystem::path path, int samplerate = 48000,
                        std::optional<int> channels = std::nullopt, int queue_blocks = TAKE_QUEUE_BLOCKS,
                        bool drop_when_full = true, int block_frames = TAKE_MAX_BLOCK_FRAMES);
  /// Stops a running take (a failure is dropped: call `stop` to see it).
  ~TakeRecorder() override;
  TakeRecorder(const TakeRecorder&) = delete;
  TakeRecorder& operator=(const TakeRecorder&) = delete;

  /// Creates the file's missing parent folders and starts the writer thread;
  /// nothing when already running. A folder that cannot be created is raised
  /// as std::filesystem::filesystem_error. A stopped recorder does not restart.
  TakeRecorder& start();

  /// Queues one block: true when queued, false when dropped (ring full and
  /// dropping), not running, or the writer has ended. ValueError "take is
  /// 1-channel, block is 2-channel" for a block whose channel count differs
  /// from the locked one, and for a block longer than a slot; nothing queued.
  /// Without `drop_when_full` it waits for room.
  bool write(Block block);

  /// The audio thread's entry (the chain's tap): `write` without failures. A
  /// mono block given to a 2-channel take is written to both channels, as the
  /// output duplicates it; any other mismatch is refused and counted in
  /// `refused_blocks`. No allocation, no lock; it waits only when the
  /// recorder was built without `drop_when_full`.
  void push(Block block) noexcept override;

  /// Flushes what is queued, joins the writer and closes the file (which
  /// writes its sizes); returns `frames_written`. RuntimeError "take writer
  /// did not finish within 30.0s (N block(s) still queued)" when the writer
  /// does not end in time; the writer's own failure is raised as it was met.
  /// Not running: returns `frames_written`.
  std::int64_t stop(double timeout_s = TAKE_STOP_TIMEOUT_S);

  const std::filesystem::path& path() const { return path_; }
  int samplerate() const { return samplerate_; }
  /// The locked channel count, or nothing while still "auto".
  std::optional<int> channels() const;
  bool drop_when_full() const { return drop_when_full_; }
  bool running() const { return running_.load(); }
  int queue_blocks() const { return ring_.slots(); }
  /// Blocks waiting in the ring now.
  int queued_blocks() const { return ring_.queued(); }

  std::int64_t frames_written() const { return frames_written_.load(); }
  std::int64_t blocks_written() const { return blocks_written_.load(); }
  /// Frames accepted by `write`/`push` (queued, whether written yet or not).
  std::int64_t frames_queued() const { return frames_queued_.load(); }
  std::int64_t dropped_blocks() const { return dropped_blocks_.load(); }
  std::int64_t refused_blocks() const { return refused_blocks_.load(); }
  /// Whether the writer has met a failure (it has then stopped taking blocks);
  /// `stop` raises it.
  bool failed() const { return failed_.load(); }
  /// Whether the writer thread has ended (after `stop`, or after a failure).
  bool writer_done() const { return writer_done_.load(); }

  /// Holds the writer back before it takes its next block, as a disk that
  /// has stalled would (for tests and diagnostics); `false` lets it go on.
  void hold_writer(bool held) { held_.store(held); }

 private:
  enum class Put { kQueued, kDropped, kRefused };
  Put put(Block block, int widen_to) noexcept;
  void writer_loop() noexcept;
  void write_front(class Wav16Writer& file, std::int16_t* scratch);
  void finish(class Wav16Writer& file) noexcept;
  void store_error(std::exception_ptr e) noexcept;

  const std::filesystem::path path_;
  const int samplerate_;
  const bool drop_when_full_;
  std::atomic<int> channels_;  // 0 while "auto" and no block has been written
  BlockRing ring_;

  std::thread writer_;
  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> producing_{false};  // a producer is inside write/push
  std::atomic<bool> end_{false};        // the end marker: no block follows
  std::atomic<bool> writer_done_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;  // written by the writer, read after it ended

  std::atomic<std::int64_t> frames_written_{0};
  std::atomic<std::int64_t> blocks_written_{0};
  std::atomic<std::int64_t> frames_queued_{0};
  std::atomic<std::int64_t> dropped_blocks_{0};
  std::atomic<std::int64_t> refused_blocks_{0};
};

/// Scoped use: starts the recorder, runs `body`, stops the recorder. A
/// failure from `stop` is raised when `body` returned normally and dropped
/// when `body` is already failing (its own failure goes on).
template <class Body>
void with_take(TakeRecorder& recorder, Body&& body) {
  recorder.start();
  try {
    body(recorder);
  } catch (...) {
    try {
      recorder.stop();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the body's failure is the one to report
    }
    throw;
  }
  recorder.stop();
}

}  // namespace vk
