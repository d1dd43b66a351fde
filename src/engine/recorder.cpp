/*
 * Records blocks of audio to a 16-bit WAV file without file work on the producer's thread. `write`
 * and `push` copy blocks into a ring through `put`, and the thread started by `start` drains it
 * into the file. Shutdown relies on order: `stop` lowers `running_`, waits for the producer to
 * leave, raises `end_`, then waits for the writer to empty the ring and close the file. Errors on
 * the writer thread are stored and rethrown by `stop`.
 */
#include "engine/recorder.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "base/thread_name.hpp"
#include "engine/wav16.hpp"

namespace vk {

namespace fs = std::filesystem;

namespace {

// How long the writer sleeps when the ring is empty: well under the ring's
// 1.37 s of slack at 128 frames and 48 kHz, and short enough that `stop`
// returns promptly.
constexpr auto WRITER_IDLE = std::chrono::milliseconds(2);
// How long a waiting (offline) producer sleeps before it looks for room again.
constexpr auto PRODUCER_WAIT = std::chrono::microseconds(200);

std::string channel_text(int n) { return std::to_string(n) + "-channel"; }

// Marks a producer inside write/push for the span of one call, so that `stop`
// can wait until no block is on its way into the ring.
class ProducerScope {
 public:
  // The flag goes up before `running_` is read, and `stop` lowers `running_` before it reads the
  // flag. With the default sequentially consistent order at least one side sees the other. It is a
  // single bool, not a count, so it covers one producer at a time.
  explicit ProducerScope(std::atomic<bool>& flag) noexcept : flag_(flag) { flag_.store(true); }
  ~ProducerScope() { flag_.store(false); }
  ProducerScope(const ProducerScope&) = delete;
  ProducerScope& operator=(const ProducerScope&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

// A stored channel count of 0 means undecided: the first block sets it, so the ring has room for 2
// channels from the start. The ring is built before the checks in the body run, hence the clamping
// to 1 of sizes that are about to be refused.
TakeRecorder::TakeRecorder(fs::path path, int samplerate, std::optional<int> channels, int queue_blocks,
                           bool drop_when_full, int block_frames)
    : path_(std::move(path)),
      samplerate_(samplerate),
      drop_when_full_(drop_when_full),
      channels_(channels.value_or(0)),
      ring_(std::max(1, queue_blocks), std::max(1, block_frames), 2) {
  if (channels && *channels != 1 && *channels != 2)
    throw ValueError("take channels must be 1, 2 or 'auto', got " + std::to_string(*channels));
  if (samplerate <= 0)
    throw ValueError("take samplerate must be positive, got " + std::to_string(samplerate));
  if (queue_blocks < 1)
    throw ValueError("take queue must hold at least 1 block, got " + std::to_string(queue_blocks));
  if (block_frames < 1)
    throw ValueError("take blocks must hold at least 1 frame, got " + std::to_string(block_frames));
}

TakeRecorder::~TakeRecorder() {
  // A held writer looks at nothing else, so it must be released before anything waits for it.
  held_.store(false);
  try {
    stop();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor cannot report; owners call stop first
  }
  // Still joinable when `stop` timed out. Destroying a joinable thread would terminate the
  // program, so this waits without a deadline.
  if (writer_.joinable()) {
    end_.store(true);
    writer_.join();
  }
}

std::optional<int> TakeRecorder::channels() const {
  const int c = channels_.load();
  return c == 0 ? std::nullopt : std::optional<int>(c);
}

TakeRecorder& TakeRecorder::start() {
  if (running_.load()) return *this;
  // A recorder makes one take; starting again after `stop` throws instead of overwriting the file.
  if (started_.load())
    throw RuntimeError("the take to " + repr_str(path_.string()) + " has finished; start a new one");
  const fs::path parent = path_.parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  started_.store(true);
  running_.store(true);
  try {
    writer_ = std::thread([this] { writer_loop(); });
  } catch (...) {
    running_.store(false);
    throw;
  }
  return *this;
}

// The checked way in: a mismatch throws, and true means that the block is in the ring. False
// covers a take that is not running, a dropped block and a writer that has ended.
bool TakeRecorder::write(Block block) {
  ProducerScope scope(producing_);
  if (!running_.load()) return false;
  if (block.channels != 1 && block.channels != 2)
    throw ValueError("take blocks are 1-channel or 2-channel, block is " + channel_text(block.channels));
  int locked = channels_.load();
  if (locked == 0) {
    channels_.store(block.channels);
    locked = block.channels;
  }
  if (locked != block.channels)
    throw ValueError("take is " + channel_text(locked) + ", block is " + channel_text(block.channels));
  if (block.frames > ring_.slot_frames())
    throw ValueError("block of " + std::to_string(block.frames) + " frames is longer than the take's " +
                     std::to_string(ring_.slot_frames()) + "-frame blocks");
  return put(block, 0) == Put::kQueued;
}

// Follows the rules of `write` but counts a misfit in `refused_blocks_` instead of throwing. A
// mono block in a stereo take is widened to two channels; a stereo block in a mono take is
// refused, since the count is fixed by then.
void TakeRecorder::push(Block block) noexcept {
  ProducerScope scope(producing_);
  if (!running_.load()) return;
  int locked = channels_.load();
  if (locked == 0 && (block.channels == 1 || block.channels == 2)) {
    channels_.store(block.channels);
    locked = block.channels;
  }
  const bool widen = locked == 2 && block.channels == 1;
  if ((locked != block.channels && !widen) || block.frames > ring_.slot_frames()) {
    refused_blocks_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  put(block, widen ? 2 : 0);
}

TakeRecorder::Put TakeRecorder::put(Block block, int widen_to) noexcept {
  for (;;) {
    // Checked on each turn: after a file error nobody empties the ring, and a waiting producer
    // would otherwise loop while the take still counts as running.
    if (writer_done_.load()) return Put::kRefused;  // nothing will take it any more
    if (ring_.try_push(block, widen_to)) {
      frames_queued_.fetch_add(block.frames, std::memory_order_relaxed);
      return Put::kQueued;
    }
    if (drop_when_full_) {
      dropped_blocks_.fetch_add(1, std::memory_order_relaxed);
      return Put::kDropped;
    }
    // Offline: wait for room, unless the take is being stopped.
    if (!running_.load()) return Put::kRefused;
    std::this_thread::sleep_for(PRODUCER_WAIT);
  }
}

// A call when the take is not running returns the frame count at once, so a stored error is thrown
// by the first successful wait only.
std::int64_t TakeRecorder::stop(double timeout_s) {
  if (!running_.load()) return frames_written_.load();
  running_.store(false);
  // Producers that looked before `running_` went down finish their put first.
  while (producing_.load()) std::this_thread::yield();
  // Raised only after the producer has left, so nothing can enter the ring behind the end mark.
  end_.store(true);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, timeout_s));
  while (!writer_done_.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!writer_done_.load())
    throw RuntimeError("take writer did not finish within " + repr_float(timeout_s) + "s (" +
                       std::to_string(ring_.queued()) + " block(s) still queued)");
  // Joining first means that the writer has finished with `error_` before it is read here.
  writer_.join();
  if (error_) std::rethrow_exception(error_);
  return frames_written_.load();
}

void TakeRecorder::store_error(std::exception_ptr e) noexcept {
  // The first error is kept; a later one, such as a failing close after a failed append, does not
  // replace it.
  if (!error_) error_ = std::move(e);
  failed_.store(true);
}

void TakeRecorder::write_front(Wav16Writer& file, std::int16_t* scratch) {
  const Block b = ring_.front();
  // Opened at the first block because the header needs the channel count, which may not be known
  // earlier.
  if (!file.is_open()) file.open(path_, b.channels, samplerate_);
  for (int k = 0; k < b.frames; ++k)
    for (int c = 0; c < b.channels; ++c)
      scratch[static_cast<std::size_t>(k) * b.channels + c] = float_to_int16(b.at(k, c));
  try {
    file.append(scratch, b.frames);
  } catch (...) {
    // Takes the file's own count, so the total still matches what was written when an append
    // fails.
    frames_written_.store(file.frames());
    throw;
  }
  frames_written_.store(file.frames());
  blocks_written_.fetch_add(1);
  // Popped last, because `b` is a view of the slot and the producer may refill it once it is
  // released.
  ring_.pop();
}

void TakeRecorder::writer_loop() noexcept {
  set_current_thread_name("take-writer");
  Wav16Writer file;
  try {
    std::vector<std::int16_t> scratch(static_cast<std::size_t>(ring_.slot_frames()) * ring_.max_channels());
    for (;;) {
      // This comes before the look at `end_`, so while `held_` is set the writer cannot finish and
      // `stop` runs into its deadline.
      if (held_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (ring_.front().data != nullptr) {
        write_front(file, scratch.data());
        continue;
      }
      if (end_.load()) {
        // Looks again because a block may have arrived between the check above and the read of
        // `end_`. Once `end_` is up, an empty ring stays empty.
        if (ring_.front().data == nullptr) break;  // the end marker, and nothing queued before it
        continue;
      }
      std::this_thread::sleep_for(WRITER_IDLE);
    }
  } catch (...) {
    store_error(std::current_exception());
  }
  // The file is closed before `writer_done_` goes up, so whoever sees the flag finds a finished
  // file or a stored error.
  finish(file);
  writer_done_.store(true);
}

void TakeRecorder::finish(Wav16Writer& file) noexcept {
  try {
    if (file.is_open()) {
      file.close();
    } else if (blocks_written_.load() == 0 && !error_) {
      const int c = channels_.load();
      Wav16Writer::write_empty(path_, c == 0 ? 1 : c, samplerate_);
    }
  } catch (...) {
    store_error(std::current_exception());
  }
}

}  // namespace vk
