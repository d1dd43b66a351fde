#include "song/key_peaks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "engine/settings.hpp"
#include "song.hpp"
#include "song/decode.hpp"
#include "song/whole.hpp"
#include "song_signals.hpp"

using namespace vk;
using namespace vk::test;
namespace fs = std::filesystem;

namespace {

void expect_identical(const KeyEstimate& a, const KeyEstimate& b) {
  EXPECT_EQ(a.tonic, b.tonic);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.confidence, b.confidence);
  EXPECT_EQ(a.score, b.score);
  EXPECT_EQ(a.runner_up, b.runner_up);
  EXPECT_EQ(a.runner_up_score, b.runner_up_score);
  EXPECT_EQ(a.profile, b.profile);
  EXPECT_EQ(a.chroma, b.chroma);
}

TEST(WholeKeyMethod, ReadFromTheMachineSettings) {
  const std::vector<std::pair<Json, WholeKeyMethod>> cases{
      {"peaks", WholeKeyMethod::peaks}, {"blend", WholeKeyMethod::blend}, {"Peaks", WholeKeyMethod::blend},
      {"", WholeKeyMethod::blend},      {1, WholeKeyMethod::blend},       {nullptr, WholeKeyMethod::blend},
  };
  Settings s(fs::temp_directory_path() / "vk-key-peaks-unused.json");
  EXPECT_EQ(s.get("song_key_method"), "blend");
  EXPECT_EQ(whole_key_method(s), WholeKeyMethod::blend);
  for (const auto& [value, method] : cases) {
    s.set("song_key_method", value);
    EXPECT_EQ(whole_key_method(s), method) << value.dump();
  }
}

// The default is the onset-weighted blend itself, field for field and bit for
// bit, whatever the profile.
TEST(WholeKeyMethod, BlendIsDetectKeyExactly) {
  const std::vector<float> loops[] = {c_major_loop(), a_minor_loop(), tone(440.0, 3.0)};
  for (const auto& x : loops)
    for (const char* profile : {"BB", "KK", "simple"}) {
      SCOPED_TRACE(profile);
      expect_identical(detect_whole_key(x, 48000.0, profile, WholeKeyMethod::blend),
                       detect_key(x, 48000.0, profile));
    }
  expect_identical(detect_whole_key(c_major_loop(), 48000.0, "BB", WholeKeyMethod::peaks),
                   detect_key_peaks(c_major_loop(), 48000.0));
  // The whole-track analysis takes the method; by default it is the blend.
  const std::vector<float> x = a_minor_loop();
  expect_identical(analyse_whole(x, 48000.0).key, detect_key(x, 48000.0));
  expect_identical(analyse_whole(x, 48000.0, nullptr, nullptr, "KK").key, detect_key(x, 48000.0, "KK"));
  expect_identical(analyse_whole(x, 48000.0, nullptr, nullptr, std::nullopt, WholeKeyMethod::peaks).key,
                   detect_key_peaks(x, 48000.0));
}

// A low sine between two bins: 77.78 Hz (D#2) lies 0.36 bin below bin 7
// (82.0 Hz, nearest E2). The peak is placed by interpolation, so D# gets it.
TEST(PeakChromagram, InterpolatedPeaksTakeTheirOwnPitchClass) {
  const PeakChromagram pc = peak_chromagram(tone(midi_hz(39), 2.0));
  const std::array<double, 12> v = chroma_vector(pc.chroma.chroma);
  EXPECT_GT(v[3], 0.9) << "D#";
  EXPECT_LT(v[4], 0.05) << "E";
  const PeakChromagram a = peak_chromagram(tone(440.0, 2.0));
  EXPECT_GT(chroma_vector(a.chroma.chroma)[9], 0.9) << "A";
}

TEST(PeakChromagram, SilenceGivesZeroRowsAndLevels) {
  const std::vector<float> silence(48000, 0.0f);
  const PeakChromagram pc = peak_chromagram(silence);
  ASSERT_EQ(pc.chroma.chroma.size(), 22u);  // (48000 - 4096) / 2048 + 1
  for (const auto& row : pc.chroma.chroma) EXPECT_EQ(row, (std::array<double, 12>{}));
  for (double l : pc.level) EXPECT_EQ(l, 0.0);
  const KeyEstimate k = detect_key_peaks(silence);
  EXPECT_EQ(k.tonic + " " + k.mode, "C major");
  EXPECT_EQ(k.confidence, 0.0);
  EXPECT_EQ(k.runner_up, "C# major");
}

// NaN and infinite samples are read as silence: they never reach a peak or a
// level, so a song with a few of them keeps its key bit for bit, and a signal
// of nothing else (or one shorter than a frame) is the silence estimate.
TEST(PeakChromagram, NonFiniteSamplesAreSilence) {
  std::vector<float> clean = c_major_loop(), dirty = clean;
  for (std::size_t i = 500; i < clean.size(); i += 6007) {
    clean[i] = 0.0f;
    dirty[i] = (i % 2) ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  }
  expect_identical(detect_key_peaks(dirty), detect_key_peaks(clean));
  EXPECT_EQ(peak_chromagram(dirty).level, peak_chromagram(clean).level);

  std::vector<float> only_bad(48000, std::numeric_limits<float>::quiet_NaN());
  for (std::size_t i = 0; i < only_bad.size(); i += 5) only_bad[i] = -std::numeric_limits<float>::infinity();
  for (const std::vector<float>& x : {only_bad, std::vector<float>(100, 0.0f), std::vector<float>{}}) {
    const KeyEstimate k = detect_key_peaks(x);
    EXPECT_TRUE(std::isfinite(k.score)) << x.size();
    EXPECT_EQ(k.confidence, 0.0) << x.size();
  }
  const KeyEstimate nan_key = detect_key_peaks(only_bad);
  EXPECT_EQ(nan_key.tonic + " " + nan_key.mode, "C major");
  EXPECT_EQ(nan_key.runner_up, "C# major");
  EXPECT_EQ(nan_key.chroma, (std::array<double, 12>{}));
}

// Short songs from the test-song generator, rendered by fluidsynth with the
// General MIDI soundfont when both are installed.
class RenderedSongs : public ::testing::Test {
 protected:
  static constexpr const char* SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

  void SetUp() override {
    if (std::system("command -v fluidsynth >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "fluidsynth is not installed";
    if (!fs::exists(SOUNDFONT)) GTEST_SKIP() << "no General MIDI soundfont at " << SOUNDFONT;
    dir_ = fs::temp_directory_path() / ("vk-key-peaks-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::vector<float> render(const songgen::SongPlan& plan) {
    const fs::path mid = dir_ / ("song_" + std::to_string(plan.seed) + ".mid");
    const fs::path wav = fs::path(mid).replace_extension(".wav");
    songgen::write_smf(mid, songgen::compose(plan), songgen::DIVISION);
    const std::string cmd = "fluidsynth -ni -q -F '" + wav.string() + "' -T wav -r 48000 -g 0.6 '" +
                            SOUNDFONT + "' '" + mid.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    DecodedAudio a = load_audio(wav.string());
    EXPECT_EQ(a.samplerate, 48000.0);
    return std::move(a.samples);
  }

  fs::path dir_;
};

// A two-bar drums-only count-in (before i VI iv V), an opening on the relative
// minor chord (vi IV I V), and one that does both and fades out: the
// peak-picked key reads each right. (A purely Aeolian loop, i VI III VII, can
// still read as its relative major; the accuracy tables count those.)
TEST_F(RenderedSongs, PeaksReadCountInsAndOffTonicOpenings) {
  struct Case {
    const char* name;
    int tonic;
    bool minor;
    int count_in_bars;
    bool off_tonic;
    int progression;
    bool fade_out;
    const char* key;
  };
  const Case cases[] = {
      {"count-in", 4, true, 2, false, 4, false, "E minor"},
      {"off-tonic", 5, false, 0, true, 0, false, "F major"},
      {"both, fading out", 2, false, 1, true, 0, true, "D major"},
  };
  std::uint32_t seed = 90001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    songgen::SongPlan plan;
    plan.seed = seed++;
    plan.tonic = c.tonic, plan.minor = c.minor, plan.bpm = 112, plan.target_seconds = 20;
    plan.count_in_bars = c.count_in_bars, plan.off_tonic = c.off_tonic, plan.fade_out = c.fade_out;
    plan.progression_a = c.progression, plan.progression_b = 1;
    const std::vector<float> x = render(plan);
    ASSERT_GT(x.size(), 48000u * 15);
    const KeyEstimate peaks = detect_whole_key(x, 48000.0, "BB", WholeKeyMethod::peaks);
    const KeyEstimate blend = detect_whole_key(x, 48000.0, "BB", WholeKeyMethod::blend);
    EXPECT_EQ(peaks.tonic + " " + peaks.mode, c.key) << "the blend read " << blend.tonic << " " << blend.mode;
    EXPECT_GT(peaks.confidence, 0.0);
    EXPECT_EQ(peaks.profile, "AE");
  }
}

}  // namespace
