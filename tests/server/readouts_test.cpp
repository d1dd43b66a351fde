// The readouts the meter frame carries: the autotune's pitch readout and the
// compressor's gain reduction.

#include "server/readouts.hpp"

#include <cmath>

#include "fixture.hpp"

namespace vk::test {
namespace {

// Drives a Bridge directly, with no server or socket in between. dir_ has to be declared before
// bridge_: members are built in that order and destroyed in reverse, so the folder exists when its
// path goes into the options and outlasts the bridge.
class Readouts : public ::testing::Test {
 protected:
  Readouts() : bridge_(test_bridge_options(dir_.path())) {}
  TempDir dir_;
  Bridge bridge_;
};

// The keys are compared as a sequence, so a field that is added, dropped or moved fails the test
// even if every value is right.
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
                                         "key",
                                         "scale",
                                         "bpm",
                                         "adaptive",
                                         "key_conf",
                                         "bpm_conf",
                                         "key_source",
                                         "comp_gr_db"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(f["latency_ms"], f["autotune_latency_ms"]);
  EXPECT_NEAR(f["latency_ms"].get<double>(), 25.6667, 1e-3);
  EXPECT_EQ(f["note"], "--");
}

TEST_F(Readouts, CompressorGainReductionIsZeroBeforeTheFirstBlockAndWhileBypassed) {
  // The reading is an optional. An empty one never equals 0.0, so this also checks that a value is
  // present before any block has run.
  EXPECT_EQ(bridge_.gain_reduction_db(), 0.0);
  EXPECT_EQ(bridge_.meter_frame()["comp_gr_db"], 0.0);
  // A loud block through the rack: the compressor reduces.
  OwnedBlock loud(bridge_.chain().blocksize(), 2);
  // The sign flips on every sample while the magnitude stays at 0.9, about -0.9 dB relative to
  // 1.0.
  for (int i = 0; i < loud.frames; ++i) loud.samples[i] = (i % 2 ? 0.9f : -0.9f);
  // The blocks run on the test's own thread with no stream open, so the reading below can only
  // come from them.
  for (int b = 0; b < 50; ++b) bridge_.chain().process_block(loud.cview());
  auto gr = bridge_.gain_reduction_db();
  // Must be an ASSERT: the next line dereferences the optional.
  ASSERT_TRUE(gr);
  EXPECT_GT(*gr, 1.0);
  // No block is processed after this, so the zero comes from the bypass state and not from a fresh
  // measurement.
  bridge_.apply("compressor", "bypass", true);
  EXPECT_EQ(bridge_.gain_reduction_db(), 0.0);
}

TEST_F(Readouts, CompressorGainReductionStaysInTheFrameAfterAChainReset) {
  OwnedBlock loud(bridge_.chain().blocksize(), 2);
  for (int i = 0; i < loud.frames; ++i) loud.samples[i] = (i % 2 ? 0.9f : -0.9f);
  // Loud blocks first, so that the reset has a reduced gain to clear.
  for (int b = 0; b < 20; ++b) bridge_.chain().process_block(loud.cview());
  // A probe or a re-rate resets the chain: the reset gain of 1.0 leaves the
  // makeup alone as the reading, and the field stays in the frame.
  for (double makeup : {0.0, 3.0}) {
    // A makeup of 0.0 alone would also pass with a reading stuck at zero; 3.0 shows that makeup is
    // counted.
    bridge_.apply("compressor", "makeup_db", makeup);
    bridge_.chain().reset();
    Json f = bridge_.meter_frame();
    ASSERT_TRUE(f.contains("comp_gr_db")) << makeup;
    EXPECT_DOUBLE_EQ(f["comp_gr_db"].get<double>(), makeup);
  }
  // The makeup is still 3.0 from the last pass, so the setting has to survive the re-rate while
  // the gain goes back to 1.0.
  bridge_.chain().rerate();
  EXPECT_EQ(bridge_.gain_reduction_db(), 3.0);
}

TEST(GainReduction, FromTheLastBlocksSmallestGain) {
  EXPECT_NEAR(*readouts::gain_reduction_db(0.5, 0.0), 6.0206, 1e-4);
  EXPECT_NEAR(*readouts::gain_reduction_db(1.0, 4.0), 4.0, 1e-12);
  EXPECT_EQ(*readouts::gain_reduction_db(4.0, 0.0), 0.0);  // never negative
  // Zero and negative gains have no finite logarithm, so the result is empty, not a number.
  EXPECT_FALSE(readouts::gain_reduction_db(0.0, 0.0));
  EXPECT_FALSE(readouts::gain_reduction_db(-1.0, 0.0));
  // NaN fails every ordered comparison, so a plain "gain <= 0" test would let it through.
  EXPECT_FALSE(readouts::gain_reduction_db(std::nan(""), 0.0));
  EXPECT_FALSE(readouts::gain_reduction_db(std::nullopt, 0.0));
}

}  // namespace
}  // namespace vk::test

namespace vk::test {
namespace {

TEST(BridgeSettings, BlockSizeComesFromTheSettingsWhenSet) {
  struct Case {
    const char* file;
    int blocksize;
  };
  // Only a usable number is taken. Zero, a wrong type, null and a file that does not parse all
  // fall back to 128.
  const Case cases[] = {
      {R"({"blocksize": 256})", 256},
      {R"({"blocksize": 0})", 128},
      {R"({"blocksize": "big"})", 128},
      {R"({"blocksize": null})", 128},
      {"not json", 128},
  };
  for (const auto& c : cases) {
    TempDir dir;
    BridgeOptions o = test_bridge_options(dir.path());
    // Written before the options are moved into the Bridge, which leaves o unusable here.
    write_file(*o.settings_file, c.file);
    Bridge b(std::move(o));
    EXPECT_EQ(b.blocksize(), c.blocksize) << c.file;
    EXPECT_EQ(b.chain().blocksize(), 128)
        << "the chain keeps the constructor's block size until a stream opens";
  }
}

TEST(HttpLog, OnlyWhenVerbose) {
  TempDir dir;
  write_ui(dir.path() / "ui");
  for (bool verbose : {false, true}) {
    auto bridge = std::make_shared<Bridge>(test_bridge_options(dir.path()));
    // Port 0 lets the system choose a free port, so the real one is asked for after start().
    RackServer server(bridge, 0, 0, "127.0.0.1", verbose, dir.path() / "ui");
    server.start();
    // Capture begins after start(), so startup output is left out, but stop() falls inside it:
    // with verbose off, neither the request nor the shutdown may write to stderr.
    testing::internal::CaptureStderr();
    http_request(server.http_port(), "GET", "/healthz?x=1");
    server.stop();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, verbose ? "  http \"GET /healthz?x=1 HTTP/1.1\" 200 3\n" : "");
  }
}

}  // namespace
}  // namespace vk::test
