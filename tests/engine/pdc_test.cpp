/*
 * Tests the two halves of latency compensation: align_paths works out how much delay each path
 * needs, and DelayLine applies it. A line records its input even at zero delay, and a changed
 * delay is faded in over 128 frames, mixing the old and new read positions with sine and cosine
 * weights. Tests that want the settled output therefore first feed enough blocks after set_delay
 * to complete the fade.
 */
#include "engine/pdc.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/chain.hpp"
#include "engine_fixtures.hpp"

using namespace vk;
using namespace vk::test;

TEST(AlignPaths, WorstLatencyMinusOwn) {
  // Path 1 is the slowest at 1500 and gets no delay; path 2 waits 1500 - 0 = 1500 so that both
  // arrive together.
  EXPECT_EQ(align_paths({{1, 1500}, {2, 0}}), (std::map<int, int>{{1, 0}, {2, 1500}}));
  EXPECT_EQ(align_paths({{1, 0}, {2, 0}}), (std::map<int, int>{{1, 0}, {2, 0}}));
  EXPECT_TRUE(align_paths({}).empty());
}

TEST(DelayLine, ZeroDelayIsTheInputItselfAndStillRecords) {
  DelayLine line(100);
  OwnedBlock a(128, 1), b(128, 1), c(128, 1);
  for (int k = 0; k < 128; ++k) {
    a.samples[k] = static_cast<float>(k + 1);
    b.samples[k] = 1000.0f + k;
    c.samples[k] = 5000.0f + k;
  }
  EXPECT_TRUE(same_block(line.process(a), a));
  line.set_delay(10);
  line.process(b);  // the crossfade block
  Block out = line.process(c);
  // Ten frames before the start of c lies frame 118 of b, so the first ten outputs are b's frames
  // 118 to 127 and c itself begins at output 10.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(out.data[k], b.samples[118 + k]) << k;
  EXPECT_EQ(out.data[10], c.samples[0]);
}

TEST(DelayLine, EqualPowerCrossfadeOverOneBlock) {
  DelayLine line(100);
  OwnedBlock zeros(128, 1), ones(128, 1);
  std::fill(ones.samples.begin(), ones.samples.end(), 1.0f);
  line.process(zeros);
  line.set_delay(5);
  Block out = line.process(ones);
  // old read (delay 0) is all ones; new read (delay 5) is 5 zeros then ones.
  EXPECT_EQ(out.data[0], 1.0f);
  for (int k = 0; k < 128; ++k) {
    // At k = 64 both weights are 0.7071, so two equal signals add up to 1.414: the fade keeps
    // power constant, not amplitude. The weights are cast to float before use so that the exact
    // comparison holds.
    double p = std::min(k, 128) / 128.0;
    float wn = static_cast<float>(std::sin(M_PI / 2 * p)), wo = static_cast<float>(std::cos(M_PI / 2 * p));
    float expect = (k < 5 ? 0.0f : 1.0f) * wn + 1.0f * wo;
    ASSERT_EQ(out.data[k], expect) << k;
  }
  Block next = line.process(ones);
  for (int k = 0; k < 128; ++k) ASSERT_EQ(next.data[k], 1.0f);
}

TEST(DelayLine, Limits) {
  DelayLine line(12000);
  EXPECT_EQ(line.set_delay(12000), 12000);
  EXPECT_EQ(
      failure_of([&] { line.set_delay(12001); }),
      "ValueError: delay 12001 exceeds max_delay 12000. This line was sized for the worst-case latency of "
      "the paths it compensates; a silent truncation here would re-create the doubling it exists to remove.");
  // The refused request left the earlier delay in force.
  EXPECT_EQ(line.delay(), 12000);
  EXPECT_EQ(failure_of([&] { line.set_delay(-1); }), "ValueError: delay must be >= 0, got -1.0");
  EXPECT_EQ(failure_of([] { DelayLine bad(-3); }), "ValueError: max_delay must be >= 0, got -3");
  EXPECT_EQ(line.set_delay(2.5), 2);  // halves to the even neighbour
  EXPECT_EQ(line.set_delay(3.5), 4);
  // Milliseconds need a sample rate, and none has been passed to process yet.
  EXPECT_FALSE(line.delay_ms().has_value());
}

TEST(DelayLine, SameDelayStartsNoCrossfade) {
  DelayLine line(50);
  OwnedBlock ones(16, 1);
  std::fill(ones.samples.begin(), ones.samples.end(), 1.0f);
  line.set_delay(3);
  // 20 blocks of 16 frames make 320, well past the 128-frame fade started by the first set_delay.
  for (int i = 0; i < 20; ++i) line.process(ones, 48000.0);
  line.set_delay(3);
  Block out = line.process(ones);
  // A constant 1 would expose a fade: the two weights add up to more than 1 at every point between
  // its ends, for example 1.09 after 8 frames.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(out.data[k], 1.0f);
  // The rate given in the earlier calls is remembered, although the last call passed none: 3
  // frames at 48000 are 0.0625 ms.
  EXPECT_NEAR(*line.delay_ms(), 3000.0 / 48000.0, 1e-12);
}

TEST(DelayLine, StereoBlockRebuildsForTwoChannels) {
  DelayLine line(20);
  line.set_delay(4);
  OwnedBlock s(32, 2);
  for (int k = 0; k < 32; ++k) {
    s.samples[k] = static_cast<float>(k);
    s.samples[32 + k] = static_cast<float>(-k);
  }
  for (int i = 0; i < 5; ++i) line.process(s);  // the crossfade spans four 32-frame blocks
  Block out = line.process(s);
  EXPECT_EQ(out.channels, 2);
  // Frames 0 to 3 still come from the end of the previous block, so the shifted ramp is compared
  // from frame 4 on. The opposite signs would reveal swapped or mixed channels.
  for (int k = 4; k < 32; ++k) {
    EXPECT_EQ(out.at(k, 0), static_cast<float>(k - 4));
    EXPECT_EQ(out.at(k, 1), static_cast<float>(-(k - 4)));
  }
}
