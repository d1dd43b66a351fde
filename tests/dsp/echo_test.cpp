/*
 * Feeds impulses and noise through the echo unit and checks where the repeats land and how strong
 * they are. The dry signal passes at unity, the first repeat is scaled by the mix alone, and each
 * later one is also scaled by the feedback and filtered by a one-pole low-pass. With the damping
 * at 20000 Hz that filter drops out, which lets a test look for single non-zero samples. Delay
 * lines persist between renders, so several tests write an impulse in one call and look for its
 * echo in a later one.
 */
#include "dsp/echo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/error.hpp"
#include "fx_test_util.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// Indices of the non-zero samples of channel c.
std::vector<int> nonzero(const Signal& s, int c = 0) {
  std::vector<int> out;
  for (int i = 0; i < s.frames; ++i)
    if (s.at(i, c) != 0.0f) out.push_back(i);
  return out;
}

// Pole of y = (1 - a) * x + a * y1, which has unity gain at DC. For 8000 Hz at 48 kHz it is
// exp(-1.0472) = 0.35092.
double damping_pole(double fc, double sr) { return std::exp(-2.0 * std::numbers::pi * fc / sr); }

}  // namespace

TEST(Echo, DefaultImpulse) {
  Echo2 e;
  EXPECT_EQ(e.delay_ms(), 240.0);
  Signal y = render(e, impulse(30000), 128);
  ASSERT_EQ(y.channels, 1);
  const double a = damping_pole(8000, 48000);
  EXPECT_NEAR(a, 0.35092, 1e-5);
  EXPECT_EQ(y.at(0), 1.0f);
  // 240 ms at 48 kHz are 11520 samples. The first repeat has not been through the feedback path,
  // so it is the exact mix value with no smear.
  EXPECT_EQ(y.at(11520), 0.4f);
  for (int i = 1; i < 23040; ++i) {
    if (i == 11520) continue;
    ASSERT_EQ(y.at(i), 0.0f) << i;
  }
  // Second repeat: 0.4 * 0.32 times the one-pole's impulse response.
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(y.at(23040 + k), 0.4 * 0.32 * (1 - a) * std::pow(a, k), 1e-7) << k;
  EXPECT_EQ(e.latency_samples(), 0);
}

TEST(Echo, OpenDampingGivesExactScaledCopies) {
  Echo2 e;
  e.set("damping_hz", 20000);
  Signal y = render(e, impulse(11520 * 4 + 10), 128);
  EXPECT_EQ(nonzero(y), (std::vector<int>{0, 11520, 23040, 34560, 46080}));
  EXPECT_EQ(y.at(23040), 0.4f * 0.32f);
  // The grouping matters in float arithmetic: the feedback factors are multiplied together first
  // and the mix is applied last.
  EXPECT_EQ(y.at(34560), 0.4f * (0.32f * 0.32f));

  Echo2 f;
  f.set("damping_hz", 19999);
  Signal z = render(f, impulse(23100), 128);
  // Just below the open setting the filter is active again: its pole is about 0.073, so the peak
  // drops from 0.128 to about 0.119.
  EXPECT_LT(z.at(23040), 0.4f * 0.32f);
  EXPECT_GT(z.at(23041), 0.0f);  // smeared by the low-pass
  EXPECT_NEAR(z.at(23040), 0.4f * 0.32f, 0.01);
}

TEST(Echo, SyncedTimes) {
  struct Case {
    double bpm;
    std::string division;
    int samples;
  };
  // A quarter note lasts 60 / bpm seconds, a dot multiplies by 1.5 and a triplet by 2/3. At 120
  // bpm, 1/8D is 0.25 * 1.5 = 0.375 s, or 18000 samples. A whole note at 40 bpm takes 6 s, or
  // 288000 samples, which the delay line must be able to hold.
  const Case cases[] = {{120, "1/8D", 18000}, {120, "1/4", 24000}, {120, "1/8T", 8000},
                        {120, "1/1", 96000},  {240, "1/16", 3000}, {40, "1/1", 288000}};
  for (const Case& c : cases) {
    Echo2 e;
    e.set("mode", "sync");
    e.set("bpm", c.bpm);
    e.set("division", c.division);
    e.set("damping_hz", 20000);
    EXPECT_EQ(e.delay_samples(128), c.samples) << c.bpm << " " << c.division;
    // The 200 extra samples are fewer than the shortest delay, so the second repeat stays outside
    // the render.
    Signal y = render(e, impulse(c.samples + 200), 128);
    EXPECT_EQ(nonzero(y), (std::vector<int>{0, c.samples})) << c.bpm << " " << c.division;
  }
}

TEST(Echo, FeedbackBoundIsRefusedNotClamped) {
  Echo2 e;
  e.set("feedback", 0.95);
  e.set("damping_hz", 20000);
  e.set("time_ms", 20);  // 960 samples
  Signal y = render(e, impulse(960 * 30 + 1), 128);
  for (int k = 1; k <= 30; ++k) EXPECT_NEAR(y.at(960 * k), 0.4 * std::pow(0.95, k - 1), 1e-5) << k;
  EXPECT_THROW(e.set("feedback", 0.96), ValueError);
  // A refused value must leave the earlier setting in place.
  EXPECT_EQ(e.get("feedback"), 0.95);
  EXPECT_THROW(e.set("time_ms", 19.99), ValueError);
  EXPECT_THROW(e.set("division", "1/32"), ValueError);
  // The switch takes a bool; an integer 1 is refused, not converted.
  EXPECT_THROW(e.set("ping_pong", 1), ValueError);
}

TEST(Echo, PingPongAlternatesSides) {
  Echo2 e;
  e.set("ping_pong", true);
  Signal y = render(e, impulse(11520 * 3 + 10), 128);
  // A mono input becomes stereo in this mode, with the dry signal on both sides.
  ASSERT_EQ(y.channels, 2);
  const double a = damping_pole(8000, 48000);
  EXPECT_EQ(y.at(0, 0), 1.0f);
  EXPECT_EQ(y.at(0, 1), 1.0f);
  // First repeat left only, second right only (passed once through the
  // damping), third left again (twice through it).
  EXPECT_EQ(y.at(11520, 0), 0.4f);
  EXPECT_EQ(y.at(11520, 1), 0.0f);
  EXPECT_EQ(y.at(23040, 0), 0.0f);
  EXPECT_NEAR(y.at(23040, 1), 0.4 * 0.32 * (1 - a), 1e-7);
  EXPECT_EQ(y.at(34560, 1), 0.0f);
  // Two passes through the low-pass leave (1 - a)^2 in the first sample of the third repeat.
  EXPECT_NEAR(y.at(34560, 0), 0.4 * 0.32 * 0.32 * (1 - a) * (1 - a), 1e-7);
  for (int i = 1; i < 23040; ++i) {
    if (i == 11520) continue;
    ASSERT_EQ(y.at(i, 0), 0.0f) << i;
  }
  for (int i = 1; i < 23040; ++i) ASSERT_EQ(y.at(i, 1), 0.0f) << i;
}

TEST(Echo, SwitchingPingPongKeepsEchoesInFlight) {
  Echo2 e;
  render(e, impulse(128), 128);  // written into line 0 in normal mode
  e.set("ping_pong", true);
  Signal y = render(e, Signal(11520, 1), 128);
  ASSERT_EQ(y.channels, 2);
  // 128 samples of the delay have already passed in the first render, so the echo appears at 11520
  // - 128 = 11392.
  EXPECT_EQ(y.at(11520 - 128, 0), 0.4f);
  EXPECT_EQ(y.at(11520 - 128, 1), 0.0f);
}

TEST(Echo, StereoChannelsEchoIndependently) {
  Echo2 e;
  Signal x(24000, 2);
  x.at(0, 0) = 1.0f;
  Signal y = render(e, x, 128);
  ASSERT_EQ(y.channels, 2);
  EXPECT_EQ(y.at(11520, 0), 0.4f);
  EXPECT_TRUE(nonzero(y, 1).empty());
}

// A mix of 0 silences the repeats in the output, but the input must still be recorded. Otherwise
// turning the mix up would reveal no echo of what was played before.
TEST(Echo, MixZeroStillFillsTheLines) {
  Echo2 e;
  e.set("mix", 0.0);
  Signal x = impulse(11520);
  Signal y = render(e, x, 128);
  EXPECT_EQ(y.data, x.data);
  e.set("mix", 0.4);
  Signal z = render(e, Signal(128, 1), 128);  // samples 11520.. : the first repeat
  EXPECT_EQ(z.at(0), 0.4f);
}

TEST(Echo, ShortTimeWithLargeBlocksIsRaisedToBlockPlusOne) {
  Echo2 e(48000.0, 1024);
  e.set("time_ms", 20);
  e.set("damping_hz", 20000);
  // 20 ms are 960 samples, fewer than the 1024-sample block, so the delay becomes 1024 + 1. The
  // next repeat would fall at 2050, past the end of the render.
  EXPECT_EQ(e.delay_samples(1024), 1025);
  Signal y = render(e, impulse(2048), 1024);
  EXPECT_EQ(nonzero(y), (std::vector<int>{0, 1025}));
}

TEST(Echo, BlockSizeIndependent) {
  Signal x = noise(48000, 1);
  for (bool pp : {false, true}) {
    Signal ref;
    for (int bs : {1, 7, 128, 1024}) {
      Echo2 e(48000.0, bs);
      e.set("ping_pong", pp);
      e.set("feedback", 0.9);
      // 50 ms are 2400 samples, longer than the largest block plus one, so the delay is not raised
      // and is the same for each block size.
      e.set("time_ms", 50);
      Signal y = render(e, x, bs);
      if (bs == 1) ref = y;
      EXPECT_LT(max_abs_diff(y, ref), 1e-6) << "block " << bs << " ping-pong " << pp;
    }
  }
}

TEST(Echo, BypassHoldsTheLines) {
  Echo2 e;
  e.set("damping_hz", 20000);
  render(e, impulse(128), 128);
  e.set_bypass(true);
  Signal x = noise(128);
  Block in{x.data.data(), 128, 1};
  // In bypass the input block itself comes back, and its noise must not reach the lines.
  EXPECT_TRUE(same_block(e.run(in), in));
  for (int b = 0; b < 200; ++b) e.run(in);  // 25,600 samples pass, nothing enters
  e.set_bypass(false);
  // The lines stood still: the first repeat arrives 11,520 samples after the
  // impulse counted in processed samples only, and nothing of the bypassed
  // noise entered.
  Signal y = render(e, Signal(11520, 1), 128);
  EXPECT_EQ(nonzero(y), (std::vector<int>{11520 - 128}));
  EXPECT_EQ(y.at(11520 - 128), 0.4f);
}

TEST(Echo, EveryLegalRate) {
  Echo2 e;
  for (double sr : {44100.0, 48000.0, 88200.0, 96000.0}) {
    for (int bs : {64, 128, 256}) {
      // The same unit is moved through the rates and block sizes, so set_rate has to resize its
      // lines each time.
      e.set_rate(sr, bs);
      EXPECT_GE(e.line_size(), static_cast<int>(6 * sr));
      e.set("ping_pong", bs == 256);
      // A quarter of a second is slightly longer than the 240 ms delay, so the render includes the
      // first repeat.
      Signal y = render(e, noise(sr / 4, 1), bs);
      EXPECT_TRUE(all_finite(y)) << sr;
      EXPECT_EQ(e.delay_samples(bs), static_cast<int>(std::floor(0.24 * sr)));
    }
  }
}
