#include "pitch/autotune.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "autotune_harness.hpp"
#include "base/error.hpp"

using namespace vk;
using namespace vk::testing;

TEST(Autotune, CorrectsASharpNoteOntoTheScale) {
  Autotune at;
  tight(at);
  const double sharp = 220.0 * std::pow(2.0, 40.0 / 1200.0);  // 225.14 Hz
  const std::vector<float> x = steady_voice(sharp, 48000 * 3);
  const std::vector<float> y = render(at, x);
  const double err = median_error_cents(y, 220.0, 0.5);
  EXPECT_LE(err, 5.0);
  RecordProperty("median_cents_error", std::to_string(err));
  const double peak = spectral_peak_hz(y, 24000, 200.0, 240.0);
  EXPECT_LT(std::abs(hz_to_cents(peak, 220.0)), 5.0) << peak;
  RecordProperty("spectral_peak_cents_error", std::to_string(hz_to_cents(peak, 220.0)));
  EXPECT_NEAR(at.applied_cents(), -40.0, 1.0);
  EXPECT_NEAR(at.target_hz(), 220.0, 1e-9);
  EXPECT_EQ(at.shifter().reads_clamped(), 0);
  // The input itself really was 40 cents sharp.
  EXPECT_NEAR(median_error_cents(x, 220.0, 0.5), 40.0, 0.5);
}

TEST(Autotune, StrengthZeroIsTheInputItselfAndBypassIsFree) {
  Autotune at;
  const std::vector<float> x = steady_voice(225.0, kBs * 40);
  at.set("strength", 0.0);
  for (int b = 0; b < 40; ++b) {
    Block in{x.data() + b * kBs, kBs, 1};
    Block out = at.run(in);
    ASSERT_TRUE(same_block(in, out)) << b;
  }
  EXPECT_EQ(at.latency_samples(), 0);
  EXPECT_NEAR(at.latency_ms(), 25.666666, 1e-5);  // configured, whatever the strength
  const std::vector<float> lr(2 * kBs, 0.25f);    // idle, a stereo block is handed back too
  EXPECT_TRUE(same_block(at.run(Block{lr.data(), kBs, 2}), Block{lr.data(), kBs, 2}));
  at.set("strength", 0.5);
  EXPECT_EQ(at.latency_samples(), 1232);
  Block in{x.data(), kBs, 1};
  EXPECT_FALSE(same_block(at.run(in), in));
  at.set_bypass(true);
  EXPECT_EQ(at.latency_samples(), 0);
  EXPECT_TRUE(same_block(at.run(in), in));
}

TEST(Autotune, PrimedWhileIdleSoReenablingPlaysCurrentAudio) {
  // While at strength 0 the shifter's history keeps up with the input, so
  // the first corrected block already carries real audio, not silence.
  Autotune at;
  const std::vector<float> x = steady_voice(220.0, kBs * 60);
  at.set("strength", 0.0);
  for (int b = 0; b < 50; ++b) at.run(Block{x.data() + b * kBs, kBs, 1});
  at.set("strength", 1.0);
  Block out = at.run(Block{x.data() + 50 * kBs, kBs, 1});
  double energy = 0.0;
  for (int k = 0; k < kBs; ++k) energy += double(out.data[k]) * out.data[k];
  EXPECT_GT(energy / kBs, 1e-3);
}

TEST(Autotune, LatencyForEveryVoiceRange) {
  struct Case {
    const char* range;
    double fmin;
    int on;
    double on_ms;
    int off;
    double off_ms;
  };
  Autotune at;
  at.set("strength", 1.0);
  for (const Case& c :
       {Case{"bass", 70, 1500, 31.25, 1585, 33.02}, Case{"baritone", 87, 1232, 25.67, 1300, 27.08},
        Case{"tenor", 110, 1002, 20.88, 1056, 22.00}, Case{"alto", 147, 782, 16.29, 823, 17.15},
        Case{"soprano", 196, 618, 12.88, 649, 13.52}}) {
    at.set("voice_range", c.range);
    at.set("formant_preserve", true);
    EXPECT_EQ(at.fmin(), c.fmin);
    EXPECT_EQ(at.max_read_ratio(), 1.0);
    EXPECT_EQ(at.latency_samples(), c.on) << c.range;
    EXPECT_NEAR(at.latency_ms(), c.on_ms, 0.0051) << c.range;
    at.set("formant_preserve", false);
    EXPECT_EQ(at.latency_samples(), c.off) << c.range;
    EXPECT_NEAR(at.latency_ms(), c.off_ms, 0.0051) << c.range;
    // The shifter that runs the next block has exactly the reported delay.
    const std::vector<float> z(kBs, 0.0f);
    at.run(Block{z.data(), kBs, 1});
    EXPECT_EQ(at.shifter().latency(), c.off) << c.range;
  }
  at.set("max_shift_semitones", 12);
  EXPECT_DOUBLE_EQ(at.max_read_ratio(), 1.3);
  at.set("max_shift_semitones", 0);
  EXPECT_DOUBLE_EQ(at.max_read_ratio(), 1.0);
}

// Refused on the control side, where the unit is placed; the audio side is
// total and hands a block of another shape back untouched.
TEST(Autotune, RefusesStereoWhenPlacedAndPassesAStereoBlockUntouched) {
  Autotune at;
  at.set("strength", 1.0);
  EXPECT_NO_THROW(at.check_channels(1));
  try {
    at.check_channels(2);
    FAIL() << "stereo accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ValueError");
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("autotune: expects a mono block, got 2 channels", 0), 0u) << msg;
    EXPECT_NE(msg.find("ahead of every unit that can make the signal stereo"), std::string::npos) << msg;
  }
  const std::vector<float> lr(2 * kBs, 0.1f);
  const Block stereo{lr.data(), kBs, 2};
  EXPECT_TRUE(same_block(at.run(stereo), stereo));
}

TEST(Autotune, FarNotesAreLeftAloneAndTheCorrectionDecays) {
  // A# is 3 semitones from... no: in C pentatonic (C D E G A), D# sits one
  // semitone from D and E; C# too. Use a note 3 semitones from every scale
  // note: in C with the "blues" gaps none is; take a custom case instead:
  // A4 = 440 in key C# major_pentatonic (C# D# F G# A#) is 1 semitone off.
  // F#4 in C minor_pentatonic (C D# F G A#) is 1 off; so pick the biggest
  // gap available: major_pentatonic of C has a 3-semitone gap E..G and A..C.
  // A note between them (F#, 1.5 semitones from both) needs 150 cents; with a
  // maximum shift of 1 semitone it is not corrected.
  Autotune at;
  tight(at, "C", "major_pentatonic");
  at.set("retune_ms", 30);
  const double g4 = 440.0 * std::pow(2.0, -2.0 / 12.0) * std::pow(2.0, 0.3 / 12.0);  // 30 cents above G4
  render(at, steady_voice(g4, kBs * 80));
  EXPECT_NEAR(at.applied_cents(), -30.0, 1.0);
  at.set("max_shift_semitones", 1);
  const double fsharp = 440.0 * std::pow(2.0, -3.5 / 12.0);  // 150 cents from E4 and from G4
  const std::vector<float> far = steady_voice(fsharp, kBs * 200);
  std::vector<double> applied;
  for (int b = 0; b < 200; ++b) {
    at.run(Block{far.data() + b * kBs, kBs, 1});
    applied.push_back(at.applied_cents());
  }
  // Decays towards 0 at the retune rate (c = exp(-128 / (48000 * 0.03)) per block).
  const double c = std::exp(-128.0 / (48000.0 * 0.03));
  EXPECT_LT(std::abs(applied[60]), 1.0);
  for (int b = 30; b < 60; ++b) {
    EXPECT_LE(std::abs(applied[b]), std::abs(applied[b - 1]) + 1e-12) << b;
    if (std::abs(applied[b - 1]) > 1e-6) {
      EXPECT_NEAR(applied[b] / applied[b - 1], c, 1e-9) << b;
    }
  }
  EXPECT_EQ(at.applied_cents(), applied.back());
  EXPECT_NEAR(applied.back(), 0.0, 1e-6);
}

TEST(Autotune, NotesBelowTheVoiceRangeAreCountedAndPassed) {
  const std::vector<float> x = steady_voice(80.0, kBs * 400);  // period 600 samples
  Autotune bari;
  tight(bari, "C", "major");  // 80 Hz is between D#2 and E2: would need a shift
  const std::vector<float> y = render(bari, x);
  EXPECT_GT(bari.out_of_range_blocks(), 80);
  EXPECT_EQ(bari.out_of_range_blocks(), bari.voiced_blocks());
  EXPECT_EQ(bari.applied_cents(), 0.0);
  EXPECT_NEAR(median_error_cents(y, 80.0, 0.2), 0.0, 2.0);

  Autotune bass;
  tight(bass, "C", "major");
  bass.set("voice_range", "bass");
  const std::vector<float> yb = render(bass, x);
  EXPECT_EQ(bass.out_of_range_blocks(), 0);
  const double target = snap_hz(80.0, "C", "major");
  EXPECT_NEAR(bass.applied_cents(), hz_to_cents(target, 80.0), 1.0);
  EXPECT_LT(median_error_cents(yb, target, 0.2), 5.0);
}

TEST(Autotune, VoiceRangeSwitchKeepsTheSoundGoing) {
  Autotune at;
  tight(at);
  const std::vector<float> x = steady_voice(225.0, kBs * 300);
  std::vector<float> y(x.size());
  for (int b = 0; b < 300; ++b) {
    if (b == 100) at.set("voice_range", "bass");
    if (b == 200) at.set("voice_range", "soprano");
    Block out = at.run(Block{x.data() + b * kBs, kBs, 1});
    std::copy(out.data, out.data + kBs, y.begin() + b * kBs);
  }
  // No run of digital silence after the start-up delay.
  int run = 0, longest = 0;
  for (std::size_t i = 2000; i < y.size(); ++i) {
    run = y[i] == 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 4);
  EXPECT_EQ(at.shifter().fmin(), 196.0);
  EXPECT_LT(median_error_cents(std::vector<float>(y.begin() + 220 * kBs, y.end()), 220.0, 0.0), 5.0);
}

TEST(Autotune, SameVoiceRangeAgainChangesNothing) {
  Autotune at;
  tight(at, "C", "major");
  render(at, steady_voice(80.0, kBs * 60));
  const auto counted = at.out_of_range_blocks();
  ASSERT_GT(counted, 0);
  const PitchShifter* before = &at.shifter();
  at.set("voice_range", "baritone");
  render(at, std::vector<float>(kBs, 0.0f));  // the ring still hears the low note
  EXPECT_EQ(&at.shifter(), before);
  EXPECT_GE(at.out_of_range_blocks(), counted);
  at.set("voice_range", "bass");  // a real change restarts the count
  render(at, std::vector<float>(kBs, 0.0f));
  EXPECT_NE(&at.shifter(), before);
  EXPECT_EQ(at.out_of_range_blocks(), 0);
}

TEST(Autotune, GlideComesOutSteppedOntoTheScale) {
  // A3 (220 Hz) gliding up to E4 (329.6 Hz) over 3 s in A major: every output
  // frame sits on a note of the scale (A B C# D E), and the notes in between
  // are visited in order.
  Autotune at;
  tight(at);
  at.set("max_shift_semitones", 12);
  const int n = 48000 * 3;
  const std::vector<float> x =
      vk::testing::harmonic_voice([n](int i) { return 220.0 * std::pow(2.0, 7.0 / 12.0 * i / n); }, n);
  const std::vector<float> y = render(at, x);
  const PitchTrack t = track(y.data(), n);
  const std::vector<double> scale_midi{57, 59, 61, 62, 64};
  int on_note = 0, total = 0;
  std::vector<int> visited;
  for (std::size_t i = 0; i < t.f0.size(); ++i) {
    if (!t.voiced[i] || t.time_s[i] < 0.1) continue;
    ++total;
    const double m = midi_of(t.f0[i]);
    for (double s : scale_midi)
      if (std::abs(m - s) < 0.15) {
        ++on_note;
        if (visited.empty() || visited.back() != static_cast<int>(s)) visited.push_back(static_cast<int>(s));
      }
  }
  ASSERT_GT(total, 200);
  EXPECT_GT(on_note, total * 9 / 10) << on_note << " of " << total;
  EXPECT_EQ(visited, (std::vector<int>{57, 59, 61, 62, 64}));
}

TEST(Autotune, HumanizeIsRepeatableFromReset) {
  Autotune at;
  at.set("strength", 1.0);
  at.set("humanize", 1.0);
  const std::vector<float> x = steady_voice(231.0, kBs * 200);
  const std::vector<float> a = render(at, x);
  const double wander_end = at.applied_cents();
  at.reset();
  const std::vector<float> b = render(at, x);
  EXPECT_EQ(a, b);
  EXPECT_EQ(at.applied_cents(), wander_end);
  Autotune other;
  other.set("strength", 1.0);
  other.set("humanize", 1.0);
  EXPECT_EQ(render(other, x), a);
  // The wander moves the correction away from the plain slewed figure.
  Autotune plain;
  plain.set("strength", 1.0);
  plain.set("humanize", 0.0);
  render(plain, x);
  EXPECT_GT(std::abs(plain.applied_cents() - wander_end), 0.01);
}

TEST(Autotune, CorrectionHoldsForEitherFormantModeAndDirection) {
  struct Case {
    double cents_off;
    bool formant;
    const char* range;
  };
  for (const Case& c :
       {Case{40.0, false, "baritone"}, Case{-40.0, true, "baritone"}, Case{-40.0, false, "baritone"},
        Case{30.0, true, "bass"}, Case{-30.0, true, "tenor"}}) {
    Autotune at;
    tight(at);
    at.set("formant_preserve", c.formant);
    at.set("voice_range", c.range);
    const std::vector<float> x = steady_voice(220.0 * std::pow(2.0, c.cents_off / 1200.0), 48000 * 2);
    const std::vector<float> y = render(at, x);
    EXPECT_LT(median_error_cents(y, 220.0, 0.5), 5.0)
        << c.cents_off << " formant " << c.formant << " " << c.range;
    EXPECT_LT(std::abs(hz_to_cents(spectral_peak_hz(y, 24000, 200.0, 240.0), 220.0)), 5.0) << c.cents_off;
    EXPECT_EQ(at.shifter().reads_clamped(), 0) << c.cents_off;
  }
}
