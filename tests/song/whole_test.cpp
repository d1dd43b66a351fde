// Whole-track analysis and decoding.

#include "song/whole.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>

#include "base/error.hpp"
#include "engine/chain.hpp"
#include "song/adaptive.hpp"
#include "song/decode.hpp"
#include "song_signals.hpp"

namespace vk {
namespace {

// The loop runs over the length of the chord loop, so the click track must be at least as long;
// eight seconds at 48 kHz has to cover it.
std::vector<float> song_with_clicks() {
  std::vector<float> x = test::a_minor_loop();
  const std::vector<float> clicks = test::click_track(120.0, 8.0, 48000.0);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += clicks[i];
  return x;
}

// The key profile is read from the chain, but its tempo range is not. The minimum of 40 BPM set
// here must have no effect, so the tempo has to equal that of a direct call with defaults.
TEST(AnalyseWhole, ProfileFromTheChainTempoAlwaysWithDefaults) {
  const std::vector<float> x = song_with_clicks();
  auto chain = Chain::boot_chain();
  chain->set("adaptive", "key_profile", "KK");
  chain->set("adaptive", "tempo_min_bpm", 40.0);
  const SongEstimate e = analyse_whole(x, 48000.0, chain.get());
  EXPECT_EQ(e.key.profile, "KK");
  const TempoEstimate defaults = detect_tempo(std::span<const float>(x), 48000.0);
  ASSERT_TRUE(e.tempo.has_value());
  EXPECT_EQ(e.tempo->bpm, defaults.bpm);
  EXPECT_EQ(e.tempo->confidence, defaults.confidence);
  EXPECT_EQ(e.tempo->bpm, 120.0);
  // The whole track uses the front-weighted blend.
  const KeyEstimate blended = detect_key(std::span<const float>(x), 48000.0, "KK");
  EXPECT_EQ(e.key.score, blended.score);
  // A profile passed as an argument wins over the chain's KK, and with no chain at all the profile
  // is BB.
  EXPECT_EQ(analyse_whole(x, 48000.0, chain.get(), nullptr, "simple").key.profile, "simple");
  EXPECT_EQ(analyse_whole(x, 48000.0).key.profile, "BB");
}

// A disabled layer changes nothing, yet the estimate is still returned. An enabled one writes to
// the chain it was built on, although no chain is passed to the call itself.
TEST(AnalyseWhole, AppliesThroughAnEnabledLayerAtTimeZero) {
  const std::vector<float> x = song_with_clicks();
  auto chain = Chain::boot_chain();
  AdaptiveLayer off(*chain, false);
  const SongEstimate seen = analyse_whole(x, 48000.0, nullptr, &off);
  EXPECT_EQ(seen.key.tonic, "A");
  EXPECT_EQ(seen.key.mode, "minor");
  ASSERT_TRUE(seen.tempo.has_value());
  EXPECT_EQ(chain->get("autotune", "key"), "C");
  EXPECT_FALSE(off.last_key().has_value());  // nothing was observed
  AdaptiveLayer on(*chain);
  analyse_whole(x, 48000.0, nullptr, &on);
  // The estimate's mode "minor" becomes the scale name "natural_minor" on its way into the layer.
  EXPECT_EQ(on.current_key(), std::make_pair(std::string("A"), std::string("natural_minor")));
  EXPECT_EQ(on.key_retargets(), std::vector<double>{0.0});
  EXPECT_EQ(chain->get("echo", "bpm"), 120.0);
}

// Each test gets its own directory. The object's address is part of the name, so fixtures alive at
// the same time in one process do not share files.
class DecodeTest : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("vk_song_decode_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Both channels must have the same length, since the loop indexes r by the length of l. The file
  // name is fixed, so a second call in one test overwrites the first file.
  std::string write_stereo(const std::vector<float>& l, const std::vector<float>& r, int sr) {
    const std::string path = (dir / "stereo.wav").string();
    SF_INFO info{};
    info.samplerate = sr;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<float> frames;
    for (std::size_t i = 0; i < l.size(); ++i) {
      frames.push_back(l[i]);
      frames.push_back(r[i]);
    }
    // This call counts frames, not single floats, so the length of one channel is right.
    sf_writef_float(f, frames.data(), static_cast<sf_count_t>(l.size()));
    // Closing completes the file before the path is handed to a reader.
    sf_close(f);
    return path;
  }
};

TEST_F(DecodeTest, MonoIsTheChannelAverage) {
  const std::string path = write_stereo({0.5f, -1.0f, 0.25f}, {0.25f, 1.0f, 0.25f}, 44100);
  const DecodedAudio a = load_audio(path);
  EXPECT_EQ(a.backend, "libsndfile");
  EXPECT_EQ(a.samplerate, 44100.0);
  // The values are exact in binary, for example (0.5 + 0.25) / 2 = 0.375, so no tolerance is
  // needed. Opposite samples cancel to zero.
  EXPECT_EQ(a.samples, (std::vector<float>{0.375f, 0.0f, 0.25f}));
}

TEST_F(DecodeTest, ResampledToATargetRate) {
  const std::vector<float> t = test::tone(440.0, 1.0, 44100.0);
  const std::string path = write_stereo(t, t, 44100);
  const DecodedAudio a = load_audio(path, 48000.0);
  EXPECT_EQ(a.samplerate, 48000.0);
  EXPECT_EQ(a.samples.size(), 48000u);
  EXPECT_EQ(load_audio(path, 44100.4).samples.size(), 44100u);  // within 0.5 Hz: kept
}

// A missing file gets a short message of its own, while an unreadable one lists the decoders that
// were tried.
TEST_F(DecodeTest, MissingAndUnreadableFiles) {
  try {
    load_audio((dir / "absent.wav").string());
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "no such file: " + (dir / "absent.wav").string());
  }
  const std::filesystem::path text = dir / "notes.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // loaded.
  std::ofstream(text) << "not audio";
  try {
    load_audio(text.string());
    FAIL();
  } catch (const DecodeError& e) {
    const std::string m = e.what();
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(m.rfind("could not decode notes.txt. Tried:\n  - libsndfile: DecodeError: ", 0), 0u) << m;
    EXPECT_NE(m.find("ffmpeg"), std::string::npos);
  }
}

}  // namespace
}  // namespace vk
