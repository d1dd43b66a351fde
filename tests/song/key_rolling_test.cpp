// The rolling analyser's peak-picked key (key method "peaks"): frames analysed
// hop by hop add up to the peak chromagram of everything heard, audio that
// fell out of the ring is skipped, the mean keeps a song's key through a
// passage that an 8 s window misreads, and a hop below the confidence gate is
// returned without reaching the adaptive layer.

#include "song/key_rolling.hpp"

#include <gtest/gtest.h>

#include "engine/chain.hpp"
#include "song/songsense.hpp"
#include "song_signals.hpp"

namespace vk {
namespace {

constexpr std::size_t BLOCK = 128;

std::vector<float> repeat(const std::vector<float>& loop, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = loop[i % loop.size()];
  return out;
}

// Feeds `x` block by block; the last hop's key (if any).
std::optional<KeyEstimate> play(SongSense& sense, const std::vector<float>& x) {
  std::optional<KeyEstimate> last;
  for (std::size_t at = 0; at + BLOCK <= x.size(); at += BLOCK) {
    auto [k, t] = sense.step(std::span<const float>(x.data() + at, BLOCK), false);
    if (k) last = std::move(k);
  }
  return last;
}

std::string name(const KeyEstimate& k) { return k.tonic + " " + k.mode; }

// I IV V I as sawtooth triads, 2 s a chord, in C and in G.
const std::vector<int> C{60, 64, 67}, F{65, 69, 72}, G{67, 71, 74}, D{62, 66, 69};
std::vector<float> cadence_in_c() { return test::chord_loop({C, F, G, C}); }
std::vector<float> cadence_in_g() { return test::chord_loop({G, C, D, G}); }

// 30 s of a chord loop with a thump, heard in 128-frame blocks: the hops'
// frames are exactly the frames of one peak chromagram over the same audio,
// and the estimate is their mean.
TEST(RollingPeaks, HopByHopFramesAreTheWholeChromagram) {
  std::vector<float> loop = cadence_in_c();
  test::add_thumps(loop, 48000.0);
  const std::vector<float> x = repeat(loop, 30 * 48000);
  SongSense sense(nullptr, 48000.0, nullptr, WholeKeyMethod::peaks);
  EXPECT_EQ(sense.key_method(), WholeKeyMethod::peaks);
  ASSERT_TRUE(play(sense, x).has_value());
  const KeyEstimate k = sense.analyse_key();
  const std::size_t heard = sense.pushed();
  const PeakChromagram pc = peak_chromagram(std::span<const float>(x.data(), heard));
  EXPECT_EQ(sense.peak_key().frames(), pc.chroma.chroma.size());
  EXPECT_EQ(sense.peak_key().next_frame_start(), pc.chroma.chroma.size() * CHROMA_HOP);
  const std::array<double, 12> mean = chroma_vector(pc.chroma.chroma);
  for (std::size_t c = 0; c < 12; ++c) EXPECT_NEAR(k.chroma[c], mean[c], 1e-12) << c;
  EXPECT_EQ(name(k), "C major");
  EXPECT_EQ(k.profile, "AE");
  // A second look without new audio analyses nothing more.
  EXPECT_EQ(sense.analyse_key().chroma, k.chroma);
  EXPECT_EQ(sense.peak_key().frames(), pc.chroma.chroma.size());
}

// A push longer than the ring: the frames that start before the oldest sample
// still held are skipped; those after it are analysed.
TEST(RollingPeaks, AudioThatLeftTheRingIsSkipped) {
  SongSense sense(nullptr, 48000.0, nullptr, WholeKeyMethod::peaks);
  const std::vector<float> x = repeat(test::c_major_loop(), 25 * 48000);
  sense.push(x);
  sense.analyse_key();
  const std::size_t oldest = x.size() - sense.ring_size();  // 15 s in
  const std::size_t first = (oldest + CHROMA_HOP - 1) / CHROMA_HOP * CHROMA_HOP;
  EXPECT_EQ(sense.peak_key().frames(), (x.size() - first - CHROMA_NFFT) / CHROMA_HOP + 1);
  EXPECT_EQ(sense.peak_key().next_frame_start(), first + sense.peak_key().frames() * CHROMA_HOP);
}

// 24 s of I IV V I in C major, then 6 s of it in G, loaded with the rack on
// C major (the whole file's key): an 8 s window of the passage reads G major
// and moves the rack there; the mean of everything heard still reads C, so
// with "peaks" the rack holds C major.
TEST(RollingPeaks, TheMeanHoldsTheKeyThroughAPassageInAnotherKey) {
  std::vector<float> x = repeat(cadence_in_c(), 24 * 48000);
  const std::vector<float> passage = repeat(cadence_in_g(), 6 * 48000);
  x.insert(x.end(), passage.begin(), passage.end());
  struct Case {
    WholeKeyMethod method;
    const char* estimate;  // the last hop's
    const char* rack;      // (key, scale) held after it
    std::size_t retargets;
  };
  for (const Case& c : {Case{WholeKeyMethod::blend, "G major", "G major", 1},
                        Case{WholeKeyMethod::peaks, "C major", "C major", 0}}) {
    SCOPED_TRACE(c.estimate);
    auto chain = Chain::boot_chain();
    chain->set("autotune", "key", "C");
    chain->set("autotune", "scale", "major");
    AdaptiveLayer layer(*chain);
    SongSense sense(chain.get(), 0.0, &layer, c.method);
    const std::optional<KeyEstimate> last = play(sense, x);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(name(*last), c.estimate);
    const auto [key, scale] = layer.current_key();
    EXPECT_EQ(key + " " + scale, c.rack);
    EXPECT_EQ(layer.key_retargets().size(), c.retargets);
  }
}

// Silence reads C major at confidence 0: the "blend" hop is shown to the
// layer (which refuses it), the "peaks" hop is returned but not shown.
TEST(RollingPeaks, AHopBelowTheGateDoesNotReachTheLayer) {
  const std::vector<float> silence(10 * 48000, 0.0f);
  for (WholeKeyMethod method : {WholeKeyMethod::blend, WholeKeyMethod::peaks}) {
    auto chain = Chain::boot_chain();
    AdaptiveLayer layer(*chain);
    SongSense sense(chain.get(), 0.0, &layer, method);
    const std::optional<KeyEstimate> last = play(sense, silence);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->confidence, 0.0);
    EXPECT_LT(last->confidence, ROLLING_PEAKS_MIN_CONFIDENCE);
    EXPECT_EQ(layer.last_key().has_value(), method == WholeKeyMethod::blend);
  }
}

// The default is the plain-average window, bit for bit.
TEST(RollingPeaks, BlendIsTheWindowedKey) {
  SongSense sense;
  EXPECT_EQ(sense.key_method(), WholeKeyMethod::blend);
  sense.push(repeat(test::a_minor_loop(), 12 * 48000));
  const std::vector<float> w = sense.window(sense.key_window_s());
  const KeyEstimate want = detect_key(w, 48000.0, "BB", ROLLING_ONSET_WEIGHT);
  const KeyEstimate got = sense.analyse_key();
  EXPECT_EQ(got.tonic, want.tonic);
  EXPECT_EQ(got.mode, want.mode);
  EXPECT_EQ(got.score, want.score);
  EXPECT_EQ(got.confidence, want.confidence);
  EXPECT_EQ(got.chroma, want.chroma);
  EXPECT_EQ(sense.peak_key().frames(), 0u);
}

}  // namespace
}  // namespace vk
