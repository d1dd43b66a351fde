/*
 * Checks how a chain glides a float parameter to a new value. set_smooth only arms the ramp; each
 * process_block then moves the value one step, and get and ramping show the progress between
 * blocks. A plain set ends a ramp, refused writes start none, and values that are not floats
 * change at once.
 */
#include <gtest/gtest.h>

#include "engine/chain.hpp"
#include "engine_fixtures.hpp"

using namespace vk;
using namespace vk::test;

namespace {
OwnedBlock quiet() {
  return stereo_block(
      128, [](int k) { return sine(k, 440, 0.01); }, [](int) { return 0.0f; });
}
}  // namespace

TEST(Ramp, LandsExactlyOnTargetAfterNineBlocks) {
  auto c = Chain::boot_chain();
  c->set("reverb", "wet", 0.1);
  EXPECT_EQ(c->set_smooth("reverb", "wet", 0.9), Json(0.9));
  EXPECT_EQ(c->get("reverb", "wet"), Json(0.1)) << "nothing moves before the first block";
  OwnedBlock in = quiet();
  double prev = 0.1;
  int blocks = 0;
  // The cap turns a ramp that never ends into a failed count instead of a hang.
  while (c->ramping("reverb", "wet") && blocks < 20) {
    c->process_block(in);
    ++blocks;
    double now = c->get("reverb", "wet").get<double>();
    EXPECT_GT(now, prev);
    prev = now;
  }
  EXPECT_TRUE(blocks == 9 || blocks == 10) << blocks;
  EXPECT_EQ(c->get("reverb", "wet").get<double>(), 0.9);
}

TEST(Ramp, BlockCountFollowsRateAndBlockSize) {
  struct Case {
    double sr;
    int bs;
    int blocks;
  };
  // The ramp's length in time stays about the same: nine blocks of 128 last 24 ms at 48 kHz,
  // nineteen last 25.3 ms at 96 kHz.
  for (const Case cs : {Case{48000, 128, 9}, Case{44100, 128, 9}, Case{96000, 128, 19}}) {
    auto c = Chain::boot_chain(cs.sr, cs.bs);
    c->set("reverb", "wet", 0.0);
    c->set_smooth("reverb", "wet", 1.0);
    OwnedBlock in = quiet();
    c->process_block(in);
    // The first step is (target - start) / blocks.
    EXPECT_NEAR(c->get("reverb", "wet").get<double>(), 1.0 / cs.blocks, 1e-12) << cs.sr;
  }
}

TEST(Ramp, SetCancelsAndRefusalsStartNothing) {
  auto c = Chain::boot_chain();
  OwnedBlock in = quiet();
  c->set("reverb", "wet", 0.1);
  c->set_smooth("reverb", "wet", 0.9);
  c->process_block(in);
  c->set("reverb", "wet", 0.2);
  EXPECT_FALSE(c->ramping("reverb", "wet"));
  // Twelve blocks outlast the whole nine-block ramp, so a cancelled ramp that still ran would
  // show.
  for (int b = 0; b < 12; ++b) c->process_block(in);
  EXPECT_EQ(c->get("reverb", "wet"), Json(0.2));

  EXPECT_THROW(c->set_smooth("reverb", "wet", 5.0), ValueError);
  EXPECT_FALSE(c->ramping("reverb", "wet"));
  EXPECT_EQ(c->get("reverb", "wet"), Json(0.2));

  EXPECT_EQ(c->set_smooth("reverb", "wet", 0.2), Json(0.2));
  EXPECT_FALSE(c->ramping("reverb", "wet")) << "a value already held starts no ramp";

  EXPECT_EQ(failure_of([&] { c->set_smooth("reverb", "nope", 1.0); }),
            "KeyError: reverb: no parameter 'nope'");
  EXPECT_EQ(failure_of([&] { c->set_smooth("nope", "wet", 1.0); }), "KeyError: nope: no parameter 'wet'");
}

TEST(Ramp, NonFloatsSnap) {
  auto c = Chain::boot_chain();
  // No block is processed in this test, so each value read back can only come from the call
  // itself.
  EXPECT_EQ(c->set_smooth("engine", "input_mode", "sum"), Json("sum"));
  EXPECT_EQ(c->get("engine", "input_mode"), Json("sum"));
  EXPECT_EQ(c->set_smooth("reverb", "bypass", true), Json(true));
  EXPECT_EQ(c->get("reverb", "bypass"), Json(true));
  EXPECT_EQ(c->set_smooth("engine", "blocksize", 256), Json(256));
  EXPECT_EQ(c->get("engine", "blocksize"), Json(256));
}
