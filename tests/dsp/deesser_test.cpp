/*
 * Exercises a de-esser that band-passes its input, follows the rectified band with an
 * attack/release envelope and turns that level into a gain. Split mode takes the reduction out of
 * the band alone, while broadband mode scales the whole signal. Several tests compare levels or
 * exact samples around a sibilant burst; the last rebuilds the chain from Biquad, AREnvelope and
 * gain_reduction_db and expects identical floats.
 */
#include "dsp/deesser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/dynamics.hpp"
#include "dsp/levels.hpp"
#include "dsp/signal_util.hpp"

using namespace vk;
using namespace vk::testing;

namespace {

constexpr double kSr = 48000.0;
constexpr int kLen = 24000;
constexpr int kBurstFrom = 8000, kBurstTo = 16000;

// A 300 Hz "vowel" throughout, with a 6.5 kHz sibilant burst in the middle
// whose band level sits about 15 dB over the default threshold.
std::vector<float> voice_with_burst(double burst_amp = 0.178) {
  std::vector<double> v = sine(300, kSr, kLen, 0.3);
  std::vector<double> s = sine(6500, kSr, kLen, burst_amp);
  for (int k = kBurstFrom; k < kBurstTo; ++k) v[k] += s[k];
  return to_float(v);
}

double level_db(const std::vector<float>& y, double f, int from, int to) {
  std::vector<double> part(y.begin() + from, y.begin() + to);
  return db(amplitude_at(part, f, kSr, 0));
}

}  // namespace

TEST(DeEsser, NoBandEnergyLeavesTheSignalUntouched) {
  // The gain must be exactly 1 here, not just close: split then subtracts band * 0 and broadband
  // multiplies by 1, so the floats come back unchanged.
  std::vector<float> x = to_float(sine(200, kSr, 9600, 0.1));
  for (const char* mode : {"split", "broadband"}) {
    DeEsser d;
    d.set("mode", mode);
    std::vector<float> y = render(d, x, 128);
    for (int k = 0; k < 9600; ++k) ASSERT_EQ(y[k], x[k]) << mode << " " << k;
  }
}

TEST(DeEsser, SplitDucksTheBandAndLeavesTheVowel) {
  std::vector<float> x = voice_with_burst();
  DeEsser d;
  std::vector<float> y = render(d, x, 128);
  // Steady part of the burst.
  const int a = kBurstFrom + 2400, b = kBurstTo;
  // Skipping the burst's first 2400 samples, 50 ms, lets the attack settle. About 15 dB over the
  // threshold at ratio 4 asks for 15 * (1 - 1/4) = 11.25 dB, so 6 dB leaves a margin.
  EXPECT_LT(level_db(y, 6500, a, b) - level_db(x, 6500, a, b), -6.0);
  EXPECT_LT(std::abs(level_db(y, 300, a, b) - level_db(x, 300, a, b)), 1.0);
  // Before the burst, and well after its release, the vowel is untouched.
  EXPECT_LT(std::abs(level_db(y, 300, 0, kBurstFrom) - level_db(x, 300, 0, kBurstFrom)), 1.0);
  // By 100 ms after the burst, a 60 ms release has let the envelope fall to e^(-100/60) = 0.19,
  // about 14.5 dB down, which uses up nearly all of the overshoot.
  EXPECT_LT(std::abs(level_db(y, 300, kBurstTo + 4800, kLen) - level_db(x, 300, kBurstTo + 4800, kLen)), 1.0);
  for (int k = 0; k < kBurstFrom; ++k) ASSERT_EQ(y[k], x[k]) << k;
}

TEST(DeEsser, BroadbandDucksEverythingByTheSameGain) {
  std::vector<float> x = voice_with_burst();
  DeEsser d;
  d.set("mode", "broadband");
  std::vector<float> y = render(d, x, 128);
  const int a = kBurstFrom + 2400, b = kBurstTo;
  const double lo = level_db(y, 300, a, b) - level_db(x, 300, a, b);
  const double hi = level_db(y, 6500, a, b) - level_db(x, 6500, a, b);
  EXPECT_LT(hi, -6.0);
  EXPECT_NEAR(lo, hi, 0.5);
}

TEST(DeEsser, ThresholdAndRatioOne) {
  // On the threshold the level is 3 dB into a 6 dB knee: (1 - 1/4) * 3^2 / (2 * 6) = 0.5625. At
  // -33 the knee only begins, so the reduction is exactly zero.
  EXPECT_DOUBLE_EQ(gain_reduction_db(-30, -30, 4, DeEsser::DEESSER_KNEE_DB), 0.5625);
  EXPECT_EQ(gain_reduction_db(-33, -30, 4, DeEsser::DEESSER_KNEE_DB), 0.0);
  std::vector<float> x = voice_with_burst(0.9);
  for (const char* mode : {"split", "broadband"}) {
    DeEsser d;
    d.set("ratio", 1);
    d.set("mode", mode);
    std::vector<float> y = render(d, x, 128);
    for (int k = 0; k < kLen; ++k) ASSERT_EQ(y[k], x[k]) << mode << " " << k;
  }
}

TEST(DeEsser, HighCornerWideBandStaysFiniteAt44k) {
  DeEsser d(44100.0);
  d.set("freq_hz", 12000);
  // Three octaves around 12 kHz reach up to 12000 * 2^1.5, about 33.9 kHz, past the 22.05 kHz
  // limit of this rate.
  d.set("bandwidth_oct", 3.0);
  std::vector<float> x = to_float(sine(11000, 44100.0, 4410, 0.9));
  std::vector<float> y = render(d, x, 128);
  const Biquad& bp = d.bandpass();
  for (double c : {bp.b0(), bp.b1(), bp.b2(), bp.a1(), bp.a2()}) EXPECT_TRUE(std::isfinite(c));
  for (float v : y) ASSERT_TRUE(std::isfinite(v));
}

TEST(DeEsser, SettingsChangeKeepsFilterState) {
  std::vector<float> x = voice_with_burst();
  DeEsser d;
  render(d, std::vector<float>(x.begin() + kBurstFrom, x.begin() + kBurstFrom + 1024), 128);
  const double y1 = d.bandpass().y1();
  ASSERT_NE(y1, 0.0);
  d.set("freq_hz", 5000);
  EXPECT_EQ(d.bandpass().y1(), y1);
  d.reset();
  EXPECT_EQ(d.bandpass().y1(), 0.0);
  EXPECT_EQ(d.gain()[0], 1.0);
}

TEST(DeEsser, MatchesTheTextbookChainBitForBit) {
  std::vector<float> x = voice_with_burst(0.5);
  for (const char* mode : {"split", "broadband"}) {
    DeEsser d;
    d.set("mode", mode);
    d.set("threshold_db", -40);
    std::vector<float> y = render(d, x, 128);
    Biquad bp;
    // These spelled-out values must equal the unit's defaults, since only mode and threshold are
    // set above; changing a default means changing it here.
    bp.set_coeffs(rbj_bandpass(6500, 1.5, kSr));
    AREnvelope env;
    env.set_times(0.001, 0.060, kSr);
    for (int b = 0; b + 128 <= kLen; b += 128) {
      double band[128], e[128];
      bp.filter(x.data() + b, band, 128);
      for (int k = 0; k < 128; ++k) e[k] = std::abs(band[k]);
      env.process(e, e, 128);
      for (int k = 0; k < 128; ++k) {
        const double g = db_to_lin(-gain_reduction_db(lin_to_db(e[k]), -40, 4.0, 6.0));
        const double xs = x[b + k];
        // Bit equality needs the same order of double operations and a single rounding to float at
        // the end.
        const float want =
            static_cast<float>(std::string(mode) == "split" ? xs - band[k] * (1.0 - g) : xs * g);
        ASSERT_EQ(y[b + k], want) << mode << " at " << b + k;
      }
    }
  }
}
