/*
 * Checks the decibel and one-pole helpers, then the Biquad section. Coefficients go in first
 * through set_coeffs(), samples then pass through filter(), process() or tick(), and the tests
 * read back the output or the kept history x1, x2, y1 and y2. That history has to carry over
 * between blocks and across new coefficients, until reset() clears it. The rbj_ designs are judged
 * by measured gain and by staying finite.
 */
#include "dsp/biquad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/error.hpp"
#include "dsp/levels.hpp"
#include "dsp/signal_util.hpp"

using namespace vk;
using vk::testing::sine;

TEST(Levels, Conversions) {
  EXPECT_DOUBLE_EQ(db_to_lin(20.0), 10.0);
  EXPECT_DOUBLE_EQ(db_to_lin(-6.0), std::pow(10.0, -0.3));
  EXPECT_DOUBLE_EQ(lin_to_db(0.1), -20.0);
  // Zero and negative input have no logarithm and read as the floor, 20 * log10(1e-12) = -240. The
  // optional second argument replaces that floor, so 1e-6 gives -120.
  EXPECT_DOUBLE_EQ(lin_to_db(0.0), -240.0);
  EXPECT_DOUBLE_EQ(lin_to_db(-1.0), -240.0);
  EXPECT_DOUBLE_EQ(lin_to_db(0.0, 1e-6), -120.0);
  double xs[3] = {1.0, 0.0, 10.0}, out[3];
  lin_to_db(xs, out, 3);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], -240.0);
  EXPECT_DOUBLE_EQ(out[2], 20.0);
}

TEST(Levels, OnePoleAlphaReaches63And90Percent) {
  const double sr = 48000.0, tau = 0.01;
  double a = onepole_alpha(tau, sr);
  EXPECT_DOUBLE_EQ(a, std::exp(-1.0 / (tau * sr)));
  // A step through y = (1 - a) u + a y: 1 - a^k after k samples.
  EXPECT_NEAR(1.0 - std::pow(a, tau * sr), 0.632, 1e-3);
  // 2.303 is close to ln 10, so about 1105 samples leave a tenth of the step to go.
  EXPECT_NEAR(1.0 - std::pow(a, 2.303 * tau * sr), 0.9, 1e-3);
  // Zero and negative times are clamped, never divide by zero.
  EXPECT_EQ(onepole_alpha(0.0, sr), std::exp(-1.0 / (1e-9 * sr)));
  EXPECT_EQ(onepole_alpha(-1.0, sr), onepole_alpha(0.0, sr));
}

TEST(Biquad, NewSectionIsIdentity) {
  Biquad s;
  EXPECT_TRUE(s.identity());
  EXPECT_EQ(s.b0(), 1.0);
  // The 9.0 fill is a marker: an identity section hands back the input pointer and leaves the
  // output buffer unwritten, so callers must read the returned pointer rather than y.
  std::vector<double> x = {0.5, -0.25, 1.0}, y(3, 9.0);
  EXPECT_EQ(s.process(x.data(), y.data(), 3), x.data());
  EXPECT_EQ(y[0], 9.0);
}

TEST(Biquad, ZeroGainFormsAreFlaggedIdentityAndLeaveStateAlone) {
  const double sr = 48000.0;
  for (const BiquadCoeffs& c : {rbj_peaking(1000, 0.9, 0.0, sr), rbj_lowshelf(120, 0.7, 0.0, sr),
                                rbj_highshelf(8000, 0.7, 0.0, sr), rbj_peaking(6000, 10.0, 0.0, 44100.0)}) {
    Biquad s;
    // The 6 dB peak runs first so that the history is not zero; otherwise an identity pass that
    // wiped it would go unnoticed.
    s.set_coeffs(rbj_peaking(1000, 0.9, 6.0, sr));
    EXPECT_FALSE(s.identity());
    std::vector<double> x = sine(440, sr, 64), y(64);
    s.filter(x.data(), y.data(), 64);
    const double x1 = s.x1(), y1 = s.y1();
    s.set_coeffs(c);
    EXPECT_TRUE(s.identity());
    EXPECT_EQ(s.process(x.data(), y.data(), 64), x.data());
    EXPECT_EQ(s.x1(), x1);
    EXPECT_EQ(s.y1(), y1);
  }
}

TEST(Biquad, DegenerateCoefficientsAreRefusedAndChangeNothing) {
  Biquad s;
  s.set_coeffs(rbj_lowpass(1000, 0.7071, 48000.0));
  const double b0 = s.b0();
  try {
    // The second list is the denominator, and its leading 0.0 is the a0 that normalising divides
    // by. The error has to come before anything is stored, since the lowpass must still be in
    // force afterwards.
    s.set_coeffs({1.0, 0.0, 0.0}, {0.0, 1.0, 0.0});
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ValueError");
    EXPECT_STREQ(e.what(), "biquad a0 == 0 -- degenerate coefficients");
  }
  EXPECT_EQ(s.b0(), b0);
  EXPECT_FALSE(s.identity());
}

TEST(Biquad, CoefficientsAreNormalisedAndStateSurvivesAChange) {
  Biquad s;
  // Everything is divided by a0 = 2, giving b = 1, 2, 3 and a1 = 0.5, a2 = 0.25.
  s.set_coeffs({2.0, 4.0, 6.0}, {2.0, 1.0, 0.5});
  EXPECT_EQ(s.b0(), 1.0);
  EXPECT_EQ(s.b1(), 2.0);
  EXPECT_EQ(s.a2(), 0.25);
  EXPECT_FALSE(s.identity());
  std::vector<double> x = {1.0, 0.0}, y(2);
  s.filter(x.data(), y.data(), 2);
  EXPECT_EQ(y[0], 1.0);
  EXPECT_EQ(y[1], 2.0 - 0.5);
  // Swapping coefficients keeps the history, so the next sample would continue from x2 = 1.0 and
  // y1 = 1.5 instead of from silence.
  s.set_coeffs(rbj_lowpass(500, 0.7, 48000.0));
  EXPECT_EQ(s.x2(), 1.0);
  EXPECT_EQ(s.y1(), 1.5);
}

TEST(Biquad, MatchesDirectRecursionWhateverTheBlockSize) {
  const double sr = 48000.0;
  std::vector<double> x = sine(997, sr, 4096, 0.7);
  for (int k = 0; k < 4096; k += 37) x[k] += 0.3;  // clicks, so every state value matters
  BiquadCoeffs c = rbj_peaking(1200, 2.0, 9.0, sr);
  Biquad ref;
  ref.set_coeffs(c);
  // Reference: the difference equation one sample at a time.
  std::vector<double> want(x.size());
  {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
      double y = ref.b0() * x[k] + ref.b1() * x1 + ref.b2() * x2 - ref.a1() * y1 - ref.a2() * y2;
      // Older values move first; assigning x1 before x2 would lose the sample from two steps back.
      x2 = x1, x1 = x[k], y2 = y1, y1 = y;
      want[k] = y;
    }
  }
  for (int bs : {1, 7, 128, 1024}) {
    Biquad s;
    s.set_coeffs(c);
    std::vector<double> got(x.size());
    for (std::size_t k = 0; k < x.size(); k += bs) {
      int n = std::min<int>(bs, static_cast<int>(x.size() - k));
      s.filter(x.data() + k, got.data() + k, n);
    }
    for (std::size_t k = 0; k < x.size(); ++k)
      ASSERT_NEAR(got[k], want[k], 1e-12 * (1 + std::abs(want[k]))) << bs;
  }
}

TEST(Biquad, InPlaceFloatInputAndTickAgree) {
  const double sr = 48000.0;
  std::vector<double> x = sine(300, sr, 256);
  std::vector<float> xf = vk::testing::to_float(x);
  Biquad a, b, c;
  for (Biquad* s : {&a, &b, &c}) s->set_coeffs(rbj_highpass(80, 0.7071067811865476, sr));
  // Starts from the rounded floats, not from x, so that all three sections see identical values
  // and can be compared for exact equality.
  std::vector<double> fromf(256), inplace(xf.begin(), xf.end());
  a.filter(xf.data(), fromf.data(), 256);
  b.filter(inplace.data(), inplace.data(), 256);
  for (int k = 0; k < 256; ++k) {
    EXPECT_EQ(fromf[k], inplace[k]);
    EXPECT_EQ(c.tick(xf[k]), fromf[k]);
  }
}

TEST(Biquad, TinyStoredOutputIsFlushedButTheBlockIsNot) {
  Biquad s;
  // With a1 = -0.5 the section computes y = x + 0.5 * previous y, so both outputs come to 2e-31.
  s.set_coeffs({1.0, 0.0, 0.0}, {1.0, -0.5, 0.0});
  double x[2] = {2e-31, 1e-31}, y[2];
  s.filter(x, y, 2);
  EXPECT_GT(y[1], 0.0);  // 1e-31 + 0.5 * 2e-31: returned as computed
  EXPECT_EQ(s.y1(), 0.0);
  EXPECT_EQ(s.y2(), 0.0);
  double z[1] = {0.0}, out[1];
  // Had 2e-31 been kept, silence would still give 1e-31 here; zero shows that the recursion
  // resumes from the flushed history.
  s.filter(z, out, 1);
  EXPECT_EQ(out[0], 0.0);
}

TEST(Biquad, EmptyBlockChangesNothing) {
  Biquad s;
  s.set_coeffs(rbj_lowpass(1000, 0.7, 48000.0));
  double x[1] = {1.0}, y[1];
  s.filter(x, y, 1);
  const double y1 = s.y1(), x1 = s.x1();
  s.filter(x, y, 0);
  EXPECT_EQ(s.y1(), y1);
  EXPECT_EQ(s.x1(), x1);
}

TEST(Biquad, ResetKeepsCoefficients) {
  Biquad s;
  s.set_coeffs(rbj_lowpass(1000, 0.7, 48000.0));
  const double b0 = s.b0();
  double x[3] = {1.0, 1.0, 1.0}, y[3];
  s.filter(x, y, 3);
  s.reset();
  EXPECT_EQ(s.x1(), 0.0);
  EXPECT_EQ(s.y1(), 0.0);
  EXPECT_EQ(s.b0(), b0);
}

TEST(Biquad, FormsHaveTheirDesignedResponse) {
  const double sr = 48000.0;
  auto gain_db = [&](const BiquadCoeffs& c, double f) {
    Biquad s;
    s.set_coeffs(c);
    std::vector<double> x = sine(f, sr, 48000), y(48000);
    s.filter(x.data(), y.data(), 48000);
    return vk::testing::db(vk::testing::amplitude_at(y, f, sr, 24000));
  };
  EXPECT_NEAR(gain_db(rbj_peaking(2000, 3.0, 12.0, sr), 2000), 12.0, 1e-3);
  // At its corner this lowpass has a gain equal to its Q: 20 * log10(0.7071) = -3.0103 dB.
  EXPECT_NEAR(gain_db(rbj_lowpass(1000, 0.7071067811865476, sr), 1000), -3.0103, 1e-3);
  EXPECT_NEAR(gain_db(rbj_bandpass(6000, 1.0, sr), 6000), 0.0, 1e-3);
  EXPECT_LT(gain_db(rbj_bandpass(6000, 1.0, sr), 1500), -10.0);
  EXPECT_NEAR(gain_db(rbj_highshelf(4000, 1.0, -6.0, sr), 18000), -6.0, 0.3);
}

TEST(Biquad, NoNaNAtAnyLegalRateAndCorner) {
  for (double sr : {44100.0, 48000.0, 88200.0, 96000.0}) {
    // 0.45 * sr comes to 19845 Hz at 44.1 kHz and 43200 Hz at 96 kHz, so each rate is tried close
    // to its own half-rate limit.
    for (double f : {20.0, 80.0, 1000.0, 12000.0, 16000.0, 0.45 * sr}) {
      for (const BiquadCoeffs& c :
           {rbj_highpass(f, 0.7071, sr), rbj_lowpass(f, 10.0, sr), rbj_bandpass(f, 3.0, sr),
            rbj_bandpass(f, 0.3, sr), rbj_peaking(f, 0.3, -18, sr), rbj_lowshelf(f, 2.0, 18, sr),
            rbj_highshelf(f, 0.3, -18, sr)}) {
        for (double v : c.b) ASSERT_TRUE(std::isfinite(v)) << sr << " " << f;
        for (double v : c.a) ASSERT_TRUE(std::isfinite(v)) << sr << " " << f;
      }
    }
  }
}
