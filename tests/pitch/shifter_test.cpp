/*
 * Tests a pitch shifter that takes audio in blocks, keeps a history of past input and returns
 * output delayed by a declared latency. Most tests feed a sine or pulse train through process()
 * and compare the result with the input that many samples earlier, or measure its pitch with the
 * detector's track(). Others use prime(), which fills the history without producing grains,
 * adopt_history() and rebuild(), and require state to carry over or vanish exactly. A shifter
 * keeps its history and period between calls, so blocks must arrive in signal order.
 */
#include "pitch/shifter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pitch/detector.hpp"

using namespace vk;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSr = 48000.0;

std::vector<float> sine(double f, int n, double amp = 0.5) {
  std::vector<float> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(amp * std::sin(2 * kPi * f * i / kSr));
  return x;
}

// A pulse train through a resonance: a crude voiced sound with one sharp
// pulse per period, so the shifter's marks have pulses to lock onto.
std::vector<float> pulse_voice(double f0, int n) {
  std::vector<float> x(static_cast<std::size_t>(n));
  const double period = kSr / f0;
  // The pole radius r is exp(-0.0524) = 0.949. Being below 1, it makes each pulse ring at about
  // 700 Hz and die away, to about 1e-5 after the 218 samples of a 220 Hz period.
  const double r = std::exp(-2 * kPi * 400.0 / kSr), w = 2 * kPi * 700.0 / kSr;
  double y1 = 0, y2 = 0, next = 0.0;
  for (int i = 0; i < n; ++i) {
    double e = 0.0;
    // next advances by the unrounded period, so rounding never accumulates: at 220 Hz, period
    // 218.18, pulses fall on 0, 219, 437 and 655.
    if (i >= next) {
      e = 1.0;
      next += period;
    }
    const double y = e + 2 * r * std::cos(w) * y1 - r * r * y2;
    y2 = y1;
    y1 = y;
    x[i] = static_cast<float>(0.05 * y);
  }
  return x;
}

// Runs a signal through a shifter block by block with fixed controls.
std::vector<float> run(PitchShifter& sh, const std::vector<float>& x, double ratio,
                       std::optional<double> period, double read_ratio = 1.0, int bs = 128) {
  std::vector<float> y(x.size(), 0.0f);
  // Samples after the last whole block are not processed and stay 0 in y, so callers pass lengths
  // that are multiples of bs.
  for (std::size_t i = 0; i + bs <= x.size(); i += bs) {
    Block out = sh.process(Block{x.data() + i, bs, 1}, ratio, period, read_ratio);
    std::copy(out.data, out.data + bs, y.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return y;
}

double median_f0(const std::vector<float>& y, int from) {
  PitchTrack t = track(y.data() + from, static_cast<int>(y.size()) - from);
  std::vector<double> v;
  for (std::size_t i = 0; i < t.f0.size(); ++i)
    if (t.voiced[i]) v.push_back(t.f0[i]);
  if (v.empty()) return 0.0;
  // A partial sort is enough for the median. With an even count this takes the upper of the two
  // middle values, and a few octave errors do not move it far.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

TEST(PitchShifter, GeometryForEveryVoiceRange) {
  struct Case {
    double fmin, read;
    int tau_max, latency;
    double ms;
  };
  const double r2 = std::pow(2.0, 2.0 / 12.0);
  // The rows fit tau_max = 48000 / fmin rounded up, and latency = tau_max + ceil(read * tau_max) +
  // 128. For 87 Hz that is 552 + 552 + 128 = 1232; with a read ratio of 1.1225 the middle term
  // grows to 620, giving 1300.
  for (const Case& c :
       {Case{70, 1.0, 686, 1500, 31.25}, Case{87, 1.0, 552, 1232, 25.67}, Case{110, 1.0, 437, 1002, 20.88},
        Case{147, 1.0, 327, 782, 16.29}, Case{196, 1.0, 245, 618, 12.88}, Case{70, r2, 686, 1585, 33.02},
        Case{87, r2, 552, 1300, 27.08}, Case{110, r2, 437, 1056, 22.00}, Case{147, r2, 327, 823, 17.15},
        Case{196, r2, 245, 649, 13.52}}) {
    PitchShifter sh(kSr, 128, c.fmin, c.read);
    EXPECT_EQ(sh.tau_max(), c.tau_max) << c.fmin;
    EXPECT_EQ(sh.headroom(), c.tau_max);
    EXPECT_EQ(sh.latency(), c.latency) << c.fmin << " " << c.read;
    EXPECT_NEAR(sh.latency_ms(), c.ms, 0.0051) << c.fmin;
  }
  // Both sizes equal 7 * tau_max + 9 * 128: 4802 + 1152 = 5954 and 3864 + 1152 = 5016.
  EXPECT_EQ(PitchShifter(kSr, 128, 70.0, 1.0).history_size(), 5954);
  EXPECT_EQ(PitchShifter(kSr, 128, 87.0, 1.0).history_size(), 5016);
  EXPECT_EQ(PitchShifter(kSr, 128, 87.0, 1.0).period(), 240.0);
}

TEST(PitchShifter, UnityRatioIsAPureDelay) {
  // A steady sine whose history is already in place: the marks never move,
  // and the output is the input delayed by exactly the declared latency.
  const std::vector<float> x = sine(220.0, 128 * 100);
  PitchShifter sh(kSr, 128, 87.0, 1.0);
  // 50 blocks are 6400 samples, more than the 5016 the history holds, so no leading zeros remain
  // when the comparison starts.
  for (int b = 0; b < 50; ++b) sh.prime(Block{x.data() + b * 128, 128, 1});
  double worst = 0.0;
  for (int b = 50; b < 100; ++b) {
    Block out = sh.process(Block{x.data() + b * 128, 128, 1});
    for (int k = 0; k < 128; ++k)
      worst = std::max(worst, std::abs(double(out.data[k]) - x[b * 128 + k - 1232]));
  }
  EXPECT_LT(worst, 1e-7);
  EXPECT_EQ(sh.reads_clamped(), 0);
  EXPECT_GT(sh.grains(), 0);
}

TEST(PitchShifter, SineFromSilenceIsDelayedByExactlyTheLatency) {
  PitchShifter sh(kSr, 128, 87.0, 1.0);
  const std::vector<float> x = sine(220.0, 128 * 200);
  const std::vector<float> y = run(sh, x, 1.0, std::nullopt);
  for (int i = 0; i < 1232; ++i) ASSERT_EQ(y[i], 0.0f) << i;
  double worst = 0.0;
  for (std::size_t i = 1232; i < y.size(); ++i) worst = std::max(worst, std::abs(double(y[i]) - x[i - 1232]));
  EXPECT_LT(worst, 1e-7);
  EXPECT_EQ(sh.reads_clamped(), 0);
}

TEST(PitchShifter, UnityRatioWithAForeignPeriodStaysClean) {
  // An 80 Hz voice (period 600) passed at ratio 1 while the shifter still
  // holds another period: the output is the input delayed, not spliced.
  const std::vector<float> x = pulse_voice(80.0, 128 * 200);
  // Neither value matches the voice: 552 is the longest period an 87 Hz shifter accepts, and the
  // true 600 lies beyond it.
  for (double p : {240.0, 552.0}) {
    PitchShifter sh(kSr, 128, 87.0, 1.0);
    sh.process(Block{x.data(), 128, 1}, 1.0, p);
    // Block 0 only sets the period, and later calls pass none and so keep it. Its output is not
    // stored; the check starts later, at sample 1232 + 256 = 1488.
    std::vector<float> y(x.size(), 0.0f);
    for (int b = 1; b < 200; ++b) {
      Block out = sh.process(Block{x.data() + b * 128, 128, 1});
      std::copy(out.data, out.data + 128, y.begin() + b * 128);
    }
    double worst = 0.0;
    for (std::size_t i = 1232 + 256; i < y.size(); ++i)
      worst = std::max(worst, std::abs(double(y[i]) - x[i - 1232]));
    EXPECT_LT(worst, 1e-6) << p;
  }
}

TEST(PitchShifter, SemitoneUpAndDownKeepTiming) {
  const std::vector<float> x = pulse_voice(220.0, 48000 * 2);
  for (double cents : {100.0, -100.0}) {
    PitchShifter sh(kSr, 128, 87.0, 1.0);
    const double ratio = std::pow(2.0, cents / 1200.0);
    const std::vector<float> y = run(sh, x, ratio, kSr / 220.0);
    // Skipping 4800 samples keeps the 1232 samples of latency out of the measurement.
    const double f = median_f0(y, 4800);
    EXPECT_NEAR(hz_to_cents(f, 220.0 * ratio), 0.0, 3.0) << cents << " -> " << f;
    EXPECT_EQ(sh.reads_clamped(), 0);
    // The output neither runs ahead nor drifts: the onset of a burst lands
    // within about a period of its declared delay, at the start and the end.
    std::vector<float> burst(x.size(), 0.0f);
    // Two 50 ms bursts, at 0.2 s and 1.8 s, with silence around them. If the output ran at a
    // slightly wrong speed, the second onset would drift while the first still passed.
    for (int k : {9600, 86400})
      for (int i = k; i < k + 2400; ++i) burst[i] = x[i];
    PitchShifter sb(kSr, 128, 87.0, 1.0);
    const std::vector<float> yb = run(sb, burst, ratio, kSr / 220.0);
    for (int k : {9600, 86400}) {
      int onset = -1;
      for (int i = k; i < k + 4000; ++i)
        if (std::abs(yb[i]) > 1e-3) {
          onset = i - k;
          break;
        }
      // 218 is the period of 220 Hz, so the onset may fall between 796 and 1668 samples after the
      // burst begins in the input. An onset of -1, when nothing sounds, fails here too.
      EXPECT_GE(onset, 1232 - 2 * 218) << cents << " at " << k;
      EXPECT_LE(onset, 1232 + 2 * 218) << cents << " at " << k;
    }
  }
}

TEST(PitchShifter, EmptyBlockAndBadRatios) {
  PitchShifter sh(kSr, 128, 87.0, 1.0);
  const std::vector<float> x = sine(220.0, 128 * 40);
  const float* none = nullptr;
  Block empty{none, 0, 1};
  EXPECT_TRUE(same_block(sh.process(empty, 1.5), empty));
  EXPECT_EQ(sh.grains(), 0);

  PitchShifter unity(kSr, 128, 87.0, 1.0);
  const std::vector<float> a = run(unity, x, 1.0, std::nullopt);
  // Each bad value is used for both ratios at once, and the output must equal the unity run bit
  // for bit, so all four are treated as 1.0.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), 0.0, -2.0, std::numeric_limits<double>::infinity()}) {
    PitchShifter other(kSr, 128, 87.0, 1.0);
    EXPECT_EQ(run(other, x, bad, std::nullopt, bad), a) << bad;
  }
}

TEST(PitchShifter, PeriodDefaultsAndClamps) {
  PitchShifter sh(kSr, 128, 87.0, 1.0);
  const std::vector<float> x = sine(220.0, 128);
  sh.process(Block{x.data(), 128, 1});
  EXPECT_EQ(sh.period(), 240.0);
  // Periods are held within 2 to tau_max samples: 1000 becomes 552, and both 1 and -5 become 2.
  sh.process(Block{x.data(), 128, 1}, 1.0, 1000.0);
  EXPECT_EQ(sh.period(), 552.0);
  sh.process(Block{x.data(), 128, 1}, 1.0, 1.0);
  EXPECT_EQ(sh.period(), 2.0);
  sh.process(Block{x.data(), 128, 1}, 1.0, -5.0);
  EXPECT_EQ(sh.period(), 2.0);
}

TEST(PitchShifter, PrimedHistoryPlaysAtOnce) {
  const std::vector<float> x = sine(220.0, 128 * 60);
  PitchShifter sh(kSr, 128, 87.0, 1.0);
  for (int b = 0; b < 50; ++b) {
    Block in{x.data() + b * 128, 128, 1};
    EXPECT_TRUE(same_block(sh.prime(in), in));
  }
  EXPECT_EQ(sh.grains(), 0);
  Block out = sh.process(Block{x.data() + 50 * 128, 128, 1});
  for (int k = 0; k < 128; ++k) EXPECT_NEAR(out.data[k], x[50 * 128 + k - 1232], 1e-6) << k;
}

TEST(PitchShifter, AdoptHistoryTakesTheNewestEnd) {
  std::vector<float> x(8000);
  // Each sample holds its own position plus 1, so a value in the history tells which input it came
  // from, and 0 can only mean padding.
  for (int i = 0; i < 8000; ++i) x[i] = static_cast<float>(i + 1);
  PitchShifter longer(kSr, 128, 70.0, 1.0);  // 5954 samples
  longer.prime(Block{x.data(), 8000, 1});
  PitchShifter shorter(kSr, 128, 196.0, 1.0);
  ASSERT_LT(shorter.history_size(), longer.history_size());
  shorter.adopt_history(&longer);
  const auto hs = shorter.history();
  for (int i = 0; i < shorter.history_size(); ++i)
    ASSERT_EQ(hs[i], 8000 - shorter.history_size() + i + 1) << i;

  PitchShifter small(kSr, 128, 196.0, 1.0);
  small.prime(Block{x.data(), 100, 1});
  PitchShifter big(kSr, 128, 70.0, 1.0);
  big.adopt_history(&small);
  const auto hb = big.history();
  const int nb = big.history_size(), ns = small.history_size();
  // A shorter source lands at the newest end and the front is zero. The copied part starts with
  // small's own zeros, since only 100 samples were primed into it.
  for (int i = 0; i < nb - ns; ++i) ASSERT_EQ(hb[i], 0.0) << i;
  for (int i = 0; i < ns; ++i) ASSERT_EQ(hb[nb - ns + i], small.history()[i]) << i;
  big.adopt_history(nullptr);  // nothing to adopt
  EXPECT_EQ(big.history()[nb - 1], 100.0);
}

TEST(PitchShifter, OverlongBlockYieldsZeros) {
  PitchShifter sh(kSr, 128, 196.0, 1.0);
  // For 196 Hz tau_max is 245, so this is 980 + 245 + 1024 + 1 = 2250 samples in one call. The
  // result keeps the frame count and is silent throughout.
  const std::vector<float> x = sine(300.0, 4 * 245 + 245 + 8 * 128 + 1);
  Block out = sh.process(Block{x.data(), static_cast<int>(x.size()), 1});
  ASSERT_EQ(out.frames, static_cast<int>(x.size()));
  for (int i = 0; i < out.frames; ++i) ASSERT_EQ(out.data[i], 0.0f);
}

TEST(PitchShifter, RebuiltShifterMatchesAFreshOne) {
  const std::vector<float> x = pulse_voice(180.0, 128 * 80);
  PitchShifter fresh(kSr, 128, 87.0, 1.0);
  PitchShifter reused(kSr, 128, 70.0, 1.3);
  run(reused, x, 1.1, 266.0, 1.1);  // leave state behind in the larger geometry
  reused.rebuild(87.0, 1.0);
  EXPECT_EQ(reused.latency(), fresh.latency());
  EXPECT_EQ(reused.history_size(), fresh.history_size());
  EXPECT_EQ(reused.grains(), 0);
  // Exact equality shows that nothing audible from the larger geometry survives rebuild(). Both
  // runs pass the period themselves, so a leftover period is not what this compares.
  EXPECT_EQ(run(reused, x, 1.05, 266.0), run(fresh, x, 1.05, 266.0));
}

TEST(PitchShifter, HistoryIsTheNewestInputWhateverTheFeed) {
  // The history must read as the newest Nh samples fed, oldest first, zeros
  // before the first, however the samples arrived: processed or primed, mono
  // or stereo (frame-major), short, odd-sized or longer than the history.
  struct Feed {
    int frames, channels;
    bool prime;
  };
  const std::vector<Feed> feeds{{128, 1, false}, {37, 1, true},   {128, 2, true},  {1, 1, false},
                                {128, 1, true},  {64, 2, true},   {127, 1, false}, {3000, 1, true},
                                {128, 1, false}, {1000, 2, true}, {5, 1, false}};
  const std::vector<float> x = pulse_voice(150.0, 48000);
  for (double fmin : {196.0, 70.0}) {
    PitchShifter sh(kSr, 128, fmin, 1.3);
    const int nh = sh.history_size();
    std::vector<double> fed;
    std::size_t pos = 0;
    for (int round = 0; round < 6; ++round) {
      for (const Feed& f : feeds) {
        const int n = f.frames * f.channels;
        if (pos + n > x.size()) pos = 0;
        const Block in{x.data() + pos, f.frames, f.channels};
        if (f.prime)
          sh.prime(in);
        else
          sh.process(in, 1.06, 240.0);
        // Channels are interleaved, not mixed down: frame 0 channel 0, frame 0 channel 1, then
        // frame 1 channel 0. A 64x2 feed therefore adds 128 entries.
        for (int k = 0; k < n; ++k) fed.push_back(in.at(k / f.channels, k % f.channels));
        pos += n;
        std::vector<double> want(static_cast<std::size_t>(nh), 0.0);
        // Before nh samples have been fed, the front of want stays zero; after the first
        // 128-sample feed just the last 128 entries are set.
        const int have = std::min<int>(nh, static_cast<int>(fed.size()));
        std::copy(fed.end() - have, fed.end(), want.end() - have);
        const auto h = sh.history();
        ASSERT_EQ(std::vector<double>(h.begin(), h.end()), want)
            << "fmin " << fmin << " round " << round << " after " << f.frames << "x" << f.channels;
      }
    }
  }
}

TEST(PitchShifter, BypassCycleResumesExactlyAsAFreshlyPrimedShifter) {
  // A shifter that corrects, is bypassed (primed) for a while and corrects
  // again carries nothing but its input history across the bypass: from the
  // first block after it, its output is bit for bit that of a shifter which
  // only ever saw the same input primed in one piece, and that output is
  // real audio at once. The cases put the history and the accumulators at
  // different ring positions in the two shifters.
  struct Case {
    int run_blocks, prime_frames, prime_channels, prime_blocks;
  };
  const std::vector<float> x = pulse_voice(205.0, 48000 * 4);
  const double ratio = std::pow(2.0, 70.0 / 1200.0), period = kSr / 205.0;
  for (const Case& c :
       {Case{90, 128, 1, 40}, Case{61, 37, 1, 101}, Case{150, 128, 2, 33}, Case{20, 1, 1, 5}}) {
    PitchShifter cycled(kSr, 128, 87.0, 1.3);
    std::vector<float> fed;  // everything the history was given, flattened
    std::size_t pos = 0;
    for (int b = 0; b < c.run_blocks; ++b, pos += 128) {
      cycled.process(Block{x.data() + pos, 128, 1}, ratio, period, ratio);
      fed.insert(fed.end(), x.data() + pos, x.data() + pos + 128);
    }
    for (int b = 0; b < c.prime_blocks; ++b, pos += c.prime_frames * c.prime_channels) {
      const Block in{x.data() + pos, c.prime_frames, c.prime_channels};
      cycled.prime(in);
      for (int k = 0; k < static_cast<int>(in.size()); ++k)
        fed.push_back(in.at(k / in.channels, k % in.channels));
    }

    PitchShifter primed(kSr, 128, 87.0, 1.3);
    primed.prime(Block{fed.data(), static_cast<int>(fed.size()), 1});
    // This shifter still has the initial 240, while cycled was given 48000 / 205 = 234.1. The loop
    // below passes the period on each call, so the difference must not reach the output.
    ASSERT_EQ(primed.period(), 240.0);
    primed.process(Block{x.data(), 0, 1});  // empty: changes nothing
    cycled.process(Block{x.data() + pos, 0, 1});

    std::vector<float> a, b;
    // Two silent outputs would also compare equal, so the peak of the first block after the bypass
    // is kept to show that it carries sound.
    float first_peak = 0.0f;
    for (int k = 0; k < 200; ++k, pos += 128) {
      const Block in{x.data() + pos, 128, 1};
      const Block ya = cycled.process(in, ratio, period, ratio);
      a.insert(a.end(), ya.data, ya.data + 128);
      const Block yb = primed.process(in, ratio, period, ratio);
      b.insert(b.end(), yb.data, yb.data + 128);
      if (k == 0)
        for (int i = 0; i < 128; ++i) first_peak = std::max(first_peak, std::abs(ya.data[i]));
    }
    const std::string name = std::to_string(c.run_blocks) + " blocks, primed " +
                             std::to_string(c.prime_blocks) + " x " + std::to_string(c.prime_frames) + "x" +
                             std::to_string(c.prime_channels);
    EXPECT_EQ(a, b) << name;
    EXPECT_GT(first_peak, 1e-4f) << "silence after the bypass: " << name;
    EXPECT_EQ(cycled.reads_clamped(), 0);
  }
}
