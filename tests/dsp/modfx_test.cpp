/*
 * Checks the chorus and flanger against results that can be worked out by hand: a still delay, a
 * ramp, an impulse and a per-sample recursion. Most tests switch bypass off, set parameters by
 * name and push a signal through in blocks. An effect object keeps its delay lines and LFO phase
 * from one block to the next, so the order of set and render calls inside a test is part of what
 * is tested. Whole-sample delays allow exact or near-exact comparison, while moving delays get a
 * small tolerance.
 */
#include "dsp/modfx.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/error.hpp"
#include "fx_test_util.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// Every channel carries the same line, so a delayed reading gives its own delay: value / slope is
// the index the sample was taken from.
Signal ramp(int frames, int channels = 1, double slope = 1e-4) {
  Signal s(frames, channels);
  for (int c = 0; c < channels; ++c)
    for (int i = 0; i < frames; ++i) s.at(i, c) = static_cast<float>(i * slope);
  return s;
}

template <typename Fx>
Fx engaged(double sr = 48000.0, int bs = 128) {
  Fx fx(sr, bs);
  fx.set_bypass(false);
  return fx;
}

}  // namespace

TEST(Chorus, OffByDefaultAndLineSize) {
  Chorus c;
  EXPECT_TRUE(c.bypass());
  // Room for the longest delay plus one block and six spare samples: floor(0.06 * 48000) + 128 + 4
  // + 2 = 3014.
  EXPECT_EQ(c.line_length(), 3014);
  Signal x = noise(128);
  Block in{x.data.data(), 128, 1};
  EXPECT_TRUE(same_block(c.run(in), in));
  EXPECT_EQ(c.latency_samples(), 0);
}

TEST(Chorus, MixZeroIsBitExactWhileTheLinesFill) {
  Chorus c(48000.0, 128);
  c.set_bypass(false);
  c.set("mix", 0.0);
  Signal x = noise(4800);
  Signal y = render(c, x, 128);
  // Exact equality on purpose: at mix 0 the dry signal must not pick up even a rounding error from
  // the wet path.
  EXPECT_EQ(y.data, x.data);
  // The line kept filling: one voice at depth 0 now plays it back 864 samples late.
  c.set("mix", 1.0);
  c.set("voices", 1);
  c.set("depth_ms", 0.0);
  // Silence goes in, so what comes out was stored during the mix 0 render. Output 0 is x[3936],
  // since 4800 - 864 = 3936.
  Signal z = render(c, Signal(128, 1), 128);
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(z.at(i), x.at(4800 - 864 + i), 1e-12) << i;
}

TEST(Chorus, OneStillVoiceIsAPureDelay) {
  Chorus c(48000.0, 128);
  c.set_bypass(false);
  c.set("voices", 1);
  c.set("depth_ms", 0.0);
  c.set("mix", 1.0);
  Signal x = noise(4000);
  Signal y = render(c, x, 128);
  // The untouched base delay is 18 ms, 18 * 48 = 864 samples. Until then the voice reads the empty
  // line and gives zeros.
  for (int i = 0; i < 4000; ++i) ASSERT_NEAR(y.at(i), i < 864 ? 0.0f : x.at(i - 864), 1e-12) << i;
}

TEST(Chorus, StereoSpreadMovesTheChannelsInAntiphase) {
  // A ramp through a one-voice chorus at mix 1 comes out as (i - delay) * slope,
  // so the delay can be read back per sample.
  const double slope = 1e-4;
  Chorus c(48000.0, 128);
  c.set_bypass(false);
  c.set("voices", 1);
  c.set("mix", 1.0);
  c.set("stereo_spread", 1.0);
  c.set("rate_hz", 8.0);  // 1.3 cycles over the measured stretch
  Signal y = render(c, ramp(9600, 2, slope), 128);
  // Left swings as base + depth * (1 + s) / 2 and right as base + depth * (1 - s) / 2, so s
  // cancels in the sum: 2 * 864 + 192 = 1920 samples at any moment.
  const double base = 18 * 0.001 * 48000, depth = 4 * 0.001 * 48000;
  double lo = 1e9, hi = -1e9;
  // The longest delay is 864 + 192 = 1056 samples. Starting at 2000 keeps clear of the stretch
  // where the voice still reads zeros from before the ramp and the delay can't be recovered.
  for (int i = 2000; i < 9600; ++i) {
    const double dl = i - y.at(i, 0) / slope, dr = i - y.at(i, 1) / slope;
    ASSERT_NEAR(dl + dr, 2 * base + depth, 0.05) << i;
    lo = std::min(lo, dl);
    hi = std::max(hi, dl);
  }
  // The sum alone would also hold for two delays that stand still. The extremes prove that the
  // left one really sweeps the whole range from 864 to 1056.
  EXPECT_NEAR(lo, base, 0.5);
  EXPECT_NEAR(hi, base + depth, 0.5);
}

// With one channel there is no partner to move against, so full spread must leave the output bit
// for bit as it is with the setting untouched.
TEST(Chorus, SpreadDoesNothingOnMono) {
  Signal x = noise(4800);
  Chorus a, b;
  a.set_bypass(false);
  b.set_bypass(false);
  b.set("stereo_spread", 1.0);
  EXPECT_EQ(render(a, x, 128).data, render(b, x, 128).data);
}

TEST(Chorus, BlockSizeIndependent) {
  Signal x = noise(9600, 2);
  Signal ref;
  // Size 1 comes first and becomes the reference, and the other sizes are held against it. Sizes 1
  // and 7 put block edges at many points of the LFO cycle and of the delay line.
  for (int bs : {1, 7, 128, 1024}) {
    Chorus c(48000.0, bs);
    c.set_bypass(false);
    c.set("voices", 4);
    c.set("rate_hz", 8.0);
    Signal y = render(c, x, bs);
    if (bs == 1) ref = y;
    EXPECT_LT(max_abs_diff(y, ref), 1e-6) << bs;
  }
}

TEST(Chorus, RefusesValuesOutsideTheTable) {
  Chorus c;
  EXPECT_THROW(c.set("voices", 2.5), ValueError);
  EXPECT_THROW(c.set("voices", 5), ValueError);
  EXPECT_THROW(c.set("voices", 0), ValueError);
  EXPECT_THROW(c.set("rate_hz", 0.04), ValueError);
  EXPECT_THROW(c.set("base_delay_ms", 40.1), ValueError);
  // Three refused calls have left the old value in place. An accepted set hands back the stored
  // value, here 4.
  EXPECT_EQ(c.get("voices"), 2);
  EXPECT_EQ(c.set("voices", 4.0), 4);
}

TEST(Chorus, EveryLegalRate) {
  Chorus c;
  c.set_bypass(false);
  // Depth 20 ms and base 40 ms add up to the 60 ms that the line length below is computed from, so
  // the reads reach as far back as these settings allow.
  c.set("depth_ms", 20.0);
  c.set("base_delay_ms", 40.0);
  for (double sr : {44100.0, 48000.0, 88200.0, 96000.0}) {
    c.set_rate(sr, 256);
    EXPECT_EQ(c.line_length(), static_cast<int>(std::floor(0.06 * sr)) + 256 + 4 + 2);
    // From the second pass on, the previous render has already run the LFO, so this shows that
    // set_rate puts the phase back to zero.
    EXPECT_EQ(c.lfo_phase(), 0.0);
    EXPECT_TRUE(all_finite(render(c, noise(sr / 4, 2), 256))) << sr;
  }
}

TEST(Flanger, StillDelayIsExactlyTheBaseDelay) {
  Flanger f;
  f.set_bypass(false);
  EXPECT_EQ(f.line_length(), 1094);
  f.set("feedback", 0.0);
  f.set("depth_ms", 0.0);
  f.set("mix", 1.0);
  Signal x = noise(2000);
  Signal y = render(f, x, 128);
  // The base delay is 48 samples, 1 ms at 48 kHz. Being a whole number it needs no blend of two
  // neighbours, which is why the match can be exact.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(y.at(i), i < 48 ? 0.0f : x.at(i - 48)) << i;
}

TEST(Flanger, FeedbackRepeatsEveryBaseDelay) {
  for (double fb : {0.5, -0.5}) {
    Flanger f;
    f.set_bypass(false);
    f.set("feedback", fb);
    f.set("depth_ms", 0.0);
    f.set("mix", 1.0);
    Signal y = render(f, impulse(600), 128);
    for (int i = 0; i < 600; ++i) {
      const bool echo = i > 0 && i % 48 == 0;
      // The first echo at 48 is the impulse itself, fb^0 = 1, and each further trip multiplies by
      // fb. With fb = -0.5 the echoes at 48, 96 and 144 are 1, -0.5 and 0.25.
      const double want = echo ? std::pow(fb, i / 48 - 1) : 0.0;
      ASSERT_NEAR(y.at(i), want, 1e-7) << "fb " << fb << " i " << i;
    }
  }
}

TEST(Flanger, BlockSizeIndependent) {
  Signal x = noise(9600, 1);
  for (double fb : {0.0, 0.9, -0.95}) {
    Flanger a(48000.0, 32), b(48000.0, 1024);
    for (Flanger* f : {&a, &b}) {
      f->set_bypass(false);
      f->set("feedback", fb);
      // 0.5 ms is 24 samples, shorter than both block sizes. Output then feeds back into the same
      // block it came from, so the flanger can't treat a whole block as depending on the past
      // alone.
      f->set("base_delay_ms", 0.5);
      f->set("rate_hz", 8.0);
    }
    EXPECT_LT(max_abs_diff(render(a, x, 32), render(b, x, 1024)), 1e-6) << fb;
  }
}

TEST(Flanger, MixZeroAndStereoChannelsApart) {
  Flanger f;
  f.set_bypass(false);
  f.set("mix", 0.0);
  Signal x = noise(1280);
  EXPECT_EQ(render(f, x, 128).data, x.data);

  Flanger g;
  g.set_bypass(false);
  Signal s(4800, 2);
  s.at(0, 0) = 1.0f;
  Signal y = render(g, s, 128);
  ASSERT_EQ(y.channels, 2);
  // The impulse is on the left only. An exact zero on the right shows that neither the delay line
  // nor the feedback is shared between channels.
  for (int i = 0; i < 4800; ++i) ASSERT_EQ(y.at(i, 1), 0.0f) << i;
}

TEST(Flanger, MatchesThePerSampleRecursionAcrossFeedbackChanges) {
  // Reference: y[k] = v interpolated at k - d[k], v[k] = x[k] + fb * y[k],
  // one sample at a time. Feedback goes 0 -> 0.8 -> 0 -> -0.6 mid-stream, so
  // both block paths must store the same signal.
  const double sr = 48000.0, base = 0.7 * 0.001 * sr, depth = 2.0 * 0.001 * sr, rate = 3.0;
  const int blocks = 64, n = 128;
  const double fbs[4] = {0.0, 0.8, 0.0, -0.6};
  Signal x = noise(blocks * n);
  std::vector<double> v(x.frames, 0.0), want(x.frames, 0.0);
  for (int k = 0; k < x.frames; ++k) {
    // 64 blocks in four groups of 16 give each feedback value 2048 samples: k = 2048 gives 2048 /
    // 128 / 16 = 1, so 0.8. The loop over f below switches at the same blocks.
    const double fb = fbs[k / n / 16];
    const double d = base + depth * 0.5 * (1.0 + std::sin(2.0 * M_PI * k * rate / sr));
    // The delay is at least 33.6 samples, so j + 1 is at most k - 33 and v[j + 1] has been written
    // before it is read. Positions before the stream count as zero, and j = -1 blends zero with
    // v[0].
    const double p = k - d;
    const int j = static_cast<int>(std::floor(p));
    const double a = j >= 0 ? v[j] : 0.0, b = j + 1 >= 0 ? v[j + 1] : 0.0;
    want[k] = a + (p - j) * (b - a);
    v[k] = x.at(k) + fb * want[k];
  }
  Flanger f(sr, n);
  f.set_bypass(false);
  f.set("base_delay_ms", 0.7);
  f.set("depth_ms", 2.0);
  f.set("rate_hz", rate);
  f.set("mix", 1.0);
  for (int b = 0; b < blocks; ++b) {
    // Feedback is set before the block it applies to. One block later, the first 128 samples of
    // each group would differ from the reference.
    f.set("feedback", fbs[b / 16]);
    Block y = f.run(Block{x.data.data() + b * n, n, 1});
    for (int i = 0; i < n; ++i) ASSERT_NEAR(y.data[i], want[b * n + i], 1e-6) << b * n + i;
  }
}

TEST(Flanger, EveryLegalRate) {
  Flanger f;
  f.set_bypass(false);
  // -0.95 is still accepted while -0.951 is refused below, so this runs the loop at the edge of
  // its range, where a growing recursion would show up as a non-finite sample.
  f.set("feedback", -0.95);
  for (double sr : {44100.0, 48000.0, 88200.0, 96000.0}) {
    f.set_rate(sr, 64);
    EXPECT_TRUE(all_finite(render(f, noise(sr / 4, 1), 64))) << sr;
  }
  EXPECT_THROW(f.set("feedback", 0.951), ValueError);
  EXPECT_THROW(f.set("feedback", -0.951), ValueError);
}
