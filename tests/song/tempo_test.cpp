// Tempo detection: the resampler, the Mel bands, the onset envelope, the
// autocorrelation and the decision with its display scan.

#include "song/tempo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "base/error.hpp"
#include "song/key.hpp"
#include "song_signals.hpp"

namespace vk {
namespace {

// Only samples and rate are passed, so the tempo range and the prior keep their defaults.
TempoEstimate tempo_of(const std::vector<float>& x, double sr) {
  return detect_tempo(std::span<const float>(x), sr);
}

// Tempi are quantised to whole envelope lags. At 250 envelope frames per second the tempo is 60 *
// 250 / lag = 15000 / lag, so 120 BPM is exactly lag 125, while 90 BPM would need lag 166.67 and
// is reported from lag 167. The slow level is the doubled lag: 250 gives 60 BPM and 334 gives
// about 44.9.
TEST(DetectTempo, ClickTracksAt120And90Bpm) {
  struct Case {
    double bpm, reported, fast, slow;
  };
  for (const Case& c :
       {Case{120.0, 120.0, 120.0, 60.0}, Case{90.0, 15000.0 / 167, 15000.0 / 167, 15000.0 / 334}}) {
    const TempoEstimate e = tempo_of(test::click_track(c.bpm), 8000.0);
    // Exact comparison works because the expected values are the same quotient of 15000 and a
    // whole lag.
    EXPECT_EQ(e.bpm, c.reported) << c.bpm;
    EXPECT_EQ(e.meter, "duple");
    EXPECT_EQ(e.fast_bpm, c.fast);
    EXPECT_EQ(e.slow_bpm, c.slow);
    EXPECT_EQ(e.fps, 250.0);
    // Confidence is the fast level's share of the two curve values, so it passes one half once the
    // fast level is the stronger.
    EXPECT_DOUBLE_EQ(e.confidence, e.tps_fast / (e.tps_fast + e.tps_slow));
    EXPECT_GE(e.tps2_max, e.tps3_max);
  }
  // At 120 BPM the slow level (60) is inside the range and loses on its curve.
  const TempoEstimate e120 = tempo_of(test::click_track(120.0), 8000.0);
  EXPECT_LT(e120.tps_slow, e120.tps_fast);
  EXPECT_NEAR(tempo_of(test::click_track(90.0), 8000.0).bpm, 89.82, 0.005);
}

// The envelope is handed in ready made, so the sample span can stay empty. The curve is computed
// separately from the same envelope, which lets the scan's values be compared exactly with the
// curve they should be read from.
TEST(DetectTempo, DisplayScanAroundTheReportedPeriod) {
  const std::vector<float> x = test::click_track(120.0);
  const OnsetEnvelope env = onset_strength(std::span<const float>(x), 8000.0);
  const TempoCurve curve = tempo_curve(env.envelope, env.fps);
  const TempoEstimate e = detect_tempo(std::span<const float>(), 8000.0, 0.5, 1.4, 60, 200, &env);
  ASSERT_EQ(e.bpm, 120.0);
  struct Entry {
    double multiple;
    int lag;
    double bpm;
  };
  // The reported period is lag 125. The multiples give 0.33 * 125 = 41.25, taken as 41, then 62.5
  // taken as 62, then 250 and 375. The first, second and last of these tempi lie outside the 60 to
  // 200 BPM range, yet the scan still lists them.
  const Entry expected[] = {{0.33, 41, 365.85}, {0.5, 62, 241.94}, {2.0, 250, 60.0}, {3.0, 375, 40.0}};
  ASSERT_EQ(e.secondary_scan.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const TempoScanEntry& s = e.secondary_scan[i];
    EXPECT_EQ(s.multiple, expected[i].multiple);
    EXPECT_EQ(s.bpm, 15000.0 / expected[i].lag);
    EXPECT_NEAR(s.bpm, expected[i].bpm, 0.005);
    // Indexing by lag ties each entry to the curve value at that lag, so a scan that rounded 62.5
    // up to 63 would fail here as well as on the BPM.
    EXPECT_EQ(s.tps, curve.tps[static_cast<std::size_t>(expected[i].lag)]);
  }
}

// The limit applies to the length after resampling to 8 kHz, where 319 samples give an empty
// envelope and 320 do not. At 48 kHz, 1914 samples become 1914 / 6 = 319 and 1920 become 320, so
// both rates switch at the same duration.
TEST(DetectTempo, TooShortGivesTheZeroEstimate) {
  struct Case {
    std::size_t length;
    double sr;
    bool empty;
  };
  for (const Case& c : {Case{0, 8000, true}, Case{255, 8000, true}, Case{319, 8000, true},
                        Case{320, 8000, false}, Case{1914, 48000, true}, Case{1920, 48000, false}}) {
    const std::vector<double> n = test::noise(c.length, 3);
    const std::vector<float> x(n.begin(), n.end());
    EXPECT_EQ(onset_strength(std::span<const float>(x), c.sr).envelope.empty(), c.empty) << c.length;
    const TempoEstimate e = tempo_of(x, c.sr);
    // The frame rate is reported even when there is no envelope to measure.
    EXPECT_EQ(e.fps, 250.0);
    // Noise just above the limit has no tempo worth pinning down, so only the frame rate is
    // checked for it.
    if (!c.empty) continue;
    EXPECT_EQ(e.bpm, 0.0);
    EXPECT_EQ(e.confidence, 0.0);
    EXPECT_EQ(e.meter, "duple");
    EXPECT_EQ(e.fast_bpm, 0.0);
    EXPECT_EQ(e.slow_bpm, 0.0);
    EXPECT_EQ(e.tps_fast, 0.0);
    EXPECT_EQ(e.tps_slow, 0.0);
    EXPECT_EQ(e.tps2_max, 0.0);
    EXPECT_EQ(e.tps3_max, 0.0);
    EXPECT_TRUE(e.secondary_scan.empty());
  }
}

// With nothing to correlate all candidates tie, and the shortest lag of the range is reported:
// 15000 / 75 = 200 BPM. This differs from the too-short case, where the BPM is zero. Confidence
// has to come out as 0 although both curve values in its quotient are zero.
TEST(DetectTempo, SilenceAndNonFiniteSamplesGive200BpmWithNoConfidence) {
  std::vector<float> bad(80000, std::numeric_limits<float>::quiet_NaN());
  // Every third sample is infinite and the rest stay NaN, so not one finite sample is left.
  for (std::size_t i = 0; i < bad.size(); i += 3) bad[i] = std::numeric_limits<float>::infinity();
  for (const std::vector<float>& x : {std::vector<float>(480000, 0.0f), bad}) {
    // Both signals last ten seconds; the length tells which rate belongs to which.
    const TempoEstimate e = tempo_of(x, x.size() == 480000 ? 48000.0 : 8000.0);
    EXPECT_EQ(e.bpm, 200.0);
    EXPECT_EQ(e.meter, "duple");
    EXPECT_EQ(e.confidence, 0.0);
    EXPECT_EQ(e.tps2_max, e.tps3_max);
  }
}

// The clean copy holds zeros exactly where the dirty one holds NaN. Equal results therefore mean
// that a non-finite sample counts as zero and does not spread through the filters and sums.
TEST(DetectTempo, NonFiniteSamplesNeverPoisonAClickTrack) {
  std::vector<float> clean = test::click_track(120.0), dirty = clean;
  // A beat at 120 BPM is 4000 samples here, so a step of 4001 moves the holes by one sample per
  // beat.
  for (std::size_t i = 37; i < clean.size(); i += 4001) {
    clean[i] = 0.0f;
    dirty[i] = std::numeric_limits<float>::quiet_NaN();
  }
  const TempoEstimate a = tempo_of(clean, 8000.0), b = tempo_of(dirty, 8000.0);
  EXPECT_EQ(a.bpm, b.bpm);
  EXPECT_EQ(a.confidence, b.confidence);
  EXPECT_EQ(b.bpm, 120.0);
}

TEST(DetectTempo, EqualDupleAndTripleMaximaAreDuple) {
  // An envelope of 100 frames has no autocorrelation beyond lag 99, so for
  // every candidate (75 .. 250) both combinations reduce to TPS(c): equal
  // maxima that are not zero.
  const std::vector<double> env = test::noise(100, 11, 1.0);
  // The same envelope goes both to tempo_curve and to detect_tempo, so the curve below is the one
  // the decision is made on.
  OnsetEnvelope onset{env, 250.0};
  const TempoCurve curve = tempo_curve(env, 250.0);
  // The smallest lags read besides the candidate itself are 2 * 75 - 1 = 149 and 3 * 75 - 1 = 224,
  // both past lag 99. This check makes sure the tie really exists before the decision is tested on
  // it.
  ASSERT_EQ(curve.tps2, curve.tps3);
  const TempoEstimate e = detect_tempo(std::span<const float>(), 48000.0, 0.5, 1.4, 60, 200, &onset);
  EXPECT_GT(e.tps2_max, 0.0);
  EXPECT_EQ(e.tps2_max, e.tps3_max);
  EXPECT_EQ(e.meter, "duple");
  // max_element returns the first of equal maxima, so the expected tempo comes from the shortest
  // lag among the best.
  const auto best = std::max_element(curve.tps2.begin(), curve.tps2.end());
  EXPECT_EQ(e.fast_bpm, 15000.0 / curve.cand[static_cast<std::size_t>(best - curve.tps2.begin())]);
}

// Neither input has a known right answer, so only the bounds count: a tempo within the default
// range and a confidence that is a number.
TEST(DetectTempo, NoiseAndClippedAudioGiveFiniteEstimates) {
  const std::vector<double> n = test::noise(480000, 5);
  std::vector<float> noisy(n.begin(), n.end()), clipped = test::click_track(90.0, 10.0, 48000.0);
  // A gain of 50 before the clamp flattens whatever exceeds 0.02 in magnitude to full scale.
  for (float& v : clipped) v = std::clamp(v * 50.0f, -1.0f, 1.0f);
  for (const std::vector<float>* x : {&noisy, &clipped}) {
    const TempoEstimate e = tempo_of(*x, 48000.0);
    EXPECT_GE(e.bpm, 60.0);
    EXPECT_LE(e.bpm, 200.0);
    EXPECT_TRUE(std::isfinite(e.confidence));
  }
}

// The range of 60 to 200 BPM becomes lags 15000 / 200 = 75 up to 15000 / 60 = 250, both ends
// included, hence 250 - 75 + 1 = 176 candidates.
TEST(TempoCurve, LagRangeAndThePrior) {
  const std::vector<double> env = test::noise(2000, 4);
  const TempoCurve c = tempo_curve(env, 250.0);
  EXPECT_EQ(c.lag_lo, 75);
  EXPECT_EQ(c.lag_hi, 250);
  // The triple sum reads up to lag 3 * 250 + 1 = 751, so the arrays need 752 entries. Shortening
  // them would put the last candidate's neighbour out of bounds.
  ASSERT_EQ(c.ac.size(), 752u);
  ASSERT_EQ(c.tps.size(), 752u);
  ASSERT_EQ(c.cand.size(), 176u);
  EXPECT_EQ(c.cand.front(), 75);
  EXPECT_EQ(c.cand.back(), 250);
  EXPECT_EQ(c.ac[0], 1.0);
  // Lag zero has no logarithm for the prior to use, so its weight is set to 0.
  EXPECT_EQ(c.W[0], 0.0);
  EXPECT_EQ(c.W[125], 1.0);  // 0.5 s: the prior's centre
  // Lag 250 is 1 s, one octave above the 0.5 s centre. The prior is a Gaussian over octaves with
  // width 1.4, which gives exp(-0.5 * (1 / 1.4)^2).
  EXPECT_NEAR(c.W[250], std::exp(-0.5 / (1.4 * 1.4)), 1e-15);
  for (std::size_t i = 0; i < c.cand.size(); ++i) {
    const std::size_t l = static_cast<std::size_t>(c.cand[i]);
    // The duple sum adds the doubled lag at half weight and its two neighbours at a quarter each,
    // so a period that is off by a fraction of a frame still collects its double.
    EXPECT_NEAR(c.tps2[i], c.tps[l] + 0.5 * c.tps[2 * l] + 0.25 * (c.tps[2 * l - 1] + c.tps[2 * l + 1]),
                1e-15);
    // The triple sum gives the tripled lag and both neighbours the same weight of 0.33.
    EXPECT_NEAR(c.tps3[i], c.tps[l] + 0.33 * (c.tps[3 * l] + c.tps[3 * l - 1] + c.tps[3 * l + 1]), 1e-15);
  }
  // Equal limits both map to lag 15000 / 100 = 150, yet the upper end comes out as 151, so the
  // range does not shrink to a single lag.
  const TempoCurve narrow = tempo_curve(env, 250.0, 0.5, 1.4, 100.0, 100.0);
  EXPECT_EQ(narrow.lag_lo, 150);
  EXPECT_EQ(narrow.lag_hi, 151);
}

// The onset envelope evaluated straight from its definition at 8 kHz: a
// direct DFT of each Hann-windowed 256-sample frame, the Mel bands as a plain
// weighted sum, dB with the 40 dB floor, the positive rises, the one-pole
// high-pass, the 31-tap Gaussian and the unit deviation.
std::vector<double> slow_onset(const std::vector<double>& x) {
  // A hop of 32 samples at 8 kHz gives the 250 frames per second, and a real signal of 256 samples
  // has 129 distinct bins.
  const int n = 256, hop = 32, bins = n / 2 + 1;
  // The bands come from the tested library itself, so this reference checks the steps around them;
  // the filterbank has its own test below.
  const auto fb = mel_filterbank(n, 8000.0);
  std::vector<std::vector<double>> db;
  // The loudest value is taken over all frames and bands, so the floor can only be applied in a
  // second pass once every frame is known.
  double top = -HUGE_VAL;
  for (std::size_t start = 0; start + n <= x.size(); start += hop) {
    std::vector<double> mag(bins);
    for (int k = 0; k < bins; ++k) {
      double re = 0.0, im = 0.0;
      for (int i = 0; i < n; ++i) {
        // The window divides by n - 1, which makes it symmetric with zeros at both ends. A
        // periodic window dividing by n would miss the tight tolerance.
        const double v = x[start + i] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n - 1)));
        re += v * std::cos(2.0 * std::numbers::pi * i * k / n);
        im -= v * std::sin(2.0 * std::numbers::pi * i * k / n);
      }
      mag[k] = std::sqrt(re * re + im * im);
    }
    std::vector<double> row;
    for (const auto& band : fb) {
      double v = 0.0;
      for (int k = 0; k < bins; ++k) v += band[k] * mag[k];
      // The lower bound of 1e-10 keeps log10 away from zero and limits an empty band to -200 dB.
      row.push_back(20.0 * std::log10(std::max(v, 1e-10)));
      top = std::max(top, row.back());
    }
    db.push_back(row);
  }
  for (auto& row : db)
    for (double& d : row) d = std::max(d, top - 40.0);
  std::vector<double> env;
  // Each value compares a frame with the one before it, so n frames give n - 1 rises. Falls count
  // as zero and do not cancel rises in other bands.
  for (std::size_t i = 1; i < db.size(); ++i) {
    double rise = 0.0;
    for (std::size_t b = 0; b < db[i].size(); ++b) rise += std::max(0.0, db[i][b] - db[i - 1][b]);
    env.push_back(rise);
  }
  std::vector<double> hp(env.size());
  // Before the first frame both the input and the output count as zero, so hp[0] equals env[0].
  for (std::size_t i = 0; i < env.size(); ++i)
    hp[i] = env[i] - (i ? env[i - 1] : 0.0) + 0.99 * (i ? hp[i - 1] : 0.0);
  std::vector<double> kernel(31);
  // The standard deviation is 5 frames, or 20 ms, and the kernel is cut off at three deviations on
  // each side.
  for (int m = -15; m <= 15; ++m) kernel[m + 15] = std::exp(-0.5 * (m / 5.0) * (m / 5.0));
  const double ksum = std::accumulate(kernel.begin(), kernel.end(), 0.0);
  std::vector<double> smooth(hp.size(), 0.0);
  for (std::size_t i = 0; i < hp.size(); ++i)
    for (int m = -15; m <= 15; ++m) {
      const long j = static_cast<long>(i) + m;
      // Positions outside the signal count as zero, while the kernel keeps its full sum, so values
      // near the ends are pulled down.
      if (j >= 0 && j < static_cast<long>(hp.size())) smooth[i] += kernel[15 - m] / ksum * hp[j];
    }
  const double mean = std::accumulate(smooth.begin(), smooth.end(), 0.0) / smooth.size();
  double var = 0.0;
  for (double v : smooth) var += (v - mean) * (v - mean);
  const double sd = std::sqrt(var / smooth.size());
  // The mean serves only to measure the deviation; it is not subtracted from the result.
  for (double& v : smooth) v /= sd;
  return smooth;
}

TEST(OnsetStrength, AgreesWithADirectDftOnRandomSignals) {
  for (unsigned seed : {31u, 32u}) {
    // Noise whose loudness steps every 0.1 s, so the rises are not all floor.
    std::vector<double> x = test::noise(4000, seed);
    // The five blocks of 800 samples get the gains 0.2, 1.2, 2.2, 0.2 and 1.2, so there are both
    // rises and falls.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] *= 0.2 + static_cast<double>((i / 800) % 3);
    const OnsetEnvelope fast = onset_strength(std::span<const double>(x), 8000.0);
    const std::vector<double> slow = slow_onset(x);
    ASSERT_EQ(fast.envelope.size(), slow.size());
    double scale = 0.0;
    for (double v : slow) scale = std::max(scale, std::abs(v));
    // The tolerance scales with the largest magnitude, since values near zero would make a
    // relative check per entry meaningless.
    for (std::size_t i = 0; i < slow.size(); ++i) ASSERT_NEAR(fast.envelope[i], slow[i], 1e-9 * scale) << i;
  }
}

// The lengths cover an envelope shorter than the smallest candidate lag, one barely longer than
// the 752 lags kept, and a long one.
TEST(TempoCurve, AutocorrelationAgreesWithThePlainSum) {
  for (std::size_t len : {50u, 777u, 3000u}) {
    const std::vector<double> env = test::noise(len, static_cast<unsigned>(len), 2.0);
    const TempoCurve c = tempo_curve(env, 250.0);
    const double mean = std::accumulate(env.begin(), env.end(), 0.0) / len;
    std::vector<double> raw(c.ac.size(), 0.0);
    // Lags at or beyond the envelope's length have no overlapping pairs and stay zero, which is
    // what the curve must hold there too.
    for (std::size_t lag = 0; lag < raw.size() && lag < len; ++lag)
      for (std::size_t t = 0; t + lag < len; ++t) raw[lag] += (env[t] - mean) * (env[t + lag] - mean);
    // Dividing by the value at lag zero makes the curve independent of the envelope's scale.
    for (std::size_t lag = 0; lag < raw.size(); ++lag) EXPECT_NEAR(c.ac[lag], raw[lag] / raw[0], 1e-9) << lag;
  }
  const TempoCurve empty = tempo_curve({}, 250.0);
  EXPECT_TRUE(std::all_of(empty.ac.begin(), empty.ac.end(), [](double v) { return v == 0.0; }));
}

TEST(OnsetStrength, LengthsAndUnitDeviation) {
  const std::vector<float> x = test::click_track(120.0);
  const OnsetEnvelope e = onset_strength(std::span<const float>(x), 8000.0);
  EXPECT_EQ(e.fps, 250.0);
  // This is 79744 / 32 = 2492 rises out of 2493 frames.
  ASSERT_EQ(e.envelope.size(), (80000u - 256u) / 32u);  // frames - 1
  const double mean = std::accumulate(e.envelope.begin(), e.envelope.end(), 0.0) / e.envelope.size();
  double var = 0.0;
  for (double v : e.envelope) var += (v - mean) * (v - mean);
  EXPECT_NEAR(std::sqrt(var / e.envelope.size()), 1.0, 1e-12);
  // An envelope shorter than the 31-tap smoothing comes out at its length.
  const std::vector<double> n = test::noise(256 + 9 * 32, 9);
  EXPECT_EQ(onset_strength(std::span<const double>(n), 8000.0).envelope.size(), 31u);
  // Silence stays all zero (no division by a zero deviation).
  const std::vector<float> quiet(16000, 0.0f);
  const OnsetEnvelope q = onset_strength(std::span<const float>(quiet), 8000.0);
  EXPECT_TRUE(std::all_of(q.envelope.begin(), q.envelope.end(), [](double v) { return v == 0.0; }));
}

TEST(MelFilterbank, AreaNormalisedTriangles) {
  // Bins are 8000 / 256 = 31.25 Hz apart, so narrow neighbouring bands may peak in the same bin.
  // That is why the centres below are compared with >= and not >.
  const auto fb = mel_filterbank(256, 8000.0);
  ASSERT_EQ(fb.size(), 40u);
  for (const auto& row : fb) {
    ASSERT_EQ(row.size(), 129u);
    // Each band sums to one, so a wide band is not louder merely because it covers more bins.
    EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-12);
    EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](double w) { return w >= 0.0; }));
    // One rise and one fall: no weight after the peak grows again.
    const auto peak = std::max_element(row.begin(), row.end());
    // The end of the range is exclusive, so peak + 1 brings the peak itself into the check.
    EXPECT_TRUE(std::is_sorted(row.begin(), peak + 1));
    EXPECT_TRUE(std::is_sorted(peak, row.end(), std::greater<>()));
  }
  // The band centres climb with the band index.
  for (std::size_t b = 1; b < fb.size(); ++b)
    EXPECT_GE(std::max_element(fb[b].begin(), fb[b].end()) - fb[b].begin(),
              std::max_element(fb[b - 1].begin(), fb[b - 1].end()) - fb[b - 1].begin());
  // Bands with no width stay zero.
  for (const auto& row : mel_filterbank(256, 8000.0, 4, 1000.0, 1000.0))
    EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](double w) { return w == 0.0; }));
}

// resample straight from its definition: the taps, the centred filter as a
// plain sum and the interpolation at i / ratio.
std::vector<double> slow_resample(const std::vector<double>& x, double sr, double target) {
  std::vector<double> f = x;
  // The low-pass runs only when the rate goes down; going up, the interpolation works on the
  // untouched input.
  if (target < sr) {
    // The cutoff is in cycles per input sample. From 48 kHz to 8 kHz it is 0.075, or 3600 Hz, a
    // little below the new limit of 4000 Hz.
    const double c = 0.45 * target / sr;
    std::vector<double> h(97);
    for (int k = 0; k < 97; ++k) {
      // Tap 48 is the centre. There u is 0 and the sinc would be 0 / 0, so its limit of 1 is put
      // in.
      const double u = 2 * c * (k - 48);
      h[k] = 2 * c * (u == 0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u)) *
             (0.54 - 0.46 * std::cos(2 * std::numbers::pi * k / 96));
    }
    // Dividing by the sum gives a constant signal a gain of one.
    const double sum = std::accumulate(h.begin(), h.end(), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
      double acc = 0.0;
      for (int k = 0; k < 97; ++k) {
        const long j = static_cast<long>(i) + k - 48;
        if (j >= 0 && j < static_cast<long>(x.size())) acc += h[k] / sum * x[static_cast<std::size_t>(j)];
      }
      f[i] = acc;
    }
  }
  const double ratio = target / sr;
  // The length is computed in whole numbers, multiplying first and rounding down: 4410 * 8000 /
  // 44100 = 800.
  std::vector<double> y(x.size() * static_cast<std::size_t>(target) / static_cast<std::size_t>(sr));
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double pos = i / ratio;
    const std::size_t j = static_cast<std::size_t>(pos);
    // A position at or after the last sample has no right-hand neighbour, so the last sample is
    // held.
    y[i] = j + 1 >= f.size() ? f.back() : f[j] + (pos - j) * (f[j + 1] - f[j]);
  }
  return y;
}

TEST(Resample, AgreesWithTheDirectFormula) {
  struct Case {
    double sr, target;
  };
  // The pairs cover a whole ratio, a fractional one, a step up without the filter, and a step down
  // by a little more than two.
  for (const Case& c : {Case{48000, 8000}, Case{44100, 8000}, Case{44100, 48000}, Case{96000, 44100}}) {
    const std::vector<double> x = test::noise(4410, 21);
    const std::vector<double> fast = resample(std::span<const double>(x), c.sr, c.target);
    const std::vector<double> slow = slow_resample(x, c.sr, c.target);
    ASSERT_EQ(fast.size(), slow.size()) << c.sr << " -> " << c.target;
    const double scale = *std::max_element(slow.begin(), slow.end());
    for (std::size_t i = 0; i < fast.size(); ++i) ASSERT_NEAR(fast[i], slow[i], 1e-9 * scale) << i;
  }
}

TEST(Resample, LengthsAndPassThrough) {
  const std::vector<double> second = test::noise(48000, 2);
  EXPECT_EQ(resample(std::span<const double>(second), 48000, 8000).size(), 8000u);
  // The lengths around one second check the rounding: 44099 samples give 47998 and 44101 give
  // 48001. A single sample must still give one.
  for (std::size_t len : {1u, 44099u, 44100u, 44101u, 123457u}) {
    const std::vector<double> x(len, 0.5);
    EXPECT_EQ(resample(std::span<const double>(x), 44100, 48000).size(), len * 48000 / 44100) << len;
  }
  // Equal rates and empty signals come back unchanged.
  EXPECT_EQ(resample(std::span<const double>(second), 48000, 48000), second);
  EXPECT_TRUE(resample(std::span<const double>(), 48000, 8000).empty());
  // Going up is interpolation alone: the input's samples survive at i / ratio.
  const std::vector<double> up = resample(std::span<const double>(second), 24000, 48000);
  // At twice the rate each even output falls exactly on an input sample, so no rounding is allowed
  // for.
  for (std::size_t i = 0; i + 2 < up.size(); i += 2) ASSERT_EQ(up[i], second[i / 2]);
}

TEST(Resample, TheLowPassKeepsTheBandAndStopsAliases) {
  const std::vector<double> h = resample_taps(48000, 8000);
  ASSERT_EQ(h.size(), 97u);
  EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-15);
  // Mirrored taps delay all frequencies equally, so the centred filter does not shift onsets in
  // time.
  for (std::size_t k = 0; k < 48; ++k) EXPECT_EQ(h[k], h[96 - k]);
  auto rms_out = [](double hz) {
    const std::vector<float> x = test::tone(hz, 1.0, 48000.0);
    const std::vector<double> y = resample(std::span<const float>(x), 48000, 8000);
    double s = 0.0;
    // The 200 samples dropped at each end are far more than the filter's edge effect, which is 48
    // input or 8 output samples.
    for (std::size_t i = 200; i + 200 < y.size(); ++i) s += y[i] * y[i];
    return std::sqrt(s / (y.size() - 400));
  };
  // A sine with a peak of 0.5 has an RMS of 0.5 / sqrt(2).
  EXPECT_NEAR(rms_out(1000.0), 0.5 / std::sqrt(2.0), 0.01);  // in the pass band
  EXPECT_LT(rms_out(6000.0), 0.005);                         // would alias to 2 kHz
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// Each call has one impossible argument that would otherwise lead to a division by zero, an empty
// range or a loop that does not advance. The caller has to get a ValueError it can handle.
TEST(SongArguments, NonsenseGeometryIsRefusedNotACrash) {
  const std::vector<double> x(5000, 0.1);
  const std::span<const double> s(x);
  EXPECT_THROW(resample(s, 0.0, 8000.0), ValueError);
  EXPECT_THROW(resample(s, 48000.0, -1.0), ValueError);
  // NaN compares false with everything, so a plain test for sr <= 0 would let it through.
  EXPECT_THROW(resample(s, std::nan(""), 8000.0), ValueError);
  EXPECT_THROW(tempo_curve(x, 0.0), ValueError);
  EXPECT_THROW(tempo_curve(x, 250.0, 0.5, 1.4, 0.0, 200.0), ValueError);
  EXPECT_THROW(tempo_curve(x, 250.0, 0.5, 1.4, 120.0, 100.0), ValueError);
  EXPECT_THROW(chromagram(s, 48000.0, 4096, 0), ValueError);
  EXPECT_THROW(chromagram(s, 0.0), ValueError);
  const std::vector<std::array<double, 12>> rows(3);
  const std::vector<double> two_times = {0.0, 1.0};
  // Three chroma rows come with only two times, so the rows cannot be paired with their moments.
  EXPECT_THROW(chroma_vector(rows, &two_times, 1.0), ValueError);
  EXPECT_THROW(detect_tempo(std::span<const double>(x), 48000.0, 0.5, 1.4, -5.0, 200.0), ValueError);
}

}  // namespace
}  // namespace vk
