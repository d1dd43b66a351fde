// The playback source's hand-over to the audio thread: tracks replaced while
// blocks render are freed on the control side, the rendering thread neither
// allocates nor frees, and every seek lands even when it arrives mid-block.

#include "engine/source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"

using namespace vk;
using namespace vk::test;

namespace {

constexpr double RATE = 48000.0;
constexpr int BLOCK = 128;

// A thread rendering blocks back to back, as the audio callback would, and
// counting what it allocates and frees once it is running.
class RenderThread {
 public:
  explicit RenderThread(PlaybackSource& s) : source_(s) {
    thread_ = std::thread([this] {
      source_.render(BLOCK);  // the first block before counting
      const long a0 = AllocCounter::thread_allocations(), f0 = AllocCounter::thread_frees();
      while (!stop_.load()) {
        source_.render(BLOCK);
        blocks_.fetch_add(1);
      }
      allocs_ = AllocCounter::thread_allocations() - a0;
      frees_ = AllocCounter::thread_frees() - f0;
    });
  }
  ~RenderThread() { join(); }
  void join() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Waits (yielding) until `n` more blocks have been rendered.
  void wait_blocks(long n) const {
    const long until = blocks_.load() + n;
    while (blocks_.load() < until) std::this_thread::yield();
  }
  long allocs() const { return allocs_; }
  long frees() const { return frees_; }

 private:
  PlaybackSource& source_;
  std::atomic<bool> stop_{false};
  std::atomic<long> blocks_{0};
  long allocs_ = -1, frees_ = -1;
  std::thread thread_;
};

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

}  // namespace

TEST(SourceTracks, ReplacedTracksAreFreedAndTheRenderThreadTouchesNoHeap) {
  ASSERT_TRUE(AllocCounter::linked());
  constexpr std::size_t FRAMES = 1 << 20;  // 4 MiB of samples per track
  constexpr long TRACK_BYTES = static_cast<long>(FRAMES * sizeof(float));
  constexpr int LOADS = 24;
  PlaybackSource source(RATE, BLOCK);
  const long base = AllocCounter::live_bytes();
  {
    RenderThread audio(source);
    for (int i = 0; i < LOADS; ++i) {
      source.set_track(std::vector<float>(FRAMES, 0.25f), RATE, "song" + std::to_string(i) + ".wav",
                       "libsndfile");
      source.play();
      audio.wait_blocks(2);
      // The current track, and at most the one a block still held.
      EXPECT_LE(source.retired_tracks(), 1u) << "load " << i;
      EXPECT_LT(AllocCounter::live_bytes() - base, 3 * TRACK_BYTES) << "load " << i;
    }
    audio.join();
    EXPECT_EQ(audio.allocs(), 0);
    EXPECT_EQ(audio.frees(), 0);
  }
  // With no block in flight the next control call frees the rest.
  source.pause();
  EXPECT_EQ(source.retired_tracks(), 0u);
  EXPECT_LT(AllocCounter::live_bytes() - base, TRACK_BYTES + TRACK_BYTES / 4);
  source.unload();
  EXPECT_LT(AllocCounter::live_bytes() - base, TRACK_BYTES / 4);
}

TEST(SourceTracks, EverySeekLandsWhileBlocksRender) {
  // Ten seconds looping, sought back and forth between its two halves: a
  // seek a block in flight wrote over would leave the position in the wrong half.
  PlaybackSource source(RATE, BLOCK);
  const auto len = static_cast<std::int64_t>(10 * RATE);
  source.set_track(ramp(static_cast<std::size_t>(len)), RATE, "ramp.wav", "libsndfile");
  source.set_loop(true);
  ASSERT_TRUE(source.play());
  RenderThread audio(source);
  int lost = 0;
  constexpr int SEEKS = 3000;
  // How far past `target` the track is at `pos`, going round the loop.
  auto ahead = [len](std::int64_t pos, std::int64_t target) { return ((pos - target) % len + len) % len; };
  for (int i = 0; i < SEEKS; ++i) {
    const double target_s = (i % 2 ? 1.0 : 6.0) + 0.001 * (i % 97);
    const auto target = static_cast<std::int64_t>(target_s * RATE);
    const std::int64_t served0 = source.frames_served();
    const auto said = static_cast<std::int64_t>(std::llround(source.seek(target_s) * RATE));
    audio.wait_blocks(2);
    const auto pos = static_cast<std::int64_t>(std::llround(source.position_s() * RATE));
    // The track moved on by at most what was served since; a whole loop of
    // it served (this thread held up that long) leaves nothing to tell.
    const std::int64_t served = source.frames_served() - served0;
    if (served >= len) continue;
    if (ahead(said, target) > served || ahead(pos, target) > served) {
      ++lost;
      ADD_FAILURE() << "seek " << i << " to " << target << " reported " << said << ", then at " << pos
                    << " with " << served << " served";
    }
  }
  EXPECT_EQ(lost, 0) << "of " << SEEKS << " seeks";
}

TEST(SourceTracks, ASeekWhileStoppedPlaysFromThere) {
  struct Case {
    double seek_s;
    std::int64_t first;  // the first sample played afterwards
  };
  const std::int64_t len = 1000;
  for (const Case& k : {Case{0.5 * BLOCK / RATE, BLOCK / 2}, Case{-1.0, 0}, Case{900 / RATE, 900}}) {
    SCOPED_TRACE(k.seek_s);
    PlaybackSource source(RATE, BLOCK);
    source.set_track(ramp(static_cast<std::size_t>(len)), RATE, "ramp.wav", "libsndfile");
    source.render(BLOCK);  // stopped: the track stays at 0
    source.seek(k.seek_s);
    EXPECT_EQ(source.render(BLOCK).data[0], 0.0f);
    EXPECT_DOUBLE_EQ(source.position_s(), static_cast<double>(k.first) / RATE);
    ASSERT_TRUE(source.play());
    const Block b = source.render(BLOCK);
    const std::int64_t played = std::min<std::int64_t>(BLOCK, len - k.first);
    for (std::int64_t j = 0; j < played; ++j) ASSERT_EQ(b.data[j], static_cast<float>(k.first + j)) << j;
    EXPECT_DOUBLE_EQ(source.position_s(), static_cast<double>(k.first + played) / RATE);
  }
}

TEST(SourceTracks, APlayAsTheTrackEndsOutlivesTheEndingBlock) {
  // A seek to the start and a play sent while the track's last block may be
  // in flight: that block ends the track, and must not switch off the play
  // that came after it began. Whenever the play lands, the whole track plays
  // again from the start before it stops.
  PlaybackSource source(RATE, BLOCK);
  const std::int64_t len = 1000;  // its last block starts at 896
  const std::int64_t last_block = len / BLOCK * BLOCK;
  source.set_track(ramp(static_cast<std::size_t>(len)), RATE, "ramp.wav", "libsndfile");
  RenderThread audio(source);
  int lost = 0;
  constexpr int PLAYS = 1000;
  for (int i = 0; i < PLAYS; ++i) {
    source.seek(0.0);
    source.play();
    while (source.playing() && source.position_s() * RATE < static_cast<double>(last_block))
      std::this_thread::yield();
    const std::int64_t served0 = source.frames_served();
    source.seek(0.0);
    const bool said = source.play();
    while (source.playing()) std::this_thread::yield();
    if (!said || source.frames_served() - served0 < len) ++lost;
  }
  EXPECT_EQ(lost, 0) << "of " << PLAYS << " plays sent near the end";
}
