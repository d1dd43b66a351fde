/*
 * Checks the figures Autotune reports about itself: readout() for the current state and suggest()
 * for the voice range that fits the singer. Both draw on blocks that have gone through run(), so
 * the tests read a new unit or render a steady voice first. Voiced blocks also feed a histogram of
 * notes, and suggest() is ready only after 1500 of them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "autotune_harness.hpp"
#include "pitch/autotune.hpp"

using namespace vk;
using namespace vk::testing;

TEST(Autotune, ReadoutRightAfterReset) {
  Autotune at;
  const Json r = at.readout();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pitch_hz", "pitch_conf", "voiced", "note", "cents", "target_hz",
                                            "applied_cents", "latency_ms", "voice_range", "fmin_hz",
                                            "out_of_range_blocks"}));
  EXPECT_EQ(r["pitch_hz"], 0.0);
  EXPECT_EQ(r["voiced"], false);
  EXPECT_EQ(r["note"], "--");
  EXPECT_EQ(r["cents"], 0.0);
  EXPECT_EQ(r["target_hz"], 0.0);
  EXPECT_EQ(r["applied_cents"], 0.0);
  // 1232 samples at 48 samples per millisecond, about 25.67 ms.
  EXPECT_NEAR(r["latency_ms"].get<double>(), 1232.0 / 48.0, 1e-12);
  EXPECT_EQ(r["voice_range"], "baritone");
  EXPECT_EQ(r["fmin_hz"], 87.0);
  EXPECT_EQ(r["out_of_range_blocks"], 0);
}

TEST(Autotune, ReadoutDescribesTheInput) {
  Autotune at;
  tight(at);
  const double sharp = 220.0 * std::pow(2.0, 40.0 / 1200.0);
  render(at, steady_voice(sharp, kBs * 100));
  const Json r = at.readout();
  EXPECT_EQ(r["voiced"], true);
  EXPECT_NEAR(r["pitch_hz"].get<double>(), sharp, 0.05);
  EXPECT_EQ(r["note"], "A3");
  // Still 40 although the output is corrected: the offset is measured on the input.
  EXPECT_NEAR(r["cents"].get<double>(), 40.0, 0.5);
  EXPECT_NEAR(r["target_hz"].get<double>(), 220.0, 1e-9);
  EXPECT_GT(r["pitch_conf"].get<double>(), 0.9);
  // All voiced blocks fall in one bin, MIDI note 57 being A3.
  EXPECT_EQ(at.voiced_blocks(), at.histogram(57 - PITCH_HIST_LO_MIDI));
  EXPECT_GT(at.voiced_blocks(), 90);
}

TEST(Autotune, SuggestsAVoiceRange) {
  Autotune at;
  at.set("strength", 1.0);
  Json s = at.suggest();
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["need_blocks"], 1500);
  EXPECT_EQ(s["current"], "baritone");
  EXPECT_EQ(s["reason"], "not enough singing measured yet");
  EXPECT_FALSE(at.measured_low_hz().has_value());

  // The 20 blocks beyond 1500 allow for unvoiced ones at the start.
  render(at, steady_voice(110.0, kBs * 1520));
  ASSERT_GE(at.voiced_blocks(), 1500);
  s = at.suggest();
  EXPECT_EQ(s["ready"], true);
  EXPECT_NEAR(s["measured_low_hz"].get<double>(), 110.0, 1e-9);
  EXPECT_EQ(s["suggested"], "baritone");
  EXPECT_NEAR(s["saving_ms"].get<double>(), 0.0, 1e-12);
  EXPECT_EQ(s["reason"], "lowest note measured 110 Hz (5th percentile of " +
                             std::to_string(at.voiced_blocks()) + " voiced blocks)");

  Autotune low;
  low.set("strength", 1.0);
  low.set("voice_range", "bass");
  render(low, steady_voice(77.8, kBs * 1520));
  s = low.suggest();
  EXPECT_EQ(s["ready"], true);
  // Ready without a suggestion: 77.8 Hz lies above the bass floor of 70 Hz, yet too close to it
  // for suggest() to name a range.
  EXPECT_TRUE(s["suggested"].is_null());
  EXPECT_EQ(s["reason"], "you sing down to 78 Hz, below every range; 'bass' is already the widest");
}
