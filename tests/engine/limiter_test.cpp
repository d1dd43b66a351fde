/*
 * Checks SafetyLimiter sample by sample against its formula: a peak raises the envelope at once,
 * the envelope then shrinks by the release coefficient per sample, and the gain is the ceiling
 * divided by the envelope, at most 1. When there is nothing to limit, process hands back the input
 * block itself, which same_block detects. The envelope carries over from one call to the next, so
 * each test starts with a fresh limiter.
 */
#include "engine/limiter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vk;

TEST(Limiter, Constants) {
  SafetyLimiter a(48000.0), b(44100.0);
  // The ceiling is 10^(-1/20), or -1 dB relative to full scale. The coefficients match exp(-1 /
  // (0.06 * rate)), a 60 ms release: at 48000 that is exp(-1/2880) = 0.99965.
  EXPECT_DOUBLE_EQ(a.ceiling(), 0.8912509381337456);
  EXPECT_DOUBLE_EQ(a.release_coeff(), 0.9996528380524371);
  EXPECT_DOUBLE_EQ(b.release_coeff(), 0.999622142456792);
}

TEST(Limiter, AtTheCeilingIsTheSameBlock) {
  SafetyLimiter lim(48000.0);
  OwnedBlock b(128, 1);
  b.samples[40] = static_cast<float>(0.8912509381337456);
  b.samples[41] = -0.5f;
  EXPECT_TRUE(same_block(lim.process(b), b));
  EXPECT_EQ(lim.gr_db(), 0.0);
  OwnedBlock empty(0, 1);
  // An empty block must not age the envelope, as no time has passed.
  double env = lim.envelope();
  EXPECT_TRUE(same_block(lim.process(empty), empty));
  EXPECT_EQ(lim.envelope(), env);
}

TEST(Limiter, FullScaleSampleAndRecovery) {
  SafetyLimiter lim(48000.0);
  OwnedBlock b(128, 1);
  b.samples[10] = 1.0f;
  for (int k = 11; k < 128; ++k) b.samples[k] = 0.5f;
  Block out = lim.process(b);
  EXPECT_FALSE(same_block(out, b));
  EXPECT_EQ(out.data[10], static_cast<float>(lim.ceiling()));
  for (int k = 11; k < 128; ++k) {
    // The envelope is 1 at sample 10 and decays from there. At k = 11 it is 0.99965, the gain
    // 0.89156 and the output about 0.4458.
    double env = std::pow(lim.release_coeff(), k - 10);
    double g = std::min(1.0, lim.ceiling() / env);
    ASSERT_EQ(out.data[k], static_cast<float>(0.5 * g)) << k;
  }
  // The meter keeps the deepest reduction of the block, here 1 dB at the full-scale sample.
  EXPECT_NEAR(lim.gr_db(), -20 * std::log10(lim.ceiling()), 1e-9);
  // The carried envelope keeps a following quiet block on the slow path.
  OwnedBlock q(128, 1);
  std::fill(q.samples.begin(), q.samples.end(), 0.1f);
  // The envelope needs about 332 samples to fall from 1 to the ceiling, but only 117 followed the
  // peak, so even this 0.1 signal is still turned down at first.
  Block o2 = lim.process(q);
  EXPECT_FALSE(same_block(o2, q));
  EXPECT_GT(lim.gr_db(), 0.0);
}

TEST(Limiter, StereoIsLinkedAndNeverAboveTheCeiling) {
  SafetyLimiter lim(48000.0);
  OwnedBlock b(256, 2);
  for (int k = 0; k < 256; ++k) {
    b.samples[k] = static_cast<float>(1.7 * std::sin(k * 0.05));
    // Channel 2 never reaches the ceiling by itself; it is reduced only because both channels
    // share one gain.
    b.samples[256 + k] = static_cast<float>(0.2 * std::sin(k * 0.05));
  }
  Block out = lim.process(b);
  for (int k = 0; k < 256; ++k) {
    ASSERT_LE(std::fabs(out.at(k, 0)), lim.ceiling() * (1 + 1e-7));
    // Skips samples such as k = 0, where the sine is zero and the gain cannot be found by
    // division.
    if (b.samples[k] != 0.0f) {
      double g0 = out.at(k, 0) / static_cast<double>(b.samples[k]);
      double g1 = out.at(k, 1) / static_cast<double>(b.samples[256 + k]);
      ASSERT_NEAR(g0, g1, 1e-6) << k;
    }
  }
}

TEST(Limiter, NonFiniteSamplesComeOutAsSilenceAndLeaveNothingBehind) {
  const float bads[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity()};
  for (int channels : {1, 2}) {
    for (float bad : bads) {
      SafetyLimiter lim(48000.0);
      OwnedBlock b(128, channels);
      for (size_t i = 0; i < b.samples.size(); ++i) b.samples[i] = 0.25f;
      b.samples[30] = bad;
      // The second bad sample is the very last one, in the last channel, so anything it did to the
      // envelope would carry straight into the next block. An infinite envelope would never decay
      // and would hold the gain at zero.
      b.samples[b.samples.size() - 1] = bad;
      Block out = lim.process(b);
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out.data[i])) << bad << " at " << i;
        ASSERT_LE(std::fabs(out.data[i]), static_cast<float>(lim.ceiling())) << bad << " at " << i;
      }
      EXPECT_EQ(out.data[30], 0.0f) << bad;
      EXPECT_EQ(out.data[31], 0.25f) << bad;  // nothing to limit around it
      EXPECT_TRUE(std::isfinite(lim.envelope())) << bad;
      // The next ordinary block passes untouched: no state was left behind.
      OwnedBlock q(128, channels);
      std::fill(q.samples.begin(), q.samples.end(), 0.5f);
      EXPECT_TRUE(same_block(lim.process(q), q)) << bad;
      EXPECT_EQ(lim.gr_db(), 0.0) << bad;
    }
  }
}

TEST(Limiter, FloatExtremesStayWithinTheCeiling) {
  SafetyLimiter lim(48000.0);
  OwnedBlock b(128, 2);
  // Sample 0 is the largest finite float, which needs a gain of about 2.6e-39, below the smallest
  // normal float. The varied signs and divisors spread other huge values over both channels.
  for (size_t i = 0; i < b.samples.size(); ++i)
    b.samples[i] = (i % 3 == 0 ? 1 : -1) * std::numeric_limits<float>::max() / static_cast<float>(1 + i % 7);
  Block out = lim.process(b);
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(std::isfinite(out.data[i])) << i;
    ASSERT_LE(std::fabs(out.data[i]), static_cast<float>(lim.ceiling())) << i;
  }
}
