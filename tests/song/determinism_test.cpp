// The analysis gives the same bits on every thread, however the FFT plans
// were first made, and the rolling analyser's push never touches the heap.

#include <gtest/gtest.h>

#include <thread>

#include "alloc_counter.hpp"
#include "song/key.hpp"
#include "song/songsense.hpp"
#include "song/tempo.hpp"
#include "song_signals.hpp"

namespace vk {
namespace {

struct Result {
  KeyEstimate key;
  TempoEstimate tempo;
  std::vector<double> ac;
};

// Sizes no other test uses, so the plans are first made here, concurrently.
Result analyse(const std::vector<float>& x, int frame) {
  Result r;
  const Chromagram cg = chromagram(std::span<const float>(x), 48000.0, frame, frame / 2);
  r.key = detect_key(std::span<const float>(), 48000.0, "KK", 0.7, ONSET_TAU_S, &cg);
  r.tempo = detect_tempo(std::span<const float>(x), 48000.0);
  const std::vector<double> env = test::noise(static_cast<std::size_t>(frame) + 3, 5);
  r.ac = tempo_curve(env, 250.0).ac;
  return r;
}

TEST(Determinism, EveryThreadGetsTheSameBits) {
  const std::vector<float> x = test::a_minor_loop();
  const int frames[] = {3072, 5120, 6144, 7168};
  std::vector<Result> threaded(8);
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threaded.size(); ++t)
    pool.emplace_back([&, t] { threaded[t] = analyse(x, frames[t % 4]); });
  for (std::thread& t : pool) t.join();
  for (std::size_t t = 0; t < threaded.size(); ++t) {
    const Result here = analyse(x, frames[t % 4]);
    EXPECT_EQ(threaded[t].key.score, here.key.score) << t;
    EXPECT_EQ(threaded[t].key.chroma, here.key.chroma);
    EXPECT_EQ(threaded[t].tempo.bpm, here.tempo.bpm);
    EXPECT_EQ(threaded[t].tempo.confidence, here.tempo.confidence);
    EXPECT_EQ(threaded[t].ac, here.ac);
  }
}

TEST(Determinism, PushCopiesWithoutAllocating) {
  ASSERT_TRUE(test::AllocCounter::linked());
  SongSense sense;
  const std::vector<float> block(128, 0.25f), big(600000, 0.5f);
  test::AllocCounter count;
  count.start();
  for (int b = 0; b < 5000; ++b) sense.push(block);
  sense.push(big);
  EXPECT_EQ(count.stop(), 0);
}

}  // namespace
}  // namespace vk
