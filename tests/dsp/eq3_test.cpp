/*
 * Measures the equalizer's response with sine probes and checks how its four sections are switched
 * and keep state. A section whose gain is 0, or a high-pass that is turned off, is skipped; with
 * no section active the input block itself is handed back. A skipped section keeps its filter
 * history and continues from it once it is active again, and only a reset clears it. Coefficients
 * are rebuilt when a block runs, so a section can look stale between a reset and the next run.
 */
#include "dsp/eq3.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/signal_util.hpp"

using namespace vk;
using namespace vk::testing;

namespace {

/// Gain in dB of `eq` for a sine at f (one second, measured over the second half).
double response_db(EQ3& eq, double f, double sr) {
  // Clearing the filters keeps the tail of an earlier probe out of this one, and measuring from
  // half a second on leaves out the start-up transient.
  eq.reset();
  std::vector<float> x = to_float(sine(f, sr, static_cast<int>(sr), 0.25));
  std::vector<double> y = to_double(render(eq, x, 128));
  return db(amplitude_at(y, f, sr, static_cast<int>(sr / 2)) / 0.25);
}

}  // namespace

TEST(EQ3, DefaultsRunOnlyTheHighPass) {
  EQ3 eq;
  EXPECT_EQ(eq.active_sections(), std::vector<std::string>{"hpf"});
  EXPECT_NEAR(response_db(eq, 80, 48000), -3.0103, 0.005);
  // For a second-order Butterworth high-pass, one octave below the corner gives -10 * log10(1 +
  // 2^4) = -12.3 dB, and the corner itself gives -10 * log10(2) = -3.01 dB.
  EXPECT_NEAR(response_db(eq, 40, 48000), -12.3, 0.05);
  EXPECT_NEAR(response_db(eq, 1000, 48000), 0.0, 0.01);
}

TEST(EQ3, FlatSettingsHandBackTheSameBlock) {
  EQ3 eq;
  eq.set("hpf_on", false);
  EXPECT_TRUE(eq.active_sections().empty());
  std::vector<float> x = to_float(sine(20, 48000, 128));
  // A denormal and a negative zero are values that filter arithmetic could easily alter, so they
  // suit a check of an untouched pass-through.
  x[3] = 1e-38f;
  x[4] = -0.0f;
  for (int rep = 0; rep < 3; ++rep) {
    Block in{x.data(), 128, 1};
    EXPECT_TRUE(same_block(eq.run(in), in));
  }
  // Gains back to 0 after being non-zero: identity again.
  eq.set("mid_gain", 3.0);
  EXPECT_EQ(eq.active_sections(), std::vector<std::string>{"mid"});
  eq.set("mid_gain", 0);
  Block in{x.data(), 128, 1};
  EXPECT_TRUE(same_block(eq.run(in), in));
}

TEST(EQ3, PeakingBandReadsItsGainAtItsFrequency) {
  for (double sr : {44100.0, 48000.0}) {
    for (double q : {0.3, 0.9, 4.0, 10.0}) {
      EQ3 eq(sr);
      eq.set("hpf_on", false);
      eq.set("mid_gain", 12);
      eq.set("mid_freq", 2000);
      eq.set("mid_q", q);
      // A peaking filter has its full gain at the centre frequency whatever its Q, so one expected
      // value serves the narrow and the wide bands.
      EXPECT_NEAR(response_db(eq, 2000, sr), 12.0, 0.005) << sr << " q " << q;
    }
  }
}

TEST(EQ3, LowShelfReachesItsGainBelowAndHalfAtTheCorner) {
  EQ3 eq;
  eq.set("hpf_on", false);
  eq.set("low_gain", 10);
  EXPECT_EQ(eq.active_sections(), std::vector<std::string>{"low"});
  EXPECT_NEAR(response_db(eq, 12, 48000), 10.0, 0.1);
  // At its corner frequency a shelf reaches half its gain in dB: 5 of 10 here, and -6 of -12 for
  // the high shelf. The high-pass is off, as it would pull down the low readings.
  EXPECT_NEAR(response_db(eq, 120, 48000), 5.0, 0.01);
  eq.set("low_gain", 0);
  eq.set("high_gain", -12);
  EXPECT_NEAR(response_db(eq, 8000, 48000), -6.0, 0.01);
}

TEST(EQ3, BandResumesFromItsLastActiveState) {
  EQ3 eq;
  eq.set("hpf_on", false);
  eq.set("mid_gain", 6);
  std::vector<float> x = to_float(sine(900, 48000, 1024, 0.5));
  render(eq, x, 128);
  // This is a copy, so it keeps the mid band's history while the equalizer goes on running.
  Biquad frozen = eq.section(2);
  eq.set("mid_gain", 0);
  render(eq, x, 128);  // mid skipped: its state must not move
  EXPECT_EQ(eq.section(2).x1(), frozen.x1());
  EXPECT_EQ(eq.section(2).y1(), frozen.y1());
  eq.set("mid_gain", 6);
  // The same gain gives the same coefficients, so the output must continue from the saved copy as
  // if the skipped blocks had never passed.
  Block out = eq.run(Block{x.data(), 128, 1});
  std::vector<double> want(128);
  frozen.filter(x.data(), want.data(), 128);
  for (int k = 0; k < 128; ++k) ASSERT_EQ(out.data[k], static_cast<float>(want[k])) << k;
  // A history of zeros would make the comparisons above pass without proving anything.
  EXPECT_NE(frozen.y1(), 0.0);
}

TEST(EQ3, OutputDoesNotDependOnBlockSize) {
  std::vector<float> x = to_float(sine(333, 48000, 5000, 0.5));
  // Regular clicks add transients, so differences at block edges would show up more clearly than
  // with the sine alone.
  for (int k = 0; k < 5000; k += 101) x[k] += 0.25f;
  std::vector<float> ref;
  for (int bs : {1, 7, 128, 1024}) {
    EQ3 eq(48000.0, bs);
    eq.set("low_gain", -6);
    eq.set("mid_gain", 4.5);
    eq.set("high_gain", 9);
    std::vector<float> y = render(eq, x, bs);
    // The run with one-sample blocks comes first and becomes the reference.
    if (ref.empty()) ref = y;
    EXPECT_LT(max_abs_diff(y, ref), 1e-6) << bs;
  }
}

TEST(EQ3, ExtremeCornersStayFiniteAtEveryRate) {
  std::vector<float> noise(2048);
  unsigned s = 12345;
  // The shift leaves 24 bits, so dividing by 2^24 and subtracting 0.5 gives values in [-0.5, 0.5).
  // Unsigned overflow wraps, which keeps the sequence the same on each platform.
  for (float& v : noise) v = static_cast<float>((s = s * 1103515245u + 12345u) >> 8) / 16777216.0f - 0.5f;
  for (double sr : {22050.0, 44100.0, 48000.0, 88200.0, 96000.0}) {
    EQ3 eq(sr);
    eq.set("hpf_freq", 300);
    eq.set("low_freq", 400);
    eq.set("low_gain", 18);
    eq.set("mid_freq", 6000);
    eq.set("mid_q", 10.0);
    eq.set("mid_gain", -18);
    // At 22050 Hz this corner lies above the Nyquist limit of 11025 Hz, yet the coefficients must
    // still come out finite.
    eq.set("high_freq", 16000);
    eq.set("high_gain", 18);
    eq.set("shelf_slope", 2.0);
    EXPECT_EQ(eq.active_sections().size(), 4u);
    for (int i = 0; i < 4; ++i) {
      const Biquad& b = eq.section(i);
      for (double c : {b.b0(), b.b1(), b.b2(), b.a1(), b.a2()}) ASSERT_TRUE(std::isfinite(c)) << sr;
    }
    for (float v : render(eq, noise, 128)) ASSERT_TRUE(std::isfinite(v)) << sr;
  }
}

TEST(EQ3, BypassFreezesStateAndResetStartsFromSilence) {
  EQ3 eq;
  std::vector<float> x = to_float(sine(100, 48000, 256, 0.5));
  render(eq, x, 128);
  const double y1 = eq.section(0).y1();
  eq.set_bypass(true);
  Block in{x.data(), 128, 1};
  EXPECT_TRUE(same_block(eq.run(in), in));
  EXPECT_EQ(eq.section(0).y1(), y1);
  eq.reset();
  EXPECT_EQ(eq.section(0).y1(), 0.0);
  EXPECT_TRUE(eq.section(0).identity());  // rebuilt at the next block
  // The list follows the settings, not the filters, so it still names the high-pass while that
  // section is an identity.
  EXPECT_EQ(eq.active_sections(), std::vector<std::string>{"hpf"});
}
