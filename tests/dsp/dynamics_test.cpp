/*
 * Checks the compressor's gain path in stages: the static gain curve, the detector that turns
 * samples into dB levels, the combined gain computation, and whole rendered signals. Expected
 * values come from closed formulas or from a reference chain rebuilt here out of the envelope
 * follower and the curve. A compressor keeps its settings and envelope between renders, so tests
 * that reuse one depend on the order of their calls. Exact comparison is used where the gain must
 * be bit-identical, and a tolerance where an envelope has to settle.
 */
#include "dsp/dynamics.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "dsp/levels.hpp"
#include "dsp/signal_util.hpp"

using namespace vk;
using namespace vk::testing;

TEST(GainReduction, KneeAndHardCurve) {
  // Inside the knee the reduction is (1 - 1/ratio) * (level - thr + knee/2)^2 / (2 * knee): at the
  // threshold with ratio 3 and knee 6 that is 2/3 * 9 / 12 = 0.5. Above the knee the curve is
  // straight, so -6 against -18 gives 2/3 * 12 = 8. With knee 0 there is no quadratic part, and 6
  // dB over at ratio 20 gives 0.95 * 6 = 5.7.
  struct Case {
    double level, thr, ratio, knee, want;
  } cases[] = {
      {-21, -18, 3, 6, 0.0},    {-18, -18, 3, 6, 0.5},  {-15, -18, 3, 6, 2.0}, {-6, -18, 3, 6, 8.0},
      {-30, -30, 4, 6, 0.5625}, {-33, -30, 4, 6, 0.0},  {-40, -30, 4, 6, 0.0}, {-10, -18, 4, 0, 6.0},
      {-18, -18, 4, 0, 0.0},    {-30, -18, 4, 0, 0.0},  {0, -60, 1.0, 6, 0.0}, {0, -60, 1.0, 0, 0.0},
      {-240, -18, 20, 24, 0.0}, {-12, -18, 20, 0, 5.7},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(gain_reduction_db(c.level, c.thr, c.ratio, c.knee), c.want, 1e-12)
        << c.level << " " << c.thr << " " << c.ratio << " " << c.knee;
  // Continuous in value at both knee edges.
  EXPECT_NEAR(gain_reduction_db(-15 + 1e-9, -18, 3, 6), 2.0, 1e-8);
  EXPECT_NEAR(gain_reduction_db(-21 + 1e-9, -18, 3, 6), 0.0, 1e-8);
  double lv[3] = {-21, -18, -6}, gr[3];
  gain_reduction_db(lv, gr, 3, -18, 3, 6);
  EXPECT_DOUBLE_EQ(gr[1], 0.5);
  EXPECT_DOUBLE_EQ(gr[2], 8.0);
}

// Two inputs 12 dB apart must leave 12 / ratio dB apart, for instance 3 dB at ratio 4. The knee is
// set to 0 so that both levels sit on the straight part of the curve.
TEST(Compressor, MeasuredRatioEqualsSetRatio) {
  const double sr = 48000.0;
  for (double ratio : {2.0, 4.0, 8.0}) {
    Compressor lo, hi;
    for (Compressor* c : {&lo, &hi}) {
      c->set("knee_db", 0);
      c->set("ratio", ratio);
    }
    // Detector stays above -18 dBFS at every sample for both levels.
    std::vector<float> a = to_float(sine(1000, sr, 24000, 0.5));
    std::vector<float> b = to_float(sine(1000, sr, 24000, 0.5 * db_to_lin(12.0)));
    std::vector<float> ya = render(lo, a, 128), yb = render(hi, b, 128);
    double worst = 0.0;
    // The first 250 ms are left out so that the 10 ms attack has settled.
    for (int k = 12000; k < 24000; ++k) {
      // Near a zero crossing the quotient of two tiny samples would be mostly rounding error, or
      // even 0 / 0.
      if (std::abs(ya[k]) < 1e-2) continue;
      worst = std::max(worst, std::abs(db(yb[k] / ya[k]) - 12.0 / ratio));
    }
    EXPECT_LT(worst, 1e-4) << "ratio " << ratio;
  }
}

TEST(Compressor, BelowThresholdIsExactAndMakeupScales) {
  std::vector<float> x = to_float(sine(440, 48000, 4096, 0.01));  // -40 dBFS
  Compressor c;
  std::vector<float> y = render(c, x, 128);
  for (int k = 0; k < 4096; ++k) ASSERT_EQ(y[k], x[k]) << k;
  c.set("makeup_db", 6);
  y = render(c, x, 128);
  const double g = std::pow(10.0, 6.0 / 20.0);
  // The product is formed in double and rounded to float once; the expected value has to do the
  // same to match exactly.
  for (int k = 0; k < 4096; ++k) ASSERT_EQ(y[k], static_cast<float>(x[k] * g)) << k;
}

// At ratio 1 the slope 1 - 1/ratio is 0, so even a full-scale sine far over a -60 dB threshold
// must pass bit for bit.
TEST(Compressor, RatioOneNeverReduces) {
  std::vector<float> x = to_float(sine(440, 48000, 4096, 1.0));
  Compressor c;
  c.set("ratio", 1);
  c.set("threshold_db", -60);
  std::vector<float> y = render(c, x, 128);
  for (int k = 0; k < 4096; ++k) ASSERT_EQ(y[k], x[k]) << k;
}

TEST(Compressor, MeterBacksOutMakeupAndReadsTheResetGainWhenIdle) {
  Compressor c;
  EXPECT_EQ(c.last_gain_reduction_db(), 0.0);  // before the first block
  EXPECT_EQ(c.last_min_gain(), 1.0);           // the reset gain, a number to read
  c.set("makeup_db", 4);
  // Steady level of -6 dB: 8 dB of reduction with the default curve.
  std::vector<float> x(96000, static_cast<float>(db_to_lin(-6.0)));
  render(c, x, 128);
  // The applied gain is only -4 dB, but the meter takes the 4 dB of makeup back out and shows the
  // 8 dB the curve asked for.
  EXPECT_NEAR(c.last_gain_reduction_db(), 8.0, 1e-3);
  EXPECT_NEAR(20.0 * std::log10(c.last_min_gain()), 4.0 - 8.0, 1e-3);
  EXPECT_EQ(c.gain_frames(), 128);
  c.set_bypass(true);
  EXPECT_EQ(c.last_gain_reduction_db(), 0.0);
  c.set_bypass(false);
  c.reset();
  // A gain of 1.0 after reset: the reading is the makeup alone.
  EXPECT_EQ(c.last_min_gain(), 1.0);
  // No block has run since the reset, so the reading is 4 - 20 * log10(1.0) = 4.
  EXPECT_DOUBLE_EQ(c.last_gain_reduction_db(), 4.0);
  EXPECT_EQ(c.gain_frames(), 1);
  EXPECT_EQ(c.gain()[0], 1.0);
}

TEST(Compressor, SidechainIsUsedOnceAndOnlyWhenEnabled) {
  std::vector<float> quiet = to_float(sine(440, 48000, 128, 0.01));
  std::vector<float> loud(128, 0.9f);
  Block q{quiet.data(), 128, 1};
  // The quiet sine lies below the threshold and would pass unchanged on its own, so a differing
  // sample shows that the loud sidechain drove the detector.
  auto reduced = [&](Block out) {
    for (int k = 0; k < 128; ++k)
      if (out.data[k] != quiet[k]) return true;
    return false;
  };
  Compressor c;
  c.set_sidechain(Block{loud.data(), 128, 1});
  // A run drops the pending sidechain even when it does not use it; otherwise the next call, with
  // the external input enabled, would pick it up.
  EXPECT_FALSE(reduced(c.run(q)));  // external off: ignored and discarded
  c.set("sidechain_external", true);
  EXPECT_FALSE(reduced(c.run(q)));  // the stale sidechain is gone
  c.set_sidechain(Block{loud.data(), 64, 1});
  EXPECT_FALSE(reduced(c.run(q)));  // wrong length: ignored
  c.set_sidechain(Block{loud.data(), 128, 1});
  EXPECT_TRUE(reduced(c.run(q)));
}

TEST(Compressor, EmptyBlockHandedBack) {
  Compressor c;
  float v = 0.0f;
  Block e{&v, 0, 1};
  EXPECT_TRUE(same_block(c.run(e), e));
}

TEST(Compressor, MatchesTheTextbookChainBitForBit) {
  std::vector<float> x = swell(48000);
  struct Case {
    double thr, ratio, knee, makeup;
  } cases[] = {
      {-18, 3.0, 6, 0.0}, {-40, 20.0, 0, 6.0}, {-30, 1.0, 12, -3.0}, {-10, 8.0, 24, 0.0}, {-60, 2.0, 0, 0.0}};
  for (const Case& c : cases) {
    Compressor comp;
    comp.set("threshold_db", c.thr);
    comp.set("ratio", c.ratio);
    comp.set("knee_db", c.knee);
    comp.set("makeup_db", c.makeup);
    std::vector<float> y = render(comp, x, 128);
    AREnvelope env;
    env.set_times(0.010, 0.120, 48000.0);
    // The reference follower gets the same 128-sample blocks as the compressor, because its result
    // can depend on where blocks begin. 48000 samples are exactly 375 blocks, so there is no short
    // tail.
    for (int b = 0; b < 48000; b += 128) {
      double u[128], e[128];
      for (int k = 0; k < 128; ++k) u[k] = std::abs(static_cast<double>(x[b + k]));
      env.process(u, e, 128);
      for (int k = 0; k < 128; ++k) {
        double gr = gain_reduction_db(lin_to_db(e[k]), c.thr, c.ratio, c.knee);
        // Makeup and reduction are combined in dB and converted once; converting them separately
        // could change the last bit.
        float want = static_cast<float>(x[b + k] * db_to_lin(c.makeup - gr));
        ASSERT_EQ(y[b + k], want) << c.thr << " " << c.ratio << " at " << b + k;
      }
    }
  }
}

TEST(Compressor, DetectorReadsTheLinearEnvelopeInDb) {
  Compressor c;
  std::vector<double> dc(48000, -0.5), lv(48000);  // |x| is what is followed
  c.detector_db(dc.data(), lv.data(), 48000);
  EXPECT_NEAR(lv.back(), 20.0 * std::log10(0.5), 1e-9);
  // The attack spans 480 samples, so the first output is about 0.5 * (1 - exp(-1/480)) = 0.00104,
  // near -60 dB.
  EXPECT_LT(lv[0], -30.0);  // 10 ms attack: the first sample is far below
  std::vector<double> zeros(128, 0.0), silent(128);
  Compressor fresh;
  fresh.detector_db(zeros.data(), silent.data(), 128);
  // Silence reads as a finite floor, not as minus infinity.
  for (double v : silent) ASSERT_EQ(v, -240.0);
}

TEST(GainComputer, NaNLevelsAreTheirOwnGainsAndLeaveTheirNeighboursAlone) {
  // The gain computer works through chunks of 32 levels; chunks that hold
  // nothing but NaN skip ln and e^x. Whatever the chunk's shape, a NaN level
  // comes out as that very NaN (sign and payload) and every other level gets
  // the gain it gets without a NaN anywhere near it.
  const double nan_a = std::bit_cast<double>(0x7FF8000000000123ULL);
  // Sign and payload both differ from nan_a, so a NaN copied from a neighbouring level is noticed.
  const double nan_b = std::bit_cast<double>(0xFFF80000000ABCDEULL);
  struct Case {
    const char* what;
    int n, nan_from, nan_to;  // levels [nan_from, nan_to) are NaN
  } cases[] = {
      {"a whole block", 128, 0, 128},
      {"a block of 37", 37, 0, 37},
      {"one level", 1, 0, 1},
      {"one chunk among loud ones", 128, 32, 64},
      {"a chunk but its last level", 128, 64, 95},
      {"a chunk but its first level", 128, 65, 96},
      {"a part chunk after a whole one", 37, 32, 37},
      {"straddling two chunks", 128, 20, 50},
  };
  const double thr = -24, ratio = 4, knee = 6, makeup = 3;
  for (const Case& c : cases) {
    std::vector<double> clean(c.n), e(c.n);
    // The lowest level, 0.05 or about -26 dB, is already past the knee's lower edge at -27 dB, so
    // each clean level gets a real reduction.
    for (int k = 0; k < c.n; ++k) clean[k] = 0.05 + 0.9 * (k % 7) / 7.0;  // above the knee
    for (int k = 0; k < c.n; ++k) e[k] = k >= c.nan_from && k < c.nan_to ? (k % 2 ? nan_a : nan_b) : clean[k];
    // The gains overwrite the levels in place, so a copy is kept to tell which entries were NaN.
    const std::vector<double> levels = e;
    gains_for_envelope(clean.data(), c.n, thr, ratio, knee, makeup);
    gains_for_envelope(e.data(), c.n, thr, ratio, knee, makeup);
    for (int k = 0; k < c.n; ++k) {
      const double want = std::isnan(levels[k]) ? levels[k] : clean[k];
      // Bits are compared because a NaN is not equal to itself.
      EXPECT_EQ(std::bit_cast<uint64_t>(e[k]), std::bit_cast<uint64_t>(want)) << c.what << ", level " << k;
    }
  }
}
