// A real VST3 plug-in (tests/engine/fixtures) through the pedal board's
// operations: scanned, loaded, its parameters listed, set and heard, its
// latency in the chain's report; its failing twin dropped mid-render while
// the rack keeps running.
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.hpp"

namespace vk::test {
namespace {

// Runs against the built fixture plug-ins; the helpers hide the order of frames and the search
// through a panel's parameters.
class PluginFiles : public ServerFixture {
 protected:
  void SetUp() override {
#ifndef VK_FIXTURE_PLUGIN_DIR
    // Skipping in SetUp keeps the test bodies from running, so they may rely on the server being
    // up.
    GTEST_SKIP() << "the VST3 fixture is not built here (no JUCE 7)";
#else
    ServerFixture::SetUp();
    // The server must be started before its bridge can be used. The setting points the scan at the
    // fixture directory, so the listings below hold exactly the two fixtures.
    bridge().commit([&](const RackLock& lock, Publication&) {
      bridge().set_setting(lock, "vst_dirs", Json::array({VK_FIXTURE_PLUGIN_DIR}));
    });
#endif
  }

  /// The "ok" reply of a request that also broadcasts a "vst" frame first.
  static Json ok_after_broadcast(WsClient& c, const Json& msg) {
    // Use this only for requests that succeed. A refusal sends just the error frame, which would
    // fail the check here and leave `next` waiting for a second frame.
    Json first = ask(c, msg);
    EXPECT_EQ(first["type"], "vst") << first.dump();
    return next(c);
  }

  // The result points into `panel`, which must outlive it and stay unchanged. Null when no
  // parameter has that label.
  static const Json* param_labelled(const Json& panel, const std::string& label) {
    for (const auto& p : panel["params"])
      if (p["label"] == label) return &p;
    return nullptr;
  }

  double probe_db(WsClient& c) {
    Json r = ask(c, {{"op", "render_probe"}});
    EXPECT_EQ(r["type"], "probe") << r.dump();
    return r.value("rms_db", 0.0);
  }
};

// Parameters are found by label but addressed by the `name` the panel reports, so the test does
// not depend on how the host forms its keys.
TEST_F(PluginFiles, TheGainPluginIsScannedLoadedSetAndHeard) {
  auto a = client();
  Json listing = ask(*a, {{"op", "vst"}});
  ASSERT_EQ(listing["available"].size(), 2u) << listing["available"].dump();
  EXPECT_EQ(listing["available"][0]["name"], "FailingGain");
  EXPECT_EQ(listing["available"][1]["name"], "FixtureGain");
  EXPECT_EQ(listing["available"][1]["suffix"], ".vst3");
  const std::string path = listing["available"][1]["path"];

  Json panel = ok_after_broadcast(*a, {{"op", "vst_load"}, {"slot", 0}, {"path", path}});
  ASSERT_EQ(panel["loaded"], true) << panel.dump();
  EXPECT_EQ(panel["plugin"], "FixtureGain");
  EXPECT_EQ(panel["backend"], "juce");
  EXPECT_EQ(panel["error"], "");
  EXPECT_EQ(panel["has_editor"], true);
  EXPECT_EQ(panel["latency_samples"], 96);
  const Json* gain = param_labelled(panel, "Gain");
  ASSERT_NE(gain, nullptr) << panel["params"].dump();
  EXPECT_NEAR((*gain)["value"].get<double>(), 0.5, 1e-6);
  EXPECT_EQ((*gain)["type"], "float");
  EXPECT_EQ((*gain)["min"], 0.0);
  EXPECT_EQ((*gain)["max"], 1.0);
  const std::string key = (*gain)["name"];

  const Json report =
      bridge().commit([&](const RackLock&, Publication&) { return bridge().chain().latency_report(); });
  // The bypass is switched on, measured and switched off within one commit, so the slot is active
  // again for the level probes.
  const Json without = bridge().commit([&](const RackLock&, Publication&) {
    bridge().chain().vst().slot(0).set_bypass(true);
    Json r = bridge().chain().latency_report();
    bridge().chain().vst().slot(0).set_bypass(false);
    return r;
  });
  // Taking the difference cancels the latency of the rest of the chain and leaves the plug-in's
  // own 96 samples.
  EXPECT_EQ(report["bus_samples"].get<int>() - without["bus_samples"].get<int>(), 96);

  // The output limiter off, so the bus level is the plug-in's alone.
  bridge().commit(
      [&](const RackLock&, Publication&) { bridge().chain().set("engine", "limiter_on", false); });
  Json set = ok_after_broadcast(*a, {{"op", "vst_param"}, {"slot", 0}, {"param", key}, {"value", 1.0}});
  EXPECT_EQ(set["value"], 1.0);
  const double loud = probe_db(*a);
  set = ok_after_broadcast(*a, {{"op", "vst_param"}, {"slot", 0}, {"param", key}, {"value", 0.25}});
  EXPECT_EQ(set["value"], 0.25);
  const double quiet = probe_db(*a);
  // Going from 1.0 to 0.25 is a factor of 4, or about 12.04 dB. Comparing two probes makes the
  // level of the rest of the chain drop out.
  EXPECT_NEAR(loud - quiet, 20.0 * std::log10(4.0), 0.1) << "the plug-in's gain is heard on the bus";
  Json listed = ask(*a, {{"op", "vst"}});
  EXPECT_EQ((*param_labelled(listed["slots"][0], "Gain"))["value"], 0.25);

  // Values outside 0 to 1 and unknown names are refused with different kinds. `ask` is used
  // directly because no "vst" frame comes first.
  Json refused = ask(*a, {{"op", "vst_param"}, {"slot", 0}, {"param", key}, {"value", 1.5}});
  EXPECT_EQ(refused["kind"], "ValueError");
  refused = ask(*a, {{"op", "vst_param"}, {"slot", 0}, {"param", "no-such"}, {"value", 0.5}});
  EXPECT_EQ(refused["kind"], "KeyError");
}

// The load itself succeeds; the failure comes only when audio is processed, so the probe has to
// run before the slot is listed again.
TEST_F(PluginFiles, APluginThatFailsWhileProcessingDropsItselfAndTheRackRuns) {
  auto a = client();
  Json listing = ask(*a, {{"op", "vst"}});
  ASSERT_EQ(listing["available"].size(), 2u);
  Json panel =
      ok_after_broadcast(*a, {{"op", "vst_load"}, {"slot", 2}, {"path", listing["available"][0]["path"]}});
  ASSERT_EQ(panel["loaded"], true) << panel.dump();
  EXPECT_EQ(panel["plugin"], "FailingGain");
  const double with_failure = probe_db(*a);
  Json after = ask(*a, {{"op", "vst"}});
  // The slot keeps the plug-in's name and the reason for the failure, but no longer counts as
  // loaded and adds no latency.
  const Json& slot = after["slots"][2];
  EXPECT_EQ(slot["loaded"], false);
  EXPECT_EQ(slot["error"], "process failed: RuntimeError: the fixture broke on purpose");
  EXPECT_EQ(slot["plugin"], "FailingGain");
  EXPECT_EQ(slot["latency_samples"], 0);
  EXPECT_GT(with_failure, -100.0) << "the render went on past the failing block";
  ok_after_broadcast(*a, {{"op", "vst_unload"}, {"slot", 2}});
  // With the slot emptied the level stays within 1 dB of the probe in which the plug-in failed, so
  // the failure did not noticeably disturb that render.
  EXPECT_NEAR(probe_db(*a), with_failure, 1.0) << "the rack keeps running";
}

}  // namespace
}  // namespace vk::test
