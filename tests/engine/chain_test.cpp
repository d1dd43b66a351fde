/*
 * Drives a whole Chain through its public calls and checks samples, meters, routing and error
 * texts. The audio tests bypass the rack units with bypass_all, so what remains is the mic gains,
 * the input mode and the safety limiter, and the expected output can be worked out by hand. State
 * such as the auto-mode counters and the limiter mix moves on with each process_block call, so the
 * number and order of blocks fed is part of what those tests assert. Blocks store their channels
 * one after the other: channel 2 of a 128-frame block starts at samples[128].
 */
#include "engine/chain.hpp"

#include <gtest/gtest.h>

#include "engine_fixtures.hpp"

using namespace vk;
using namespace vk::test;

TEST(Chain, EveryUnitBypassedIsBitExactGainedSum) {
  auto c = Chain::boot_chain();
  bypass_all(*c);
  c->set("engine", "mic1_gain", 1.3);
  c->set("engine", "mic2_gain", 0.7);
  OwnedBlock in = stereo_block(
      128, [](int k) { return sine(k, 220.0, 0.2); }, [](int k) { return sine(k, 330.0, 0.1); });
  Block out = c->process_block(in);
  ASSERT_EQ(out.channels, 2);
  ASSERT_EQ(out.frames, 128);
  // The gains are narrowed to float before multiplying, since the exact comparison below holds
  // only if the expected sum is computed in single precision, as the output is.
  const float g1 = static_cast<float>(1.3), g2 = static_cast<float>(0.7);
  for (int k = 0; k < 128; ++k) {
    float expect = in.samples[k] * g1 + in.samples[128 + k] * g2;
    ASSERT_EQ(out.at(k, 0), expect) << k;
    ASSERT_EQ(out.at(k, 1), expect) << k;
  }
}

TEST(Chain, MonoInputIsMicOneWithSilentMicTwo) {
  auto c = Chain::boot_chain();
  bypass_all(*c);
  OwnedBlock in(128, 1);
  for (int k = 0; k < 128; ++k) in.samples[k] = sine(k);
  Block out = c->process_block(in);
  // No gain was set here, so the factor 2 is the mic 1 gain a boot chain starts with; the missing
  // second channel adds nothing to the sum.
  for (int k = 0; k < 128; ++k) ASSERT_EQ(out.at(k, 0), in.samples[k] * 2.0f);
  EXPECT_EQ(c->meters().mic2_peak.load(), 0.0);
  // The meter reads after the mic gain: amplitude 0.1 times 2 gives 0.2. The tolerance is there
  // because no sample need fall exactly on the crest of the sine.
  EXPECT_NEAR(c->meters().mic1_peak.load(), 0.2, 1e-3);
}

TEST(Chain, AutoModeSumsIdenticalChannelsFromThe24thDecidedBlock) {
  auto c = Chain::boot_chain();
  bypass_all(*c, "auto");
  OwnedBlock same = stereo_block(
      128, [](int k) { return sine(k); }, [](int k) { return sine(k); });
  OwnedBlock different = stereo_block(
      128, [](int k) { return sine(k, 440); }, [](int k) { return sine(k, 1234); });
  OwnedBlock silent(128, 2);
  // With the silent block after the tenth, 24 blocks have gone in by the end of this loop. Had
  // silence counted, the mode would already flip at b = 23 and the assertion would fail.
  for (int b = 1; b <= 23; ++b) {
    c->process_block(same);
    ASSERT_EQ(c->effective_input_mode(), "stereo") << b;
    if (b == 10) {
      c->process_block(silent);  // silence neither counts nor resets
    }
  }
  c->process_block(same);
  EXPECT_EQ(c->effective_input_mode(), "sum");

  // A disagreeing block in between resets the count.
  auto d = Chain::boot_chain();
  bypass_all(*d, "auto");
  // Without a reset these 20 blocks would carry over and the mode would flip on the fourth
  // matching block after the disagreement, not on the 24th.
  for (int b = 0; b < 20; ++b) d->process_block(same);
  d->process_block(different);
  for (int b = 0; b < 23; ++b) {
    d->process_block(same);
    ASSERT_EQ(d->effective_input_mode(), "stereo") << b;
  }
  d->process_block(same);
  EXPECT_EQ(d->effective_input_mode(), "sum");
}

TEST(Chain, AutoModeDropsADeadChannelAfter180Blocks) {
  auto c = Chain::boot_chain();
  bypass_all(*c, "auto");
  // Unity gains let the output be compared directly with the raw right-channel samples.
  c->set("engine", "mic1_gain", 1.0);
  c->set("engine", "mic2_gain", 1.0);
  OwnedBlock right_only = stereo_block(
      128, [](int) { return 0.0f; }, [](int k) { return sine(k); });
  OwnedBlock silent(128, 2);
  // The silent block makes 180 calls by the end of this loop, yet only 179 had a dead left channel
  // beside a live right one, so the mode has to stay "stereo" throughout.
  for (int b = 1; b <= 179; ++b) {
    c->process_block(right_only);
    ASSERT_EQ(c->effective_input_mode(), "stereo") << b;
    if (b == 100) c->process_block(silent);  // keeps the counters
  }
  // This is the 180th block with signal on the right only, and the new mode is already reported
  // when the call returns.
  Block out = c->process_block(right_only);
  EXPECT_EQ(c->effective_input_mode(), "mono_right");
  for (int k = 0; k < 128; ++k) ASSERT_EQ(out.at(k, 0), right_only.samples[128 + k]);
  // Silence on both keeps the previous answer.
  c->process_block(silent);
  EXPECT_EQ(c->effective_input_mode(), "mono_right");
}

TEST(Chain, FixedInputModes) {
  struct Case {
    const char* mode;
    float expect;
  };
  // channel 1 = 0.5, channel 2 = 0.25, gains 1
  const Case cases[] = {{"stereo", 0.75f}, {"mono_left", 0.5f}, {"mono_right", 0.25f}, {"sum", 0.375f}};
  for (const auto& cs : cases) {
    auto c = Chain::boot_chain();
    bypass_all(*c, cs.mode);
    c->set("engine", "mic1_gain", 1.0);
    c->set("engine", "mic2_gain", 1.0);
    c->set("engine", "limiter_on", false);
    OwnedBlock in = stereo_block(
        64, [](int) { return 0.5f; }, [](int) { return 0.25f; });
    Block out = c->process_block(in);
    EXPECT_EQ(out.at(10, 0), cs.expect) << cs.mode;
    EXPECT_EQ(c->effective_input_mode(), cs.mode);
  }
}

TEST(Chain, LimiterFadesOverFourBlocksWithSetSmoothAndSnapsWithSet) {
  auto c = Chain::boot_chain();
  bypass_all(*c);
  c->set("engine", "mic1_gain", 1.0);
  c->set("engine", "mic2_gain", 0.0);
  OwnedBlock loud = stereo_block(
      128, [](int) { return 0.95f; }, [](int) { return 0.0f; });
  c->process_block(loud);  // limited: at the ceiling
  // The bound is the ceiling of about 0.89125094 rounded up a little, leaving room for float
  // rounding.
  EXPECT_LE(c->process_block(loud).at(127, 0), 0.8912510f);
  // The smooth setter only requests the change: the mix still reads 1.0 until process_block has
  // moved it.
  c->set_smooth("engine", "limiter_on", false);
  EXPECT_EQ(c->limiter_mix(), 1.0);
  std::vector<float> last;
  // Keeps the last frame of each fade block, where that block's progress is greatest; the values
  // climb from the ceiling towards the unlimited 0.95.
  for (int b = 0; b < 4; ++b) last.push_back(c->process_block(loud).at(127, 0));
  EXPECT_EQ(c->limiter_mix(), 0.0);
  EXPECT_EQ(last[3], 0.95f) << "the last frame of the fourth block is fully unlimited";
  EXPECT_LT(last[0], last[1]);
  EXPECT_LT(last[2], 0.95f);
  // The fifth block is unlimited from its first frame, so nothing of the fade is left over.
  EXPECT_EQ(c->process_block(loud).at(0, 0), 0.95f);

  c->set("engine", "limiter_on", true);  // snaps
  EXPECT_EQ(c->limiter_mix(), 1.0);
  // Frame 0 is checked because a fade would still let most of the 0.95 through there.
  EXPECT_LE(c->process_block(loud).at(0, 0), 0.8912510f);
}

TEST(Chain, ClipMeterReadsBeforeTheLimiter) {
  auto c = Chain::boot_chain();
  bypass_all(*c);
  OwnedBlock in = stereo_block(
      128, [](int) { return 0.6f; }, [](int) { return 0.0f; });
  Block out = c->process_block(in);  // 1.2 after the mic gain
  EXPECT_TRUE(c->meters().clip.load());
  // The peak meter reports the 1.2 that went into the limiter, although the returned block stays
  // under the ceiling. Getting from 1.2 to 0.89125 takes about 2.6 dB of reduction.
  EXPECT_NEAR(c->meters().out_peak.load(), 1.2, 1e-6);
  EXPECT_LE(out.at(127, 0), 0.8912510f);
  EXPECT_GT(c->meters().limit_gr_db.load(), 0.0);
}

TEST(Chain, UnknownUnitsAndMics) {
  auto c = Chain::boot_chain();
  EXPECT_EQ(
      failure_of([&] { c->unit("fuzz"); }),
      "KeyError: no unit 'fuzz'; known: ['adaptive', 'autotune', 'chorus', 'compressor', 'deesser', "
      "'doubler', 'echo', 'engine', 'eq3', 'flanger', 'gate', 'reverb', 'saturation', 'widener', 'yin']");
  EXPECT_EQ(failure_of([&] { c->inserts(3); }), "KeyError: no mic 3; known: [1, 2]");
  // Calling rfind with position 0 can only match at the start, so a result of 0 means "begins with
  // this text"; the rest of the message is left open.
  EXPECT_EQ(failure_of([&] {
              c->insert(1, &c->unit("yin"));
            }).rfind("TypeError: a mic insert must be an Effect", 0),
            0u);
  EXPECT_EQ(failure_of([&] {
              Chain bad(22050.0);
            }).rfind("ValueError: samplerate: 22050.0 is below the frozen minimum 44100", 0),
            0u);
  EXPECT_EQ(failure_of([&] { Chain bad(48000.0, 2048); }).rfind("ValueError: blocksize: 2048 is above", 0),
            0u);
}

TEST(Chain, PendingListsUnitsStillToBeBuilt) {
  auto c = Chain::boot_chain();
  Json pending = c->pending();
  // These flags keep the test from passing on an empty list, for which the loop body would not run
  // at all.
  bool saw_yin = false, saw_comp = false;
  for (const auto& row : pending) {
    // A row holds the unit key first and the list of pending parameter names third. Looking the
    // key up also proves that it names a real unit, since an unknown one throws.
    const std::string key = row[0];
    const ParamGroup& g = c->unit(key);
    EXPECT_TRUE(!g.spec().implemented || !g.spec().pending.empty()) << key;
    if (key == "yin") {
      saw_yin = true;
      EXPECT_EQ(row, Json::parse(R"(["yin", "06", ["fmax", "fmin", "hop_ms", "threshold", "window_ms"]])"));
    }
    if (key == "compressor") {
      saw_comp = true;
      EXPECT_NE(std::find(row[2].begin(), row[2].end(), Json("sidechain_external")), row[2].end());
    }
  }
  EXPECT_TRUE(saw_yin);
  EXPECT_TRUE(saw_comp);
}

TEST(Chain, RoutingFollowsTheAutotuneScope) {
  auto c = Chain::boot_chain();
  EXPECT_EQ(c->bus_order(), RACK_ORDER);
  c->set("engine", "autotune_scope", "mic1");
  EXPECT_EQ(c->bus_order(), BUS_ORDER);
  // Once autotune is removed the scope no longer matters: both settings give BUS_ORDER.
  c->remove_autotune();
  c->set("engine", "autotune_scope", "bus");
  EXPECT_EQ(c->bus_order(), BUS_ORDER);
  c->set("engine", "autotune_scope", "mic1");
  EXPECT_EQ(c->bus_order(), BUS_ORDER);
  // The removed unit's key is still accepted, but the call returns the bypass value true, not the
  // false that was asked for.
  EXPECT_EQ(c->set("autotune", "bypass", false), Json(true));
  Json r = c->latency_report();
  EXPECT_EQ(r["mic_insert_samples"], Json::parse(R"({"1": 0, "2": 0})"));
  EXPECT_TRUE(r["aligned"].get<bool>());
}

TEST(Chain, XrunsCountedByStatus) {
  auto c = Chain::boot_chain();
  c->note_status(0);
  c->note_status(4);
  c->note_status(1);
  // Each non-zero status adds one whatever its value, so 0, 4 and 1 give 2, not 5.
  EXPECT_EQ(c->meters().xruns.load(), 2);
  c->reset_meters();
  EXPECT_EQ(c->meters().xruns.load(), 0);
}
