/*
 * Checks the saturation stage from its static curves up to whole renders. The signal is driven,
 * shaped at the oversampler's higher rate and mixed with a dry path that is delayed by the same 15
 * samples; the tube curve also passes a DC blocker. Most tests render a sine and compare level,
 * shape or mean with values the curves predict. Filter history, dry delay and blocker state live
 * in the Saturation object, so the tests on bypass and curve changes depend on the order of their
 * calls.
 */
#include "dsp/saturation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "dsp/signal_util.hpp"

using namespace vk;
using namespace vk::testing;

namespace {

constexpr double kSr = 48000.0;

// Lifts bypass and renders in one step. The state in s stays afterwards, so a second call on the
// same object continues the stream.
std::vector<float> engaged_render(Saturation& s, const std::vector<float>& x, int bs = 128) {
  s.set_bypass(false);
  return render(s, x, bs);
}

}  // namespace

TEST(Saturation, DryOnlyIsTheInputDelayedByFifteen) {
  std::vector<float> x = to_float(sine(440, kSr, 2000, 0.8));
  for (int bs : {1, 7, 128}) {
    Saturation s(kSr, bs);
    s.set("mix", 0.0);
    // The heavy drive makes any leak of the wet path into the dry output plain to see, and mix 0
    // must hide it completely.
    s.set("drive_db", 36);
    std::vector<float> y = engaged_render(s, x, bs);
    for (int k = 0; k < 15; ++k) ASSERT_EQ(y[k], 0.0f);
    for (int k = 15; k < 2000; ++k) ASSERT_EQ(y[k], x[k - 15]) << bs << " " << k;
  }
}

TEST(Saturation, EveryCurveHasUnitSlopeAtTheOrigin) {
  std::vector<float> x = to_float(sine(200, kSr, 48000, 1e-4));  // -80 dBFS
  // 12 dB is a factor of about 3.98. The driven peak is then near 4e-4, where the curves are
  // almost straight lines, so the output should be the input times g.
  const double g = std::pow(10.0, 12.0 / 20.0);
  for (const char* curve : {"tanh", "softclip", "tube"}) {
    Saturation s;
    s.set("curve", curve);
    s.set("drive_db", 12);
    std::vector<float> y = engaged_render(s, x);
    std::vector<double> yd = to_double(y);
    EXPECT_NEAR(amplitude_at(yd, 200, kSr, 24000) / (1e-4 * g), 1.0, 2e-3) << curve;
    // The tube curve is judged by amplitude alone, because its DC blocker also shifts the phase a
    // little and a sample-by-sample match would fail.
    if (std::string(curve) != "tube") {
      for (int k = 1000; k < 48000; ++k)
        ASSERT_NEAR(y[k], x[k - 15] * g, 1e-4 * 1e-4 * g) << curve << " " << k;
    }
  }
}

TEST(Saturation, HardDriveGivesNearSquareWaves) {
  std::vector<float> x = to_float(sine(200, kSr, 9600, 0.5));
  struct Case {
    const char* curve;
    double flat;
  } cases[] = {{"tanh", 1.0}, {"softclip", 2.0 / 3.0}};
  // 36 dB is a gain of about 63, so the sine peaks near 31 and spends most of each cycle on the
  // flat part: 1 for tanh, 2/3 for softclip.
  for (const Case& c : cases) {
    Saturation s;
    s.set("curve", c.curve);
    s.set("drive_db", 36);
    std::vector<float> y = engaged_render(s, x);
    double peak = 0.0;
    int near_flat = 0;
    for (int k = 1000; k < 9600; ++k) {
      peak = std::max(peak, static_cast<double>(std::abs(y[k])));
      if (std::abs(std::abs(y[k]) - c.flat) < 0.03 * c.flat) ++near_flat;
    }
    EXPECT_GT(peak, 0.98 * c.flat) << c.curve;
    // The limit lies above the flat level because band-limiting a near-square wave makes it
    // overshoot at the edges.
    EXPECT_LT(peak, 1.2 * c.flat) << c.curve;
    EXPECT_GT(near_flat, (9600 - 1000) * 0.8) << c.curve;
  }
}

TEST(Saturation, TubeOffsetIsRemovedByTheDcBlocker) {
  std::vector<float> x = to_float(sine(100, kSr, 96000, 0.5));
  Saturation s;
  s.set("curve", "tube");
  s.set("drive_db", 12);
  std::vector<float> y = engaged_render(s, x);
  auto mean = [&](int a, int b) { return std::accumulate(y.begin() + a, y.begin() + b, 0.0) / (b - a); };
  // The shaped signal carries an offset of about 0.13 ...
  double shaped = 0.0;
  // 4.0 stands in for the 12 dB gain of 3.98. The 4800 samples are ten whole periods of 100 Hz, so
  // the sine averages out and the offset of the curve remains.
  for (int k = 0; k < 4800; ++k) shaped += Saturation::shape(Saturation::kTube, 4.0 * x[k]);
  EXPECT_GT(shaped / 4800, 0.1);
  // ... that the blocker has removed after a second; the output's mean settles at 0.
  EXPECT_LT(std::abs(mean(96000 - 9600, 96000)), 1e-3);
  EXPECT_GT(std::abs(mean(960, 1920)), 0.01);  // still settling at 20-40 ms
}

TEST(Saturation, CurveChangeRestartsTheDcBlocker) {
  std::vector<float> x = to_float(sine(100, kSr, 4800, 0.5));
  Saturation s;
  s.set("curve", "tube");
  engaged_render(s, x);
  ASSERT_NE(s.dc_blocker().y1(), 0.0);
  float none = 0.0f;
  // A block of zero frames lets run take up a pending curve change without filtering a sample, so
  // the blocker state can be read just before and just after.
  s.run(Block{&none, 0, 1});
  EXPECT_NE(s.dc_blocker().y1(), 0.0);  // no change, no restart
  // Two changes with no run between them end on the curve that ran last. The blocker must restart
  // all the same, so comparing the curve with that of the previous block would not be enough.
  s.set("curve", "tanh");
  s.set("curve", "tube");
  s.run(Block{&none, 0, 1});
  EXPECT_EQ(s.dc_blocker().y1(), 0.0);
  EXPECT_EQ(s.dc_blocker().x1(), 0.0);
  // The other curves leave the blocker still.
  s.set("curve", "softclip");
  engaged_render(s, x);
  EXPECT_EQ(s.dc_blocker().y1(), 0.0);
}

TEST(Saturation, BlockSizeDoesNotChangeTheStream) {
  std::vector<float> x = to_float(sine(1234, kSr, 6000, 0.7));
  for (const char* curve : {"tanh", "softclip", "tube"}) {
    std::vector<float> ref;
    for (int bs : {1, 7, 128, 1024}) {
      Saturation s(kSr, bs);
      s.set("curve", curve);
      s.set("mix", 0.6);
      s.set("output_db", -3.0);
      std::vector<float> y = engaged_render(s, x, bs);
      // The single-sample run comes first and serves as reference for the longer blocks.
      if (ref.empty()) ref = y;
      EXPECT_LT(max_abs_diff(y, ref), 1e-6) << curve << " " << bs;
    }
  }
}

TEST(Saturation, LatencyAndBypass) {
  Saturation s;
  EXPECT_TRUE(s.bypass());
  EXPECT_EQ(s.latency_samples(), 0);
  std::vector<float> x = to_float(sine(300, kSr, 256, 0.5));
  Block in{x.data(), 128, 1};
  EXPECT_TRUE(same_block(s.run(in), in));
  s.set_bypass(false);
  // The delay is reported only while the stage is on: in bypass the block goes straight through
  // and the latency is 0.
  EXPECT_EQ(s.latency_samples(), 15);
  s.set("mix", 0.0);
  s.run(in);
  s.set_bypass(true);
  Block later{x.data() + 128, 128, 1};
  EXPECT_TRUE(same_block(s.run(later), later));
  // Back on: the first 15 dry samples come from before the bypass.
  s.set_bypass(false);
  Block out = s.run(later);
  // Output 0 is x[113], the 15th sample from the end of the block run before the bypass. The block
  // that passed during bypass was not recorded, so the stream goes on as if it had not been there.
  for (int k = 0; k < 15; ++k) ASSERT_EQ(out.data[k], x[128 - 15 + k]);
  for (int k = 15; k < 128; ++k) ASSERT_EQ(out.data[k], x[128 + k - 15]);
}

TEST(Saturation, CurvesAreBoundedAndMonotonic) {
  // Starts below any value the curves can give, so the first step passes. The check allows equal
  // neighbours, as the curves go flat far from the origin.
  double prev[3] = {-1e9, -1e9, -1e9};
  for (double u = -50.0; u <= 50.0; u += 0.01) {
    for (int c = 0; c < 3; ++c) {
      double v = Saturation::shape(static_cast<Saturation::Curve>(c), u);
      ASSERT_GE(v, prev[c]);
      prev[c] = v;
    }
    ASSERT_LE(std::abs(Saturation::shape(Saturation::kTanh, u)), 1.0);
    ASSERT_LE(std::abs(Saturation::shape(Saturation::kSoftclip, u)), 2.0 / 3.0 + 1e-15);
    double t = Saturation::shape(Saturation::kTube, u);
    // The limits are uneven, -0.8 against 1.2. That asymmetry is what gives a symmetric input a
    // mean above zero.
    ASSERT_GE(t, -0.8);
    ASSERT_LE(t, 1.2);
  }
}
