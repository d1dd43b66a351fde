// The plug-in slot's rules on a stand-in host behind the real C interface:
// the empty board, load failures, processing failures, bypass, mix, mono
// buses, state, latency, and the instance swap under a running audio thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "alloc_counter.hpp"
#include "engine/chain.hpp"
#include "engine/pedal_host.hpp"
#include "engine/vst.hpp"
#include "engine_fixtures.hpp"
#include "fake_pedal_host.hpp"

namespace vk {
namespace {

using test::FakeHost;

// Repeats a 97-step ramp from -0.04 to about 0.056. Because 97 does not divide 128, the two
// channels of a 128-frame stereo block differ: the left starts with -0.04, the right at sample
// 128, where 128 % 97 = 31 gives -0.009. A swapped or copied channel therefore shows up in
// comparisons.
OwnedBlock ramp_block(int n, int channels) {
  OwnedBlock b(n, channels);
  for (std::size_t i = 0; i < b.samples.size(); ++i)
    b.samples[i] = 0.001f * static_cast<float>(i % 97) - 0.04f;
  return b;
}

TEST(VstBoard, EmptyBoardHandsTheBlockBack) {
  VstRack rack;
  OwnedBlock mono = ramp_block(128, 1), stereo = ramp_block(128, 2);
  EXPECT_TRUE(same_block(rack.process(mono), mono));
  EXPECT_TRUE(same_block(rack.process(stereo), stereo));
  EXPECT_EQ(rack.latency_samples(), 0);
  EXPECT_FALSE(rack.any_loaded());
}

// Floats are compared with ASSERT_EQ, so a single rounding step anywhere on the bus fails the
// test. Four blocks are run so that state carried from one block to the next would show.
TEST(VstBoard, ChainWithEmptySlotsIsBitIdenticalToTheBusWithoutThem) {
  auto c = Chain::boot_chain();
  test::bypass_all(*c, "sum");
  c->set("engine", "limiter_on", false);
  OwnedBlock in = ramp_block(128, 1);
  for (int b = 0; b < 4; ++b) {
    Block out = c->process_bus(in);
    ASSERT_EQ(out.frames, 128);
    for (int k = 0; k < 128; ++k) ASSERT_EQ(out.data[k], in.samples[k]) << k;
  }
}

// load() reports these failures through the returned panel instead of throwing. One slot serves
// all the cases, so each error has to replace the one before it.
TEST(VstSlot, LoadFailuresLeaveTheSlotEmptyWithTheirError) {
  test::fake::Installed fake;
  VstSlot s(48000.0, 128, "SLOT 1");
  Json p = s.load("builtin:nope");
  EXPECT_FALSE(p["loaded"].get<bool>());
  EXPECT_EQ(p["plugin"], "nope");
  EXPECT_EQ(p["path"], "builtin:nope");
  EXPECT_EQ(p["error"], "no built-in pedal called 'nope'");
  EXPECT_EQ(p["latency_samples"], 0);

  FakeHost::get().refuse_load = true;
  p = s.load("/plugins/Broken.vst3");
  EXPECT_FALSE(s.loaded());
  EXPECT_EQ(p["plugin"], "Broken");
  EXPECT_EQ(p["error"], "ValueError: not a plug-in");
  // Cleared before the next cases, so their errors must come from the file suffix and the backend
  // name, not from the fake turning the file down.
  FakeHost::get().refuse_load = false;

  p = s.load("/plugins/Thing.clap");
  EXPECT_FALSE(s.loaded());
  EXPECT_EQ(p["error"],
            "RuntimeError: this build has no CLAP host, so '/plugins/Thing.clap' cannot be loaded");

  p = s.load("/plugins/Gain.vst3", "carla");
  EXPECT_EQ(p["error"], "RuntimeError: the 'carla' backend is not driven yet");
}

// The host is absent only while the chain boots and the slot loads. It is put back before the
// first expectation, so the checks and later tests run with the usual host again.
TEST(VstSlot, NoHostPresentSaysSoAndTheChainKeepsRunning) {
  replace_first_host(nullptr);
  auto c = Chain::boot_chain();
  Json p = c->vst().slot(0).load("/plugins/Gain.vst3");
  restore_first_host();
  EXPECT_FALSE(p["loaded"].get<bool>());
  EXPECT_EQ(p["error"].get<std::string>().rfind("no plugin host installed.", 0), 0u) << p["error"];
  OwnedBlock in = ramp_block(128, 1);
  EXPECT_EQ(c->process_bus(in).frames, 128);
}

TEST(VstSlot, PanelAndStateOfALoadedFile) {
  test::fake::Installed fake;
  VstSlot s(48000.0, 128, "SLOT 2");
  Json p = s.load("/plugins/Gain.vst3");
  EXPECT_EQ(p,
            Json::parse(R"({"label": "SLOT 2", "loaded": true, "plugin": "Gain", "path": "/plugins/Gain.vst3",
    "backend": "fake", "error": "", "bypass": false, "mix": 1.0, "latency_samples": 0, "has_editor": false,
    "params": [{"name": "gain_db", "label": "gain_db", "value": 0.5, "units": "", "type": "float", "min": 0.0, "max": 4.0},
               {"name": "latency", "label": "latency", "value": 0.0, "units": "", "type": "float", "min": 0.0, "max": 4096.0}]})"));
  EXPECT_EQ(s.slot_state(), Json::parse(R"({"bypass": false, "mix": 1.0, "plugin_path": "/plugins/Gain.vst3",
    "label": "SLOT 2", "plugin_params": {"gain_db": 0.5, "latency": 0.0}})"));
  s.unload();
  EXPECT_EQ(s.panel()["path"], "");
  EXPECT_EQ(s.panel()["plugin"], "");
  EXPECT_EQ(FakeHost::get().destroyed, 1);
}

TEST(VstSlot, ParameterWritesReadBackAndReReadTheLatency) {
  test::fake::Installed fake;
  auto c = Chain::boot_chain();
  VstSlot& s = c->vst().slot(0);
  EXPECT_EQ(test::failure_of([&] { s.set_plugin_param("gain_db", 1.0); }),
            "RuntimeError: SLOT 1: no plugin loaded");
  s.load("/plugins/Gain.vst3");
  EXPECT_EQ(s.set_plugin_param("gain_db", 2.0), Json(2.0));
  // Taken while the plug-in's latency is still 0, so the later difference of 300 is the slot's own
  // share of the bus.
  const int before = c->latency_report()["bus_samples"].get<int>();
  EXPECT_EQ(s.set_plugin_param("latency", 300), Json(300.0));
  EXPECT_EQ(s.latency_samples(), 300);
  EXPECT_EQ(c->latency_report()["bus_samples"].get<int>(), before + 300);
  EXPECT_EQ(test::failure_of([&] { s.set_plugin_param("latency", -1); }), "ValueError: refused");
  EXPECT_EQ(test::failure_of([&] { s.set_plugin_param("nope", 1); }), "KeyError: no parameter 'nope'");
  EXPECT_EQ(test::failure_of([&] { s.set_plugin_param("gain_db", "loud"); }),
            "ValueError: gain_db: the host takes a number, not str");
  EXPECT_EQ(s.set_plugin_param("gain_db", true), Json(1.0));
  EXPECT_EQ(test::failure_of([&] { s.open_editor(); }),
            "RuntimeError: Gain has no openable editor (the backend does not expose one)");
  // Bypass alone takes the reported delay from 300 down to 0, which brings the chain's total back
  // to the baseline.
  s.set_bypass(true);
  EXPECT_EQ(s.latency_samples(), 0);
  EXPECT_EQ(c->latency_report()["bus_samples"].get<int>(), before);
}

TEST(VstSlot, BypassPassesTheBlockItself) {
  test::fake::Installed fake;
  VstSlot s;
  s.load("/plugins/Gain.vst3");
  s.set_plugin_param("latency", 64);
  s.set_bypass(true);
  OwnedBlock in = ramp_block(128, 2);
  EXPECT_TRUE(same_block(s.run(in), in));
  EXPECT_EQ(s.latency_samples(), 0);
  EXPECT_EQ(FakeHost::get().blocks, 0);
}

// The expected output is dry * (1 - mix) + wet * mix per channel, on planar samples: the right
// channel of frame i sits at 128 + i. At frame 0 with mix 0.5 the left gives -0.04 * 0.5 + -0.02 *
// 0.5 = -0.03, and the right gives -0.009 * 0.5 + 0.02 * 0.5 = 0.0055. In mono the wet part is the
// fake's left output alone; averaging it with the negated right would cancel to silence.
TEST(VstSlot, MixAndChannelsFrameByFrame) {
  test::fake::Installed fake;
  VstSlot s;
  s.load("/plugins/Gain.vst3");
  struct Case {
    int channels;
    double mix;
  };
  for (Case k : {Case{1, 1.0}, Case{1, 0.5}, Case{2, 1.0}, Case{2, 0.5}, Case{2, 0.0}}) {
    s.set("mix", k.mix);
    OwnedBlock in = ramp_block(128, k.channels);
    Block out = s.run(in);
    ASSERT_EQ(out.channels, k.channels) << "a mono bus stays mono";
    ASSERT_EQ(out.frames, 128);
    const float m = static_cast<float>(k.mix);
    for (int i = 0; i < 128; ++i) {
      const float x = in.samples[i];
      const float wet_l = x * 0.5f, wet_r = -wet_l;  // the fake's right channel comes from the left
      EXPECT_FLOAT_EQ(out.at(i, 0), x * (1 - m) + wet_l * m) << i;
      if (k.channels == 2) {
        EXPECT_FLOAT_EQ(out.at(i, 1), in.samples[128 + i] * (1 - m) + wet_r * m) << i;
      }
    }
  }
}

TEST(VstSlot, AProcessingFailureDropsThePlugin) {
  test::fake::Installed fake;
  auto c = Chain::boot_chain();
  VstSlot& s = c->vst().slot(0);
  s.load("/plugins/Gain.vst3");
  // The fake succeeds twice and fails on the third call. The fourth run() must not reach it, which
  // is why the call count stops at 3.
  FakeHost::get().fail_after_blocks = 2;
  OwnedBlock in = ramp_block(128, 1);
  std::thread audio([&] {
    for (int b = 0; b < 2; ++b) EXPECT_FALSE(same_block(s.run(in), in));
    EXPECT_TRUE(same_block(s.run(in), in)) << "the failing block passes unchanged";
    EXPECT_TRUE(same_block(s.run(in), in));
  });
  audio.join();
  EXPECT_EQ(FakeHost::get().blocks, 3) << "a dropped plug-in is not used again";
  EXPECT_FALSE(s.loaded());
  Json p = s.panel();
  EXPECT_EQ(p["error"], "process failed: RuntimeError: the fake broke");
  // Path and name outlast the dropped instance, so the panel can still say which plug-in failed.
  EXPECT_EQ(p["path"], "/plugins/Gain.vst3");
  EXPECT_EQ(p["plugin"], "Gain");
  EXPECT_EQ(c->vst().latency_samples(), 0);
  EXPECT_EQ(FakeHost::get().destroyed, 0) << "never freed on the audio thread";
  // The dropped instance is released by the next load, on the thread that calls it.
  s.load("/plugins/Other.vst3");
  EXPECT_EQ(FakeHost::get().destroyed, 1);
  EXPECT_EQ(FakeHost::get().destroyed_on, std::this_thread::get_id());
  EXPECT_EQ(s.panel()["error"], "");
}

// Each load creates one instance, so 300 passes give 300. The last pass, i = 299, does not unload
// (299 % 7 = 5), which leaves one instance for the final unload() to free and brings the destroyed
// count up to 300.
TEST(VstSlot, SwapsUnderARunningAudioThreadNeverFreeAnInstanceInUse) {
  test::fake::Installed fake;
  VstSlot s;
  std::atomic<bool> stop{false};
  OwnedBlock in = ramp_block(128, 1);
  std::thread audio([&] {
    while (!stop.load()) s.run(in);
  });
  for (int i = 0; i < 300; ++i) {
    s.load(i % 2 ? "/plugins/A.vst3" : "/plugins/B.vst3");
    if (i % 7 == 0) s.unload();
  }
  stop = true;
  audio.join();
  s.unload();
  EXPECT_EQ(FakeHost::get().created, 300);
  EXPECT_EQ(FakeHost::get().destroyed, 300);
  EXPECT_EQ(FakeHost::get().freed_while_in_use, 0);
  // Without at least one processed block, zero frees in use would prove nothing.
  EXPECT_GT(FakeHost::get().blocks, 0);
}

TEST(VstSlot, ProcessingALoadedSlotDoesNotAllocate) {
  if (!test::AllocCounter::linked()) GTEST_SKIP() << "allocation counter not linked";
  test::fake::Installed fake;
  VstSlot s;
  s.load("/plugins/Gain.vst3");
  s.set("mix", 0.5);
  // Built before counting starts, since the blocks own heap memory themselves. There is no
  // warm-up, so whatever buffers run() needs must exist by its first call, for mono, stereo and
  // shorter blocks alike.
  OwnedBlock mono = ramp_block(128, 1), stereo = ramp_block(128, 2), short_block = ramp_block(37, 2);
  test::AllocCounter count;
  count.start();
  for (int b = 0; b < 100; ++b) {
    s.run(mono);
    s.run(stereo);
    s.run(short_block);
  }
  EXPECT_EQ(count.stop(), 0);
}

TEST(VstSlot, StateWithTheSamePathAppliesParametersWithoutReloading) {
  test::fake::Installed fake;
  VstRack rack;
  rack.slot(1).load("/plugins/Gain.vst3");
  Json st = rack.state();
  // One valid value, one unknown name and one below the minimum: the last two are skipped and do
  // not stop gain_db from being applied.
  st["slots"][1]["plugin_params"] = {{"gain_db", 3.0}, {"gone", 1.0}, {"latency", -5.0}};
  st["slots"][1]["mix"] = 0.25;
  rack.load_state(st);
  EXPECT_EQ(FakeHost::get().created, 1) << "not reloaded";
  EXPECT_EQ(rack.slot(1).plugin_params()[0]["value"], Json(3.0));
  EXPECT_EQ(rack.slot(1).plugin_params()[1]["value"], Json(0.0)) << "a refused value is skipped";
  EXPECT_EQ(rack.slot(1).get("mix"), Json(0.25));

  st["slots"][1]["plugin_path"] = "/plugins/Other.vst3";
  st["slots"][2] = {{"plugin_path", "/plugins/Third.vst3"}, {"plugin_params", {{"latency", 10}}}};
  rack.load_state(st);
  EXPECT_EQ(FakeHost::get().created, 3);
  EXPECT_EQ(rack.slot(1).plugin_name(), "Other");
  EXPECT_EQ(rack.slot(2).latency_samples(), 10);
  // Slot 1 contributes 0, because its saved latency of -5 is refused by the new plug-in too, so
  // the sum is slot 2's 10.
  EXPECT_EQ(rack.latency_samples(), 10);
  st["slots"][2]["plugin_path"] = "";
  rack.load_state(st);
  EXPECT_FALSE(rack.slot(2).loaded());
}

TEST(VstScan, ListsPluginFilesByLowerCasedSuffixWithoutLoadingThem) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("vk-scan-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "deep" / "Bundle.vst3" / "Contents" / "x86_64-linux");
  std::ofstream(root / "Loud.VST3") << "x";
  std::ofstream(root / "notes.txt") << "x";
  std::ofstream(root / "deep" / "Bundle.vst3" / "Contents" / "x86_64-linux" / "Bundle.so") << "x";
  // The root is passed twice and a missing folder once, yet two entries come back: repeats are
  // merged and the missing folder is skipped without an error.
  Json found = scan_plugins({root.string(), (root / "missing").string(), root.string()});
  ASSERT_EQ(found.size(), 2u) << found.dump();
  EXPECT_EQ(found[0]["path"], (root / "Loud.VST3").string());
  EXPECT_EQ(found[0]["name"], "Loud");
  EXPECT_EQ(found[0]["suffix"], ".vst3");
  EXPECT_EQ(found[0]["dir"], root.string());
  EXPECT_EQ(found[1]["path"], (root / "deep" / "Bundle.vst3").string()) << "a bundle is one entry";
  fs::remove_all(root);
}

}  // namespace
}  // namespace vk
