// The rolling analyser: the ring, the hop timer, readiness, the settings read
// from the chain, and the hand-off to the adaptive layer.

#include "song/songsense.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "engine/chain.hpp"
#include "song_signals.hpp"

namespace vk {
namespace {

// Consecutive values let a test read from each sample where in the stream it came from; floats
// hold these small whole numbers exactly.
std::vector<float> ramp(std::size_t n, float first) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(SongSense, FirstEstimatesAtBlocks3375And4125) {
  SongSense sense;  // 48 kHz, no chain, no layer
  EXPECT_EQ(sense.ring_size(), 480000u);
  const std::vector<float> block(128, 0.0f);
  int first_key = 0, first_tempo = 0, keys = 0;
  // A second is 375 blocks of 128 samples. The 8 s key window would be full at block 3000, but the
  // summed time is a hair short there, so the first key waits for the next hop at 3375. Block 4125
  // is likewise one hop after the 10 s ring fills at 3750.
  for (int b = 1; b <= 4125; ++b) {
    const auto [k, t] = sense.step(block);
    if (k && !first_key) first_key = b;
    if (t && !first_tempo) first_tempo = b;
    if (k) {
      ++keys;
      EXPECT_EQ(b % 375, 0) << "between hops";
    }
    if (t) {
      EXPECT_TRUE(k.has_value());
    }
  }
  EXPECT_EQ(first_key, 3375);
  EXPECT_EQ(first_tempo, 4125);
  EXPECT_EQ(keys, 3);  // 3375, 3750, 4125
  EXPECT_TRUE(sense.ready_tempo());
  // The sum of 3000 block lengths falls just short of 8 s.
  double t = 0.0;
  for (int b = 0; b < 3000; ++b) t += 128.0 / 48000.0;
  EXPECT_LT(t, 8.0);
}

TEST(SongSense, StepWithoutTempoAndSilenceEstimates) {
  SongSense sense;
  const std::vector<float> block(128, 0.0f);
  std::optional<KeyEstimate> key;
  std::optional<TempoEstimate> tempo;
  // Both results are overwritten on every step, so after the loop they are those of block 4125,
  // which is a hop.
  for (int b = 1; b <= 4125; ++b) std::tie(key, tempo) = sense.step(block, false);
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(tempo.has_value());
  EXPECT_EQ(key->runner_up, "C# major");
  EXPECT_EQ(key->confidence, 0.0);
  EXPECT_EQ(sense.analyse_tempo().bpm, 200.0);
}

TEST(SongSense, RingKeepsTheNewestAudioOldestFirst) {
  // At 100 Hz the sample counts are small enough to follow by hand.
  SongSense sense(nullptr, 100.0);  // a 10 s ring of 1000 samples
  ASSERT_EQ(sense.ring_size(), 1000u);
  EXPECT_TRUE(sense.window().empty());
  EXPECT_FALSE(sense.push({}));  // an empty block completes nothing
  EXPECT_EQ(sense.t_s(), 0.0);
  sense.push(ramp(700, 0.0f));
  EXPECT_EQ(sense.window(), ramp(700, 0.0f));
  EXPECT_EQ(sense.window(2.0), ramp(200, 500.0f));
  sense.push(ramp(500, 700.0f));  // wraps
  EXPECT_EQ(sense.filled(), 1000u);
  // 1200 samples have gone in and 1000 fit, so 0 to 199 are gone and the window starts at 200.
  EXPECT_EQ(sense.window(), ramp(1000, 200.0f));
  EXPECT_EQ(sense.window(0.5), ramp(50, 1150.0f));
  // A request longer than the ring returns what is held, without padding.
  EXPECT_EQ(sense.window(60.0).size(), 1000u);
  sense.push(ramp(2500, 5000.0f));  // longer than the ring: its last 1000 samples
  EXPECT_EQ(sense.window(), ramp(1000, 6500.0f));
  sense.push(ramp(3, 9000.0f));
  // 0.05 s is five samples: the last two of the long block, then the three new ones.
  EXPECT_EQ(sense.window(0.05), (std::vector<float>{7498, 7499, 9000, 9001, 9002}));
  // The clock counts every sample pushed, including those the ring never kept.
  EXPECT_DOUBLE_EQ(sense.t_s(), (700 + 500 + 2500 + 3) / 100.0);
}

TEST(SongSense, HopTimerDropsTheRemainder) {
  SongSense sense(nullptr, 100.0);
  EXPECT_FALSE(sense.push(ramp(60, 0.0f)));
  EXPECT_TRUE(sense.push(ramp(60, 0.0f)));  // 1.2 s >= 1 s: the 0.2 s left over is dropped
  // If the 0.2 s had been carried over, this push would reach 1.1 s and complete a hop.
  EXPECT_FALSE(sense.push(ramp(90, 0.0f)));
  EXPECT_TRUE(sense.push(ramp(10, 0.0f)));
}

TEST(SongSense, SettingsAreReadFromTheChainOnce) {
  auto chain = Chain::boot_chain(44100.0, 128);
  chain->set("adaptive", "key_profile", "KK");
  chain->set("adaptive", "key_window_s", 12.0);
  chain->set("adaptive", "key_hop_s", 0.5);
  chain->set("adaptive", "tempo_min_bpm", 70.0);
  chain->set("adaptive", "tempo_max_bpm", 180.0);
  chain->set("adaptive", "tempo_tau0_s", 0.6);
  chain->set("adaptive", "tempo_sigma_oct", 1.0);
  SongSense sense(chain.get(), 48000.0);
  chain->set("adaptive", "key_profile", "AE");  // too late for this analyser
  // The chain's rate wins over the 48000 passed in.
  EXPECT_EQ(sense.samplerate(), 44100.0);
  EXPECT_EQ(sense.profile(), "KK");
  EXPECT_EQ(sense.key_window_s(), 12.0);
  EXPECT_EQ(sense.key_hop_s(), 0.5);
  EXPECT_EQ(sense.tempo_min_bpm(), 70.0);
  EXPECT_EQ(sense.tempo_max_bpm(), 180.0);
  EXPECT_EQ(sense.tempo_tau0_s(), 0.6);
  EXPECT_EQ(sense.tempo_sigma_oct(), 1.0);
  // 12 s at 44100 Hz: the ring grows beyond its usual 10 s to hold the longer key window.
  EXPECT_EQ(sense.ring_size(), 529200u);
  ASSERT_NE(sense.adaptive(), nullptr);  // its own layer on the chain

  SongSense plain;
  EXPECT_EQ(plain.profile(), "BB");
  EXPECT_EQ(plain.key_window_s(), 8.0);
  EXPECT_EQ(plain.adaptive(), nullptr);
  AdaptiveLayer layer(*chain);
  EXPECT_EQ(SongSense(nullptr, 48000.0, &layer).adaptive(), &layer);
}

TEST(SongSense, RollingKeyRetargetsTheRack) {
  auto chain = Chain::boot_chain();
  // Starts from a different key, so that finding C afterwards proves the analyser wrote it.
  chain->set("autotune", "key", "F#");
  SongSense sense(chain.get());
  const std::vector<float> loop = test::a_minor_loop();  // plain average: C major
  std::optional<KeyEstimate> key;
  std::size_t pos = 0;
  for (int b = 1; b <= 3375; ++b) {
    std::span<const float> block(loop.data() + pos, 128);
    // The loop is 384000 samples, exactly 3000 blocks, so a block never runs past its end. The 8 s
    // window therefore always covers one full turn of the chords.
    pos = (pos + 128) % loop.size();
    auto [k, t] = sense.step(block);
    if (k) key = k;
  }
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->tonic, "C");
  EXPECT_EQ(key->mode, "major");
  EXPECT_EQ(chain->get("autotune", "key"), "C");
  EXPECT_EQ(chain->get("autotune", "scale"), "major");
  // One retarget only, stamped with the current time, so it happened in the last block.
  EXPECT_EQ(sense.adaptive()->key_retargets(), std::vector<double>{sense.t_s()});
  EXPECT_EQ(sense.adaptive()->last_key()->score, key->score);
}

}  // namespace
}  // namespace vk
