/*
 * Checks two stereo effects: a doubler that turns its input into two moving delay taps, A and B,
 * each followed by an allpass, and a widener that scales the side signal and keeps its bass mono.
 * The doubler is measured by where an impulse lands and by the pitch of each side; with spread and
 * mix at 1 each output side carries one tap, which makes them separable. The widener is measured
 * by the level of its side signal. Both keep filter or delay state between blocks, so resets and
 * setting changes are compared with fresh runs.
 */
#include "dsp/stereo.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/error.hpp"
#include "fx_test_util.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// Frequency of channel c over [from, to) from its rising zero crossings.
double frequency(const Signal& s, int c, int from, int to, double sr) {
  double first = -1, last = -1;
  int count = 0;
  for (int i = from + 1; i < to; ++i) {
    const double a = s.at(i - 1, c), b = s.at(i, c);
    if (a < 0 && b >= 0) {
      // Places the crossing between two samples on a straight line: a = -1 and b = 3 put it a
      // quarter of the way, at i - 1 + 0.25. Whole-sample times would be too coarse to tell a few
      // cents apart.
      const double t = (i - 1) + a / (a - b);
      if (first < 0) first = t;
      last = t;
      ++count;
    }
  }
  // count crossings enclose count - 1 periods.
  return (count - 1) * sr / (last - first);
}

double rms(const Signal& s, int c, int from, int to) {
  double e = 0;
  for (int i = from; i < to; ++i) e += static_cast<double>(s.at(i, c)) * s.at(i, c);
  return std::sqrt(e / (to - from));
}

// Right is the negative of left, so the mid signal is zero and everything that comes out was
// treated as side.
Signal side_only(int frames, double f, double sr, double amp = 0.5) {
  Signal s(frames, 2);
  for (int i = 0; i < frames; ++i) {
    const float v = static_cast<float>(amp * std::sin(2 * M_PI * f * i / sr));
    s.at(i, 0) = v;
    s.at(i, 1) = -v;
  }
  return s;
}

}  // namespace

TEST(Doubler, AlwaysStereoAndMixZeroIsTheDryOnBothSides) {
  Doubler d;
  EXPECT_TRUE(d.bypass());
  d.set_bypass(false);
  d.set("mix", 0.0);
  Signal x = noise(1280);
  Signal y = render(d, x, 128);
  // A mono block goes in and two channels come out, even when the mix holds nothing but the dry
  // signal.
  ASSERT_EQ(y.channels, 2);
  for (int i = 0; i < 1280; ++i) {
    ASSERT_EQ(y.at(i, 0), x.at(i));
    ASSERT_EQ(y.at(i, 1), x.at(i));
  }
  EXPECT_EQ(d.latency_samples(), 0);
}

TEST(Doubler, StillTapsAtZeroDetune) {
  Doubler d;
  d.set_bypass(false);
  d.set("detune_cents", 0.0);
  std::vector<double> a(128), b(128);
  d.tap_delays(128, a.data(), b.data());
  for (int i = 0; i < 128; ++i) {
    // With no detune the taps stand still at 44 ms and 25 ms, 2112 and 1200 samples at 48 kHz.
    ASSERT_NEAR(a[i], 2112.0, 1e-9);
    ASSERT_NEAR(b[i], 1200.0, 1e-9);
  }
  EXPECT_EQ(d.allpass_delay(0), 254);
  EXPECT_EQ(d.allpass_delay(1), 379);
  // spread 1 and mix 1: each side is one tap through its allpass,
  // y[0] = -x, y[D] = +x.
  d.set("spread", 1.0);
  d.set("mix", 1.0);
  Signal y = render(d, impulse(4096), 128);
  EXPECT_NEAR(y.at(2112, 0), -1.0, 1e-6);
  EXPECT_NEAR(y.at(2112 + 254, 0), 1.0, 1e-6);
  EXPECT_NEAR(y.at(1200, 1), -1.0, 1e-6);
  EXPECT_NEAR(y.at(1200 + 379, 1), 1.0, 1e-6);
  // Each side must be silent where the other side's tap lands, which shows that full spread keeps
  // the taps apart.
  EXPECT_EQ(y.at(1200, 0), 0.0f);
  EXPECT_EQ(y.at(2112, 1), 0.0f);
}

TEST(Doubler, SpreadPansTheTaps) {
  Signal x = noise(4800);
  Doubler wide, narrow;
  for (Doubler* d : {&wide, &narrow}) {
    d->set_bypass(false);
    d->set("mix", 1.0);
  }
  wide.set("spread", 1.0);
  narrow.set("spread", 0.0);
  Signal w = render(wide, x, 128), z = render(narrow, x, 128);
  for (int i = 0; i < 4800; ++i) {
    ASSERT_EQ(z.at(i, 0), z.at(i, 1)) << i;
    // At spread 0 both sides carry the average of the two taps. The wide render has one tap on
    // each side, so half its sum must give the same signal.
    ASSERT_NEAR(z.at(i, 0), 0.5 * (w.at(i, 0) + w.at(i, 1)), 1e-6) << i;
  }
}

TEST(Doubler, DetuneBetweenTheTapsAndItsReversal) {
  const double sr = 48000.0;
  Doubler d;
  d.set_bypass(false);
  d.set("detune_cents", 30.0);
  d.set("spread", 1.0);
  d.set("mix", 1.0);
  // 30 cents: the sweep turns round every span / k = 2.9 s.
  Signal y = render(d, sine(static_cast<int>(5.0 * sr), 1000.0, sr), 128);
  auto cents = [&](int from, int to) {
    // An octave is 1200 cents, so this is the pitch of the left side (tap A) over the right (tap
    // B). Both ranges keep clear of the turn at 2.9 s, where the sign flips.
    return 1200.0 * std::log2(frequency(y, 0, from, to, sr) / frequency(y, 1, from, to, sr));
  };
  // The value is 30.13 and not 30 because a delay changing by a per sample scales pitch by 1 + a
  // or 1 - a. With a = 2^(15/1200) - 1 = 0.0087, half the detune per tap, 1.0087 / 0.9913 comes to
  // 30.13 cents.
  EXPECT_NEAR(cents(24000, 120000), 30.13, 0.1);    // 0.5 .. 2.5 s: tap A above
  EXPECT_NEAR(cents(150000, 230000), -30.13, 0.1);  // 3.1 .. 4.8 s: reversed
}

TEST(Doubler, RendersFromResetAreBitIdenticalAndStereoFeedsTheTapsApart) {
  Signal x = noise(9600, 2);
  Doubler d;
  d.set_bypass(false);
  Signal a = render(d, x, 128);
  // The second render matches the first only if reset restores everything the output depends on,
  // the position of the sweep as well as the delay lines.
  d.reset();
  Signal b = render(d, x, 128);
  EXPECT_EQ(a.data, b.data);
  // Stereo in: tap A hears the left only, tap B the right only.
  Signal left(4800, 2);
  left.at(0, 0) = 1.0f;
  Doubler e;
  e.set_bypass(false);
  e.set("spread", 1.0);
  e.set("mix", 1.0);
  Signal y = render(e, left, 128);
  EXPECT_EQ(rms(y, 1, 0, 4800), 0.0);
  EXPECT_GT(rms(y, 0, 0, 4800), 0.0);
}

TEST(Doubler, EveryLegalRateAndBlockSize) {
  Doubler d;
  d.set_bypass(false);
  d.set("delay_ms", 60.0);
  d.set("timing_jitter_ms", 15.0);
  d.set_rate(44100.0, 128);
  EXPECT_EQ(d.allpass_delay(0), 233);
  EXPECT_EQ(d.allpass_delay(1), 348);
  d.set_rate(48000.0, 1024);
  // The allpass has to be longer than a block, so 1024 raises its length from 254 to 1025.
  EXPECT_EQ(d.allpass_delay(0), 1025);
  for (double sr : {44100.0, 48000.0, 88200.0, 96000.0}) {
    d.set_rate(sr, 64);
    Signal y = render(d, noise(sr / 4, 1), 64);
    EXPECT_TRUE(all_finite(y)) << sr;
  }
  Signal x = noise(9600);
  // Both are built for the same block size, because that size can change the allpass lengths and
  // so the sound. Just the size of the blocks handed in differs, 1 against 7.
  Doubler a(48000.0, 7), b(48000.0, 7);
  a.set_bypass(false);
  b.set_bypass(false);
  EXPECT_LT(max_abs_diff(render(a, x, 1), render(b, x, 7)), 1e-6);
  EXPECT_THROW(d.set("delay_ms", 7.9), ValueError);
  EXPECT_THROW(d.set("detune_cents", 30.5), ValueError);
}

TEST(Widener, MonoAndNeutralSettingsHandBackTheInput) {
  Widener w;
  w.set_bypass(false);
  Signal m = noise(128);
  Block mono{m.data.data(), 128, 1};
  // A mono block has no side signal, so there is nothing to widen.
  EXPECT_TRUE(same_block(w.run(mono), mono));
  w.set("width", 1.0);
  w.set("bass_mono_below_hz", 0);
  Signal s = noise(128, 2);
  Block st{s.data.data(), 128, 2};
  EXPECT_TRUE(same_block(w.run(st), st));
  // Width 0 removes the side, so both channels become the mid, (L + R) / 2.
  w.set("width", 0.0);
  Block out = w.run(st);
  ASSERT_FALSE(same_block(out, st));
  for (int i = 0; i < 128; ++i) {
    // Summed in double and rounded to float once, which lets the comparison be exact.
    const float mid = static_cast<float>(0.5 * (static_cast<double>(s.at(i, 0)) + s.at(i, 1)));
    ASSERT_EQ(out.at(i, 0), mid);
    ASSERT_EQ(out.at(i, 1), mid);
  }
}

TEST(Widener, SideHighPassKeepsTheBassMono) {
  const double sr = 48000.0;
  Widener probe;
  // The corner lies above the set frequency by a fixed ratio: 266.74 / 150 = 1.778, and 889.14 /
  // 500 gives the same.
  EXPECT_NEAR(probe.corner_hz(), 266.74, 0.01);
  // (frequency, expected side gain in dB at the default width 1.3)
  const std::pair<double, double> cases[] = {{150.0, -40.0 + 20 * std::log10(1.3)},
                                             {75.0, -88.2 + 20 * std::log10(1.3)},
                                             {1000.0, 20 * std::log10(1.3)}};
  for (auto [f, want_db] : cases) {
    Widener w;
    w.set_bypass(false);
    Signal x = side_only(static_cast<int>(sr), f, sr);
    Signal y = render(w, x, 128);
    Signal side(y.frames, 1);
    for (int i = 0; i < y.frames; ++i) side.at(i) = 0.5f * (y.at(i, 0) - y.at(i, 1));
    // In the input the left channel equals the side signal, so it serves as the level before the
    // filter. Measuring from half a second on leaves the filter time to settle.
    const double db = 20 * std::log10(rms(side, 0, 24000, 48000) / rms(x, 0, 24000, 48000));
    EXPECT_NEAR(db, want_db, 0.3) << f;
  }
  // A mid-only signal passes unchanged at every frequency.
  for (double f : {50.0, 150.0, 1000.0}) {
    Widener w;
    w.set_bypass(false);
    Signal x = sine(4800, f, sr, 0.5, 2);
    // Equal channels have a side of exactly zero, so the filter adds nothing and the output must
    // match to the bit.
    EXPECT_EQ(render(w, x, 128).data, x.data) << f;
  }
}

TEST(Widener, CornerChangeResetsAndEveryRateRuns) {
  Widener w;
  w.set_bypass(false);
  w.set("bass_mono_below_hz", 500);
  EXPECT_NEAR(w.corner_hz(), 889.14, 0.01);
  EXPECT_THROW(w.set("width", 2.01), ValueError);
  EXPECT_THROW(w.set("bass_mono_below_hz", -1), ValueError);
  // The refused -1 has left the 500 set above in place.
  EXPECT_EQ(w.get("bass_mono_below_hz"), 500.0);
  for (double sr : {44100.0, 48000.0, 88200.0, 96000.0}) {
    w.set_rate(sr, 128);
    EXPECT_TRUE(all_finite(render(w, noise(sr / 4, 2), 128))) << sr;
  }
  // Block-size independence of the side filter.
  Signal x = noise(9600, 2);
  Widener a(48000.0, 1), b(48000.0, 1024);
  a.set_bypass(false);
  b.set_bypass(false);
  EXPECT_LT(max_abs_diff(render(a, x, 1), render(b, x, 1024)), 1e-6);
}

TEST(Widener, CornerThatComesBackStartsAFreshFilter) {
  Signal x = noise(1280, 2);
  // A different signal from x, used for the block without the filter and again for the final
  // comparison.
  Signal block = noise(128, 2, 0.5, 7);
  Widener a;
  a.set_bypass(false);
  render(a, x, 128);
  a.set("bass_mono_below_hz", 0);
  // This block runs while the bass filter is off, so the filter's state still belongs to x and no
  // longer fits the stream.
  render(a, block, 128);
  a.set("bass_mono_below_hz", 150);
  Widener fresh;
  fresh.set_bypass(false);
  // Going back to 150 must begin from a cleared filter. Keeping the old state would let the
  // remains of x into this block and break the match with a new Widener.
  EXPECT_EQ(render(a, block, 128).data, render(fresh, block, 128).data);
}
