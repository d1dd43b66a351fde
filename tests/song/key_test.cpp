// Key detection: framing, the pitch-class map, the distributions, the scores,
// the blend with the front-weighted distribution, and the tie and refusal rules.

#include "song/key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/error.hpp"
#include "song_signals.hpp"

namespace vk {
namespace {

using Row = std::array<double, 12>;

// Fixes the rate at 48 kHz and leaves the onset time constant and the ready-made chromagram at
// their defaults; tests that need those call detect_key directly.
KeyEstimate key_of(const std::vector<float>& x, std::string_view profile = DEFAULT_PROFILE,
                   double weight = KEY_ONSET_WEIGHT) {
  return detect_key(std::span<const float>(x), 48000.0, profile, weight);
}

TEST(Chromagram, FramesStartEveryHopWhileAWholeFrameFits) {
  struct Case {
    std::size_t length;
    std::size_t frames;
  };
  // Input shorter than one 4096-sample frame, even empty, still yields one frame. After that a
  // frame counts only if it fits whole: 6143 is one sample short of 4096 + 2048, and 384000 gives
  // floor(379904 / 2048) + 1 = 186.
  for (const Case& c : {Case{0, 1}, Case{100, 1}, Case{4095, 1}, Case{4096, 1}, Case{6143, 1}, Case{6144, 2},
                        Case{384000, 186}}) {
    const std::vector<double> x(c.length, 0.25);
    const Chromagram cg = chromagram(std::span<const double>(x));
    ASSERT_EQ(cg.chroma.size(), c.frames) << c.length;
    ASSERT_EQ(cg.times.size(), c.frames);
    for (std::size_t i = 0; i < c.frames; ++i) EXPECT_DOUBLE_EQ(cg.times[i], i * 2048.0 / 48000.0);
  }
}

TEST(Chromagram, KeptBinsAndTheirNearestNote) {
  const std::vector<int> classes = chroma_bin_classes(48000.0, 4096);
  ASSERT_EQ(classes.size(), 2049u);
  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < classes.size(); ++k)
    if (classes[k] >= 0) kept.push_back(k);
  // Bins are 48000 / 4096 = 11.72 Hz apart, so bin 4 (46.9 Hz) falls below the range and bin 427
  // (5003.9 Hz) above it. The count 426 - 5 + 1 = 422 shows that there are no gaps between the two
  // ends.
  EXPECT_EQ(kept.front(), 5u);   // 58.6 Hz
  EXPECT_EQ(kept.back(), 426u);  // 4992.2 Hz
  EXPECT_EQ(kept.size(), 422u);
  // A bin exactly at 440 Hz is an A.
  EXPECT_EQ(chroma_bin_classes(440.0 * 4096 / 40, 4096)[40], 9);
}

TEST(Chromagram, HalfwayBetweenTwoNotesGoesToTheEvenNote) {
  // Frequencies whose note number evaluates to exactly 68.5 (between G#4 = 68
  // and A4 = 69) and 69.5 (A4 and A#4 = 70); bin 1 of a 4096-point frame at
  // 4096 x f Hz sits exactly on f.
  struct Case {
    double hz, note;
    int pitch_class;
  };
  for (const Case& c : {Case{427.4740541075866, 68.5, 8}, Case{452.8929841231365, 69.5, 10}}) {
    // The comparison is exact on purpose: if the expression were off by one rounding step, the
    // case would no longer be a tie and would test ordinary rounding.
    ASSERT_EQ(69.0 + 12.0 * std::log2(c.hz / 440.0), c.note);
    // Rounding to even gives 68 % 12 = 8 and 70 % 12 = 10. Rounding halves up would turn the first
    // into 9, and rounding them down would turn the second into 9, so the pair rules out both.
    EXPECT_EQ(chroma_bin_classes(c.hz * 4096, 4096)[1], c.pitch_class) << c.hz;
  }
}

TEST(Chromagram, APureToneLandsOnA) {
  const KeyEstimate e = key_of(test::tone(440.0, 2.0));
  const Row& c = e.chroma;
  EXPECT_EQ(std::max_element(c.begin(), c.end()) - c.begin(), 9);
  // The window spreads the tone into nearby bins and the log compression lifts weak ones, so G#
  // and A# may hold a share, but less than a third of A's.
  EXPECT_GT(c[9], 3.0 * c[8]);
  EXPECT_GT(c[9], 3.0 * c[10]);
  // Sums the nine classes other than G#, A and A#.
  double far = 0.0;
  for (int p = 0; p < 12; ++p)
    if (p < 8 || p > 10) far += c[static_cast<std::size_t>(p)];
  EXPECT_LT(far, 0.06);
  EXPECT_NEAR(std::accumulate(c.begin(), c.end(), 0.0), 1.0, 1e-12);
}

// The chromagram evaluated straight from its definition: a direct DFT of each
// Hann-windowed frame, magnitudes of the kept bins, compression and pooling.
Chromagram slow_chromagram(const std::vector<double>& x, double sr) {
  const int n = CHROMA_NFFT, hop = CHROMA_HOP;
  // One period of cosine and sine is enough for every bin, because the angles of a DFT repeat
  // after n steps.
  std::vector<double> cos_t(n), sin_t(n), w(n);
  for (int i = 0; i < n; ++i) {
    cos_t[i] = std::cos(2.0 * std::numbers::pi * i / n);
    sin_t[i] = std::sin(2.0 * std::numbers::pi * i / n);
    // This is the symmetric Hann window, with zeros at both ends; dividing by n instead of n - 1
    // would give slightly different magnitudes and break the 1e-9 agreement.
    w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n - 1));
  }
  Chromagram out;
  // Takes whole frames only and does no padding, so the caller must pass at least n samples to get
  // a row.
  for (std::size_t start = 0; start + n <= x.size(); start += hop) {
    std::vector<double> mag(n / 2 + 1, 0.0);
    double peak = 0.0;
    for (int k = 0; k <= n / 2; ++k) {
      const double f = k * sr / n;
      // Skipped bins stay out of the peak too, so energy outside the range cannot change the
      // compression.
      if (f < CHROMA_FMIN || f > CHROMA_FMAX) continue;
      double re = 0.0, im = 0.0;
      for (int i = 0; i < n; ++i) {
        // Reduces the angle index to one period: with n = 4096, i = 3000 and k = 2, 6000 becomes
        // 1904.
        const int m = static_cast<int>((static_cast<long long>(i) * k) % n);
        re += x[start + i] * w[i] * cos_t[m];
        im -= x[start + i] * w[i] * sin_t[m];
      }
      mag[k] = std::sqrt(re * re + im * im);
      peak = std::max(peak, mag[k]);
    }
    Row row{};
    for (int k = 0; k <= n / 2; ++k) {
      const double f = k * sr / n;
      if (f < CHROMA_FMIN || f > CHROMA_FMAX) continue;
      // In the default rounding mode nearbyint sends halves to the even note, the rule the halfway
      // test checks.
      const int note = static_cast<int>(std::nearbyint(69.0 + 12.0 * std::log2(f / 440.0)));
      // Dividing by the frame's own peak removes its loudness before compression. The peak must
      // not be zero, which the noise input provides for.
      row[static_cast<std::size_t>(((note % 12) + 12) % 12)] += std::log(1.0 + CHROMA_GAMMA * mag[k] / peak);
    }
    const double total = std::accumulate(row.begin(), row.end(), 0.0);
    for (double& v : row) v /= total;
    out.chroma.push_back(row);
    out.times.push_back(static_cast<double>(start) / sr);
  }
  return out;
}

TEST(Chromagram, AgreesWithADirectDftOnRandomSignals) {
  for (unsigned seed : {1u, 2u}) {
    // One frame plus two hops gives exactly three frames, so later start positions and times are
    // compared as well as the first.
    const std::vector<double> x = test::noise(CHROMA_NFFT + 2 * CHROMA_HOP, seed);
    const Chromagram fast = chromagram(std::span<const double>(x), 44100.0);
    const Chromagram slow = slow_chromagram(x, 44100.0);
    ASSERT_EQ(fast.chroma.size(), slow.chroma.size());
    for (std::size_t i = 0; i < fast.chroma.size(); ++i) {
      // The tolerance is relative to the frame's largest share, since the FFT and the direct sum
      // add in different orders and round differently.
      const double scale = *std::max_element(slow.chroma[i].begin(), slow.chroma[i].end());
      for (std::size_t c = 0; c < 12; ++c) EXPECT_NEAR(fast.chroma[i][c], slow.chroma[i][c], 1e-9 * scale);
      EXPECT_EQ(fast.times[i], slow.times[i]);
    }
  }
}

TEST(ChromaVector, MeanOrFrontWeightedAndSumNormalised) {
  const std::vector<Row> rows = {Row{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                 Row{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  const Row mean = chroma_vector(rows);
  EXPECT_DOUBLE_EQ(mean[0], 0.5);
  EXPECT_DOUBLE_EQ(mean[1], 0.5);
  // Without times the index is the time: weights 1 and exp(-1 / tau).
  const Row by_index = chroma_vector(rows, nullptr, 2.0);
  const double w1 = std::exp(-0.5);
  // The weights are 1 and exp(-0.5) = 0.607, so after normalising the shares are about 0.622 and
  // 0.378.
  EXPECT_NEAR(by_index[0], 1.0 / (1.0 + w1), 1e-15);
  EXPECT_NEAR(by_index[1], w1 / (1.0 + w1), 1e-15);
  const std::vector<double> times = {0.0, 3.0};
  const Row by_time = chroma_vector(rows, &times, 1.0);
  // The second row lies 3 s in with a time constant of 1 s, so its share is 0.0498 / 1.0498, about
  // 0.047.
  EXPECT_NEAR(by_time[1], std::exp(-3.0) / (1.0 + std::exp(-3.0)), 1e-15);
  // With no rows, or only zeros, there is no sum to normalise by; the result must be all zeros
  // rather than NaN.
  EXPECT_EQ(chroma_vector({}), Row{});
  EXPECT_EQ(chroma_vector({Row{}}, nullptr, 1.0), Row{});
}

TEST(KeyScores, EveryProfileFindsItsOwnRotationWithCorrelationOne) {
  for (const KeyProfile& p : key_profiles()) {
    for (int tonic : {0, 2, 9}) {
      for (const char* mode : {"major", "minor"}) {
        const auto& table = std::string(mode) == "major" ? p.major : p.minor;
        Row v{};
        // Moves the table up so its tonic entry lands on the chosen class: for tonic 9, entry 0
        // goes to class 9 and entry 4 wraps to class 1.
        for (int i = 0; i < 12; ++i)
          v[static_cast<std::size_t>((i + tonic) % 12)] = table[static_cast<std::size_t>(i)];
        const std::vector<KeyScore> s = key_scores(v, p.name);
        ASSERT_EQ(s.size(), 24u);
        const auto best = std::max_element(
            s.begin(), s.end(), [](const KeyScore& a, const KeyScore& b) { return a.score < b.score; });
        EXPECT_EQ(best->pitch_class, tonic) << p.name << " " << mode;
        EXPECT_EQ(best->mode, mode) << p.name;
        // A profile correlated with its own copy gives 1, the highest value a correlation can
        // reach, up to rounding.
        EXPECT_NEAR(best->score, 1.0, 1e-12);
      }
    }
  }
}

TEST(KeyScores, InsertionOrderIsMajorCUpwardThenMinor) {
  const std::vector<KeyScore> s = key_scores(Row{3, 0, 1, 0, 2, 1, 0, 2, 0, 1, 0, 1});
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(s[static_cast<std::size_t>(i)].pitch_class, i % 12);
    EXPECT_EQ(s[static_cast<std::size_t>(i)].mode, i < 12 ? "major" : "minor");
  }
  // Index 21 is 12 + 9, the minor key on class 9.
  EXPECT_EQ(s[21].name(), "A minor");
  EXPECT_EQ(PROFILE_NAMES, (std::vector<std::string>{"KK", "AE", "BB", "TKP", "simple"}));
}

TEST(KeyScores, UnknownProfileIsRefusedWithTheKnownList) {
  const std::string text = "unknown key profile 'XYZ'; known: ['KK', 'AE', 'BB', 'TKP', 'simple']";
  try {
    // The distribution is all zeros, so the name must be checked even when there is nothing to
    // correlate.
    key_scores(Row{}, "XYZ");
    FAIL() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
  const std::vector<float> x(8192, 0.1f);
  EXPECT_THROW(key_of(x, "XYZ"), ValueError);
}

TEST(DetectKey, SilenceIsCMajorWithNoConfidence) {
  // No sample here is finite, so nothing is left once such samples count as silence.
  std::vector<float> nan_signal(48000, std::numeric_limits<float>::quiet_NaN());
  nan_signal[7] = std::numeric_limits<float>::infinity();
  for (const std::vector<float>& x :
       {std::vector<float>(384000, 0.0f), std::vector<float>(10, 0.0f), nan_signal}) {
    for (double weight : {0.0, 0.7}) {
      const KeyEstimate e = key_of(x, "BB", weight);
      EXPECT_EQ(e.tonic, "C");
      EXPECT_EQ(e.mode, "major");
      EXPECT_EQ(e.confidence, 0.0);
      EXPECT_EQ(e.score, 0.0);
      // All 24 scores are equal at zero, so insertion order decides: C major first, C# major
      // second.
      EXPECT_EQ(e.runner_up, "C# major");
      EXPECT_EQ(e.runner_up_score, 0.0);
      EXPECT_EQ(e.profile, "BB");
      EXPECT_EQ(e.chroma, Row{});
    }
  }
}

TEST(DetectKey, FrontWeightingTellsALoopFromItsRelativeMinor) {
  const std::vector<float> major = test::c_major_loop(), minor = test::a_minor_loop();
  struct Case {
    const std::vector<float>* loop;
    double weight;
    const char* tonic;
    const char* mode;
  };
  // Both loops hold the same four chords, so the plain average hears C major in each. Only the
  // weight on the opening chord separates them.
  for (const Case& c : {Case{&major, 0.0, "C", "major"}, Case{&minor, 0.0, "C", "major"},
                        Case{&major, 0.7, "C", "major"}, Case{&minor, 0.7, "A", "minor"}}) {
    const KeyEstimate e = key_of(*c.loop, "BB", c.weight);
    EXPECT_EQ(e.tonic, c.tonic) << c.weight;
    EXPECT_EQ(e.mode, c.mode) << c.weight;
    EXPECT_GT(e.confidence, 0.0);
    EXPECT_LE(e.confidence, 1.0);
    // Confidence is the lead over the runner-up as a part of the room left above it: scores of 0.9
    // and 0.8 would give 0.1 / 0.2 = 0.5.
    EXPECT_DOUBLE_EQ(e.confidence, (e.score - e.runner_up_score) / (1.0 - e.runner_up_score));
  }
}

TEST(DetectKey, WithoutWeightingItIsThePlainAverageScoring) {
  const std::vector<float> x = test::a_minor_loop();
  const Chromagram cg = chromagram(std::span<const float>(x));
  const Row glob = chroma_vector(cg.chroma);
  std::vector<KeyScore> s = key_scores(glob);
  // The sort must be stable so that equal scores keep insertion order, as detect_key's ranking
  // does.
  std::stable_sort(s.begin(), s.end(),
                   [](const KeyScore& a, const KeyScore& b) { return a.score > b.score; });
  const KeyEstimate plain = key_of(x, "BB", 0.0), blended = key_of(x, "BB", 0.7);
  EXPECT_EQ(plain.tonic + " " + plain.mode, s[0].name());
  EXPECT_EQ(plain.score, s[0].score);
  EXPECT_EQ(plain.runner_up, s[1].name());
  EXPECT_EQ(plain.runner_up_score, s[1].score);
  // The reported distribution is the plain average whatever the weighting.
  EXPECT_EQ(plain.chroma, glob);
  EXPECT_EQ(blended.chroma, glob);
  // A chromagram passed in is used as it is: the signal is not read.
  const KeyEstimate given = detect_key(std::span<const float>(), 48000.0, "BB", 0.7, ONSET_TAU_S, &cg);
  // The span is empty, so reading it would give the C major of silence instead of the loop's key.
  EXPECT_EQ(given.tonic, blended.tonic);
  EXPECT_EQ(given.score, blended.score);
  EXPECT_EQ(given.chroma, blended.chroma);
}

TEST(DetectKey, EqualScoresKeepInsertionOrderAndGiveNoConfidence) {
  // A diminished seventh chord repeats every three semitones, so keys three
  // semitones apart correlate equally; with the "simple" profile the sums are
  // exact and the equal scores are bit for bit equal.
  const Chromagram cg{{Row{0.25, 0, 0, 0.25, 0, 0, 0.25, 0, 0, 0.25, 0, 0}}, {0.0}};
  const std::vector<KeyScore> s = key_scores(chroma_vector(cg.chroma), "simple");
  const KeyEstimate e = detect_key(std::span<const float>(), 48000.0, "simple", 0.0, ONSET_TAU_S, &cg);
  const KeyScore& best = *std::max_element(s.begin(), s.end(), [](const KeyScore& a, const KeyScore& b) {
    return a.score < b.score;
  });  // the first of the maxima
  ASSERT_EQ(e.score, best.score);
  // Without a tie at the top the checks below would pass or fail for reasons unrelated to
  // tie-breaking.
  ASSERT_EQ(e.runner_up_score, e.score) << "the fixture needs a tie at the top";
  EXPECT_EQ(e.tonic + " " + e.mode, best.name());
  EXPECT_EQ(e.confidence, 0.0);
  // The runner-up is the next of the tied keys in insertion order.
  const auto second = std::find_if(s.begin(), s.end(), [&](const KeyScore& k) {
    // Exact equality is intended. The search runs from the front and skips the winner, so it stops
    // at the second of the tied keys.
    return k.score == best.score && k.name() != best.name();
  });
  EXPECT_EQ(e.runner_up, second->name());
}

TEST(DetectKey, NonFiniteSamplesAreSilence) {
  std::vector<float> clean = test::c_major_loop();
  std::vector<float> dirty = clean;
  // The odd step makes the index alternate between even and odd, so both infinity and NaN are
  // planted. The clean copy has zeros at the same places, which allows exact comparison below.
  for (std::size_t i = 1000; i < clean.size(); i += 7919) {
    clean[i] = 0.0f;
    dirty[i] = (i % 2) ? std::numeric_limits<float>::quiet_NaN() : -std::numeric_limits<float>::infinity();
  }
  const KeyEstimate a = key_of(clean), b = key_of(dirty);
  EXPECT_EQ(a.tonic, b.tonic);
  EXPECT_EQ(a.score, b.score);
  EXPECT_EQ(a.chroma, b.chroma);
  EXPECT_TRUE(std::isfinite(b.confidence));
}

TEST(DetectKey, ClippedAndNoisyAudioGiveDefinedEstimates) {
  std::vector<float> clipped = test::c_major_loop();
  for (float& v : clipped) v = std::clamp(v * 20.0f, -1.0f, 1.0f);
  const std::vector<double> n = test::noise(96000, 7);
  const std::vector<float> noisy(n.begin(), n.end());
  // The cast gives both list elements the same pointer type; without it the list mixes const and
  // non-const pointers and does not compile.
  for (const std::vector<float>* x : {static_cast<const std::vector<float>*>(&clipped), &noisy}) {
    const KeyEstimate e = key_of(*x);
    EXPECT_GE(e.confidence, 0.0);
    EXPECT_LE(e.confidence, 1.0);
    EXPECT_TRUE(std::isfinite(e.score));
    EXPECT_NEAR(std::accumulate(e.chroma.begin(), e.chroma.end(), 0.0), 1.0, 1e-12);
  }
  EXPECT_EQ(mode_scale("minor"), "natural_minor");
  EXPECT_EQ(mode_scale("major"), "major");
}

}  // namespace
}  // namespace vk
