/*
 * Tests a pitch detector on synthetic signals whose period is known in advance, so expected lags
 * and frequencies come from arithmetic such as 48000 / 220 = 218.18 samples. Two helpers make the
 * tones, and a slow direct sum gives reference values for the detector's normalised difference.
 * Single windows go through detect(), while longer signals go through track(), which cuts them
 * into overlapping frames. The conversions that the sweep uses to measure errors in cents are
 * checked last.
 */
#include "pitch/detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace vk;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A tone with `harmonics` partials of amplitude 1/k and spread phases.
std::vector<float> harmonic_tone(double f0, int n, int harmonics = 8, double sr = 48000.0, double amp = 0.3) {
  std::vector<float> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double v = 0.0;
    // The phase 0.7 * k * k differs from partial to partial, so they do not all cross zero
    // together at i = 0. With harmonics = 1 this is a plain sine of peak amp.
    for (int k = 1; k <= harmonics; ++k) v += std::sin(2 * kPi * k * f0 * i / sr + 0.7 * k * k) / k;
    x[i] = static_cast<float>(amp * v);
  }
  return x;
}

std::vector<float> sine(double f, int n, double sr = 48000.0, double amp = 0.5) {
  return harmonic_tone(f, n, 1, sr, amp);
}

// Direct-sum cumulative mean normalised difference, as a reference.
std::vector<double> direct_dprime(const std::vector<float>& x, int L, int W) {
  std::vector<double> d(L + 1, 0.0), dp(L + 1, 1.0);
  double running = 0.0;
  for (int tau = 1; tau <= L; ++tau) {
    for (int j = 0; j < W; ++j) {
      // Reads up to x[W - 1 + L], so x must hold at least W + L samples; 1474 + 686 = 2160 fits
      // one frame exactly.
      const double diff = static_cast<double>(x[j]) - x[j + tau];
      d[tau] += diff * diff;
    }
    running += d[tau];
    // Dividing by the mean of d[1..tau] makes the values independent of level. A zero running sum,
    // as for silence, would divide zero by zero, so it gives 1.0, the value dp[0] also has.
    dp[tau] = running > 0 ? d[tau] * tau / running : 1.0;
  }
  return dp;
}

}  // namespace

TEST(PitchDetector, ConfigurationAndGeometry) {
  PitchDetector det;
  // The limits are periods in samples, rounded up: 48000 / 1100 = 43.6 gives 44 and 48000 / 70 =
  // 685.7 gives 686.
  EXPECT_EQ(det.tau_min(), 44);
  EXPECT_EQ(det.tau_max(), 686);
  EXPECT_EQ(PitchDetector(44100.0).tau_min(), 41);
  EXPECT_EQ(PitchDetector(44100.0).tau_max(), 630);
  EXPECT_EQ(PitchDetector(48000.0, 50.0).fmin_effective(), 70.0);
  PitchDetector high(48000.0, 120.0);
  EXPECT_EQ(high.fmin_effective(), 120.0);
  EXPECT_EQ(high.tau_max(), 400);

  // The expected rows follow tau_max = min(686, available / 3) in whole numbers, with w the rest
  // of the window: 256 gives 85 and 171, 2160 gives 686 and 1474. Below 132 = 3 * 44 samples even
  // the shortest lag does not fit, so there is no geometry.
  struct Case {
    int available;
    bool present;
    int tau_max, w;
  };
  for (const Case& c :
       {Case{128, false, 0, 0}, Case{131, false, 0, 0}, Case{132, true, 44, 88}, Case{256, true, 85, 171},
        Case{2057, true, 685, 1372}, Case{2058, true, 686, 1372}, Case{2160, true, 686, 1474}}) {
    const auto g = det.frame_geometry(c.available);
    ASSERT_EQ(g.has_value(), c.present) << c.available;
    if (!g) continue;
    EXPECT_EQ(g->tau_min, 44) << c.available;
    EXPECT_EQ(g->tau_max, c.tau_max) << c.available;
    EXPECT_EQ(g->w, c.w) << c.available;
  }
}

TEST(PitchDetector, ShortSilentAndQuietWindowsAreUnvoiced) {
  PitchDetector det;
  const std::vector<float> tone = sine(440.0, 2160);
  PitchEstimate short_est = det.detect(tone.data(), 131);
  EXPECT_FALSE(short_est.voiced);
  EXPECT_EQ(short_est.rms, 0.0);
  EXPECT_EQ(short_est.dprime, 1.0);
  EXPECT_EQ(short_est.f0, 0.0);

  const std::vector<float> zeros(2160, 0.0f);
  PitchEstimate z = det.detect(zeros.data(), 2160);
  EXPECT_FALSE(z.voiced);
  EXPECT_EQ(z.f0, 0.0);
  EXPECT_EQ(z.rms, 0.0);

  const std::vector<float> quiet = sine(220.0, 2160, 48000.0, 1e-7);  // RMS ~7e-8
  PitchEstimate q = det.detect(quiet.data(), 2160);
  EXPECT_FALSE(q.voiced);
  EXPECT_EQ(q.f0, 0.0);
  // Unlike the too-short window, this one still reports its measured level, 1e-7 / sqrt(2) =
  // 7.07e-8, while dprime stays at 1.
  EXPECT_GT(q.rms, 5e-8);
  EXPECT_LT(q.rms, 1e-7);
  EXPECT_EQ(q.dprime, 1.0);
}

TEST(PitchDetector, SineIsRefinedBelowOneSample) {
  PitchDetector det;
  const std::vector<float> x = sine(220.0, 2160);
  const PitchEstimate e = det.detect(x.data(), 2160);
  ASSERT_TRUE(e.voiced);
  EXPECT_NEAR(e.f0, 220.0, 0.01);
  EXPECT_NEAR(e.tau, 48000.0 / 220.0, 0.005);
  // The true period is 218.18 samples, so a result of exactly 218 would mean the lag was never
  // refined between samples.
  EXPECT_NE(e.tau, 218.0);
  EXPECT_GT(e.confidence, 0.999);
  EXPECT_NEAR(e.rms, 0.5 / std::sqrt(2.0), 3e-3);
}

TEST(PitchDetector, FftDifferenceMatchesTheDirectSum) {
  PitchDetector det;
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0.0, 0.05);
  std::vector<float> x = harmonic_tone(163.0, 2160);
  for (float& v : x) v += static_cast<float>(g(rng));
  const PitchEstimate e = det.detect(x.data(), 2160);
  ASSERT_TRUE(e.voiced);
  const std::vector<double> ref = direct_dprime(x, 686, 1474);
  const int lag = static_cast<int>(std::lround(e.tau));
  double best = 1e9;  // the chosen integer lag is one of lag-1..lag+1
  for (int t = lag - 1; t <= lag + 1; ++t) best = std::min(best, std::abs(ref[t] - e.dprime));
  EXPECT_LT(best, 1e-9);
}

TEST(PitchDetector, FirstDipBeatsADeeperDipAnOctaveBelow) {
  // A 300 Hz tone with a faint 150 Hz component: the true period dips below
  // the threshold, twice the period dips lower still.
  const int n = 2160;
  std::vector<float> x = harmonic_tone(300.0, n, 4);
  const std::vector<float> sub = sine(150.0, n, 48000.0, 0.02);
  for (int i = 0; i < n; ++i) x[i] += sub[i];
  const std::vector<double> ref = direct_dprime(x, 686, 1474);
  // These two checks prove the premise: lag 160 (300 Hz) passes the 0.1 threshold and lag 320 (150
  // Hz) is deeper, so a search for the global minimum would answer 150 Hz.
  ASSERT_LT(ref[160], 0.1);
  ASSERT_LT(ref[320], ref[160]);

  PitchDetector det;
  const PitchEstimate e = det.detect(x.data(), n);
  ASSERT_TRUE(e.voiced);
  EXPECT_NEAR(e.f0, 300.0, 1.0);
}

TEST(PitchDetector, DipAtTheLongestLagIsNotInterpolated) {
  // Period 686.4 samples: the dip is still falling at L = 686.
  PitchDetector det;
  const std::vector<float> x = harmonic_tone(48000.0 / 686.4, 2160, 3);
  const PitchEstimate e = det.detect(x.data(), 2160);
  ASSERT_TRUE(e.voiced);
  EXPECT_EQ(e.tau, 686.0);
}

TEST(PitchDetector, NoiseIsUnvoicedButShowsItsBestCandidate) {
  std::mt19937 rng(42);
  std::normal_distribution<double> g(0.0, 0.3);
  std::vector<float> x(2160);
  for (float& v : x) v = static_cast<float>(g(rng));
  PitchDetector det;
  const PitchEstimate e = det.detect(x.data(), 2160);
  EXPECT_FALSE(e.voiced);
  EXPECT_EQ(e.f0, 0.0);
  // One below tau_min = 44, which leaves room for interpolation to shift the candidate under the
  // shortest lag.
  EXPECT_GE(e.tau, 43.0);
  EXPECT_LE(e.tau, 686.0);
  EXPECT_GE(e.dprime, 0.1);
  EXPECT_DOUBLE_EQ(e.confidence, std::clamp(1.0 - e.dprime, 0.0, 1.0));
  EXPECT_GT(e.confidence, 0.0);
}

TEST(PitchDetector, HarmonicSweepWithinFiveCentsWithoutOctaveErrors) {
  PitchDetector det;
  double worst = 0.0, worst_f = 0.0;
  int count = 0;
  // Steps of 2^(1/24) are quarter tones, 96 of them here. The last lands near 1088 Hz, so 1100 Hz
  // is tested separately below.
  for (double f = 70.0; f <= 1100.0 * 1.0001; f *= std::pow(2.0, 1.0 / 24.0), ++count) {
    const double f0 = std::min(f, 1100.0);
    const std::vector<float> x = harmonic_tone(f0, 2160);
    const PitchEstimate e = det.detect(x.data(), 2160);
    ASSERT_TRUE(e.voiced) << f0;
    const double err = std::abs(hz_to_cents(e.f0, f0));
    EXPECT_LT(err, 5.0) << f0 << " Hz read as " << e.f0;
    if (err > worst) worst = err, worst_f = f0;
  }
  // The top of the range, exactly.
  const std::vector<float> top = harmonic_tone(1100.0, 2160);
  const PitchEstimate e = det.detect(top.data(), 2160);
  ASSERT_TRUE(e.voiced);
  EXPECT_LT(std::abs(hz_to_cents(e.f0, 1100.0)), 5.0) << e.f0;
  EXPECT_GT(count, 90);
  RecordProperty("worst_cents", std::to_string(worst) + " at " + std::to_string(worst_f));
}

TEST(PitchDetector, HighRateCannotReachLowNotes) {
  PitchDetector det(96000.0);
  const std::vector<float> low = harmonic_tone(100.0, 2160, 8, 96000.0);
  const PitchEstimate e = det.detect(low.data(), 2160);
  // At 96 kHz a 2160-sample window allows lags up to 2160 / 3 = 720. A 100 Hz period is 960
  // samples and out of reach, so being unvoiced or at least a semitone off is accepted; 150 Hz
  // needs 640 and must be found.
  EXPECT_FALSE(e.voiced && std::abs(hz_to_cents(e.f0, 100.0)) < 100.0) << e.f0;
  const std::vector<float> ok = harmonic_tone(150.0, 2160, 8, 96000.0);
  const PitchEstimate h = det.detect(ok.data(), 2160);
  ASSERT_TRUE(h.voiced);
  EXPECT_NEAR(h.f0, 150.0, 0.5);
}

TEST(PitchTrack, FramesAndTimes) {
  const std::vector<float> x = sine(220.0, 48000);
  const PitchTrack t = track(x.data(), 48000);
  // Frames are 2160 long with a hop of 480: (48000 - 2160) / 480 = 95.5, so 95 hops fit and there
  // are 96 frames.
  ASSERT_EQ(t.f0.size(), 96u);
  ASSERT_EQ(t.time_s.size(), 96u);
  ASSERT_EQ(t.voiced.size(), 96u);
  ASSERT_EQ(t.confidence.size(), 96u);
  // Frame k starts at 480 k; a voiced frame's centre is (start + (W + tau) / 2) / sr.
  const double tau = 48000.0 / 220.0;
  EXPECT_NEAR(t.time_s[0], (1474 + tau) / 2 / 48000.0, 1e-6);
  EXPECT_NEAR(t.time_s[95], (45600 + (1474 + tau) / 2) / 48000.0, 1e-6);
  for (std::size_t i = 0; i < t.f0.size(); ++i) {
    EXPECT_TRUE(t.voiced[i]);
    EXPECT_NEAR(t.f0[i], 220.0, 0.05);
  }
  EXPECT_TRUE(track(x.data(), 2159).f0.empty());
  EXPECT_EQ(track(x.data(), 2160).f0.size(), 1u);
  // Unvoiced frames are centred on the whole frame.
  const std::vector<float> zeros(4000, 0.0f);
  const PitchTrack z = track(zeros.data(), 4000);
  ASSERT_EQ(z.time_s.size(), 4u);
  EXPECT_DOUBLE_EQ(z.time_s[1], (480 + 1080) / 48000.0);
  EXPECT_FALSE(z.voiced[1]);
}

TEST(PitchUnits, CentsAndRatios) {
  EXPECT_DOUBLE_EQ(hz_to_cents(440.0, 220.0), 1200.0);
  EXPECT_DOUBLE_EQ(hz_to_cents(220.0, 440.0), -1200.0);
  EXPECT_NEAR(cents_to_ratio(100.0), 1.0594630943592953, 1e-15);
  EXPECT_DOUBLE_EQ(cents_to_ratio(0.0), 1.0);
  EXPECT_NEAR(hz_to_cents(440.0 * cents_to_ratio(37.5), 440.0), 37.5, 1e-12);
}
