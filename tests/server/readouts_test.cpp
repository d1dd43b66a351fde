// The readouts the meter frame carries: the autotune's pitch readout and the
// compressor's gain reduction.

#include "server/readouts.hpp"

#include <cmath>

#include "fixture.hpp"

namespace vk::test {
namespace {

class Readouts : public ::testing::Test {
 protected:
  Readouts() : bridge_(test_bridge_options(dir_.path())) {}
  TempDir dir_;
  Bridge bridge_;
};

TEST_F(Readouts, PitchFieldsFollowTheFramesOwnAndReplaceLatency) {
  Json f = bridge_.meter_frame();
  std::vector<std::string> keys;
  for (const auto& [k, v] : f.items()) keys.push_back(k);
  const std::vector<std::string> want = {"type",
                                         "mic1_peak",
                                         "mic2_peak",
                                         "out_peak",
                                         "clip",
                                         "limit_gr_db",
                                         "xruns",
                                         "running",
                                         "engine",
                                         "latency_ms",
                                         "mics_on",
                                         "preset",
                                         "pitch_hz",
                                         "pitch_conf",
                                         "voiced",
                                         "note",
                                         "cents",
                                         "target_hz",
                                         "applied_cents",
                                         "voice_range",
                                         "fmin_hz",
                                         "out_of_range_blocks",
                                         "autotune_latency_ms",
                                         "comp_gr_db"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(f["latency_ms"], f["autotune_latency_ms"]);
  EXPECT_NEAR(f["latency_ms"].get<double>(), 25.6667, 1e-3);
  EXPECT_EQ(f["note"], "--");
}

TEST_F(Readouts, CompressorGainReductionIsZeroBeforeTheFirstBlockAndWhileBypassed) {
  EXPECT_EQ(bridge_.gain_reduction_db(), 0.0);
  EXPECT_EQ(bridge_.meter_frame()["comp_gr_db"], 0.0);
  // A loud block through the rack: the compressor reduces.
  OwnedBlock loud(bridge_.chain().blocksize(), 2);
  for (int i = 0; i < loud.frames; ++i) loud.samples[i] = (i % 2 ? 0.9f : -0.9f);
  for (int b = 0; b < 50; ++b) bridge_.chain().process_block(loud.cview());
  auto gr = bridge_.gain_reduction_db();
  ASSERT_TRUE(gr);
  EXPECT_GT(*gr, 1.0);
  bridge_.apply("compressor", "bypass", true);
  EXPECT_EQ(bridge_.gain_reduction_db(), 0.0);
}

TEST(GainReduction, FromTheLastBlocksSmallestGain) {
  EXPECT_NEAR(*readouts::gain_reduction_db(0.5, 0.0), 6.0206, 1e-4);
  EXPECT_NEAR(*readouts::gain_reduction_db(1.0, 4.0), 4.0, 1e-12);
  EXPECT_EQ(*readouts::gain_reduction_db(4.0, 0.0), 0.0);  // never negative
  EXPECT_FALSE(readouts::gain_reduction_db(0.0, 0.0));
  EXPECT_FALSE(readouts::gain_reduction_db(-1.0, 0.0));
  EXPECT_FALSE(readouts::gain_reduction_db(std::nan(""), 0.0));
  EXPECT_FALSE(readouts::gain_reduction_db(std::nullopt, 0.0));
}

}  // namespace
}  // namespace vk::test
