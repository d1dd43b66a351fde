/*
 * Drives the analysis ring with ramps in which each sample value marks its own position, so exact
 * comparisons reveal a lost, repeated or misplaced sample. Blocks go in through push(), which
 * flattens them into the ring, and come out through window() or latest(), oldest sample first.
 * Alongside the samples the tests follow the counters: ready() turns true once a full ring has
 * been filled, while pushed() and hops() go on counting until reset().
 */
#include "pitch/analysis_buffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/error.hpp"

using namespace vk;

namespace {

// The default start of 1 keeps 0 out of the ramp, so real samples never look like a cleared ring.
std::vector<float> ramp(int n, float start = 1.0f) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// Borrows the vector's storage, so the vector must outlive the block.
Block view(const std::vector<float>& v, int from, int n) { return Block{v.data() + from, n, 1}; }

}  // namespace

TEST(AnalysisGeometry, FiguresAtCommonRates) {
  // 48000 / 70 = 685.7 becomes 686, and the window is what the 2160-sample ring has left: 2160 -
  // 686 = 1474. At 44100 Hz the figures are 630 and 1530.
  EXPECT_EQ(tau_max_samples(48000.0), 686);
  EXPECT_EQ(tau_max_samples(44100.0), 630);
  EXPECT_EQ(window_samples(48000.0), 1474);
  EXPECT_EQ(window_samples(44100.0), 1530);

  AnalysisBuffer ring;
  Json g = ring.geometry();
  std::vector<std::string> keys;
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "hop", "fmin", "sr", "tau_max", "W", "periods_at_fmin"}));
  EXPECT_EQ(g["B"], 2160);
  EXPECT_EQ(g["hop"], 128);
  EXPECT_EQ(g["tau_max"], 686);
  EXPECT_EQ(g["W"], 1474);
  EXPECT_DOUBLE_EQ(g["periods_at_fmin"].get<double>(), 1474.0 * 70.0 / 48000.0);
  EXPECT_NEAR(g["periods_at_fmin"].get<double>(), 2.1496, 5e-5);
}

TEST(AnalysisBuffer, RefusesNonPositiveSize) {
  for (int size : {0, -5}) {
    try {
      AnalysisBuffer ring(size);
      FAIL() << "size " << size << " accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError");
      EXPECT_EQ(std::string(e.what()), "analysis buffer size must be positive, got " + std::to_string(size));
    }
  }
}

TEST(AnalysisBuffer, ReadyAfterOneRingOfBlocksAndWindowInOrder) {
  const std::vector<float> x = ramp(2160 + 128);
  AnalysisBuffer ring;
  int pushed = 0;
  // Sixteen whole blocks reach 2048, still 112 short of the ring.
  while (pushed + 128 <= 2048) {
    ring.push(view(x, pushed, 128));
    pushed += 128;
    EXPECT_FALSE(ring.ready()) << "after " << pushed;
  }
  ring.push(view(x, pushed, 112));  // the partial 17th block completes the ring
  pushed += 112;
  EXPECT_TRUE(ring.ready());
  EXPECT_EQ(ring.filled(), 2160);
  EXPECT_EQ(ring.pushed(), 2160);
  EXPECT_EQ(ring.hops(), 17);
  OwnedBlock w = ring.window();
  ASSERT_EQ(w.frames, 2160);
  for (int i = 0; i < 2160; ++i) ASSERT_EQ(w.samples[i], x[i]) << i;

  // One more block wraps the write position; the window stays in time order.
  ring.push(view(x, pushed, 128));
  w = ring.window();
  for (int i = 0; i < 2160; ++i) ASSERT_EQ(w.samples[i], x[i + 128]) << i;
}

TEST(AnalysisBuffer, LongPushKeepsTheNewestSamples) {
  const std::vector<float> x = ramp(5000);
  AnalysisBuffer ring;
  ring.push(view(x, 0, 37));  // an offset write position must not matter
  ring.reset();
  ring.push(view(x, 0, 37));
  ring.push(view(x, 0, 5000));
  EXPECT_EQ(ring.hops(), 2);
  // Counts the samples offered, 37 + 5000, including those that no longer fit.
  EXPECT_EQ(ring.pushed(), 5037);
  OwnedBlock w = ring.window();
  for (int i = 0; i < 2160; ++i) ASSERT_EQ(w.samples[i], x[5000 - 2160 + i]) << i;

  AnalysisBuffer fresh;
  fresh.push(view(x, 0, 5000));
  EXPECT_EQ(fresh.hops(), 1);
  EXPECT_TRUE(fresh.ready());
  EXPECT_EQ(fresh.window().samples, w.samples);
}

TEST(AnalysisBuffer, StereoBlocksFlattenFrameByFrame) {
  // Planar frames-by-2 block: left 1 2 3, right 10 20 30.
  const std::vector<float> lr{1, 2, 3, 10, 20, 30};
  AnalysisBuffer ring(8);
  ring.push(Block{lr.data(), 3, 2});
  EXPECT_EQ(ring.latest(6).samples, (std::vector<float>{1, 10, 2, 20, 3, 30}));
  // The ring's size counts single samples, not frames: 4 holds the last two stereo frames.
  AnalysisBuffer small(4);
  small.push(Block{lr.data(), 3, 2});
  EXPECT_EQ(small.window().samples, (std::vector<float>{2, 20, 3, 30}));
}

TEST(AnalysisBuffer, LatestAndItsLimits) {
  const std::vector<float> x = ramp(128, -3.5f);
  AnalysisBuffer ring;
  ring.push(view(x, 0, 128));
  EXPECT_EQ(ring.latest(128).samples, x);
  EXPECT_EQ(ring.latest(0).frames, 0);
  // The limit is the ring's size, not what was pushed: 2160 is granted after just 128 samples,
  // 2161 is refused.
  EXPECT_EQ(ring.latest(2160).frames, 2160);
  try {
    ring.latest(2161);
    FAIL() << "latest(2161) accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ValueError");
    EXPECT_EQ(std::string(e.what()), "asked for 2161 samples from a 2160-sample ring");
  }
}

TEST(AnalysisBuffer, EmptyPushAndResetLeaveNothingBehind) {
  const std::vector<float> x = ramp(300);
  AnalysisBuffer ring;
  ring.push(view(x, 0, 300));
  ring.push(view(x, 0, 0));
  EXPECT_EQ(ring.pushed(), 300);
  // The empty push is not a hop.
  EXPECT_EQ(ring.hops(), 1);
  ring.reset();
  EXPECT_EQ(ring.pushed(), 0);
  EXPECT_EQ(ring.hops(), 0);
  EXPECT_EQ(ring.filled(), 0);
  EXPECT_FALSE(ring.ready());
  // The stored samples are zeroed as well as the counters.
  for (float v : ring.window().samples) ASSERT_EQ(v, 0.0f);
}
