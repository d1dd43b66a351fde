// The adaptive layer: gates, hysteresis on audio time, refusal records, the
// manual key, the mode swap and the auto switch, on a real chain.

#include "song/adaptive.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/error.hpp"
#include "engine/chain.hpp"

namespace vk {
namespace {

// The default confidence of 0.5 clears the key gate of 0.05, so tests that are not about
// confidence can leave it out.
KeyEstimate key(const std::string& tonic, const std::string& mode, double confidence = 0.5) {
  KeyEstimate e;
  e.tonic = tonic;
  e.mode = mode;
  e.confidence = confidence;
  return e;
}

TempoEstimate tempo(double bpm, double confidence = 0.8) {
  TempoEstimate e;
  e.bpm = bpm;
  e.confidence = confidence;
  return e;
}

class AdaptiveTest : public ::testing::Test {
 protected:
  // The chain is declared before the layer that refers to it: members are built in this order and
  // destroyed in reverse, so the layer never outlives its chain.
  std::unique_ptr<Chain> chain = Chain::boot_chain();
  AdaptiveLayer layer{*chain};

  // Needs at least one refusal on record, since back() on an empty vector is undefined.
  std::string last_reason() const { return layer.rejected().back().reason; }
  double echo_bpm() const { return chain->get("echo", "bpm").get<double>(); }
};

TEST_F(AdaptiveTest, KeyGateAtTheThreshold) {
  EXPECT_FALSE(layer.observe_key(key("D", "major", 0.0499), 1.0));
  // The reason rounds to three decimals but the comparison does not: 0.0499 is refused, yet prints
  // as 0.050.
  EXPECT_EQ(last_reason(), "confidence 0.050 < 0.050");
  EXPECT_EQ(layer.current_key(), std::make_pair(std::string("C"), std::string("major")));
  // The gate is inclusive, so exactly 0.05 passes. The estimator's "minor" is stored under the
  // scale name "natural_minor".
  EXPECT_TRUE(layer.observe_key(key("D", "minor", 0.05), 2.0));
  EXPECT_EQ(layer.current_key(), std::make_pair(std::string("D"), std::string("natural_minor")));
  EXPECT_EQ(layer.key_retargets(), std::vector<double>{2.0});
  // A confidence that is not a number never passes.
  EXPECT_FALSE(layer.observe_key(key("E", "major", std::nan("")), 9.0));
}

TEST_F(AdaptiveTest, TempoGateRangeAndAlreadyTargeted) {
  struct Case {
    double bpm, confidence;
    bool applied;
    const char* reason;
  };
  // Every case runs at time 0.0, and the last is still applied, so refusals do not start the
  // hysteresis. The upper limit of 240 is itself allowed.
  const Case cases[] = {
      {130.0, 0.4999, false, "confidence 0.500 < 0.500"},
      {250.0, 0.9, false, "250.00 BPM outside the echo's 40-240 range"},
      {39.99, 0.9, false, "39.99 BPM outside the echo's 40-240 range"},
      {240.0, 0.5, true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layer.observe_tempo(tempo(c.bpm, c.confidence), 0.0), c.applied) << c.bpm;
    if (!c.applied) {
      EXPECT_EQ(last_reason(), c.reason);
    }
  }
  EXPECT_EQ(echo_bpm(), 240.0);

  // Within 0.05 BPM of the echo is already there.
  AdaptiveLayer fresh(*chain);
  // The echo is changed behind the layer's back, which shows that the comparison uses the chain's
  // present value and not one the layer remembers. Here 120.02 is 0.02 away, so 120.0 is refused.
  chain->set("echo", "bpm", 120.02);
  EXPECT_FALSE(fresh.observe_tempo(tempo(120.0), 0.0));
  EXPECT_EQ(fresh.rejected().back().reason, "already targeted");
  EXPECT_TRUE(fresh.tempo_retargets().empty());
  // Now the gap is 0.06, just over the 0.05 tolerance, so the same estimate is applied.
  chain->set("echo", "bpm", 120.06);
  EXPECT_TRUE(fresh.observe_tempo(tempo(120.0), 0.0));
  EXPECT_EQ(echo_bpm(), 120.0);
  EXPECT_EQ(fresh.last_tempo()->bpm, 120.0);
}

TEST_F(AdaptiveTest, HysteresisRunsOnAudioTime) {
  // Time is an argument, so no test has to sleep. After a retarget at 10.0, 13.99 is 3.99 s later
  // and refused, while 14.0 is exactly 4 s later and passes.
  EXPECT_TRUE(layer.observe_key(key("D", "major"), 10.0));
  EXPECT_FALSE(layer.observe_key(key("E", "major"), 13.99));
  EXPECT_EQ(last_reason(), "hysteresis: 3.99 s < 4.00 s since the last retarget");
  EXPECT_TRUE(layer.observe_key(key("E", "major"), 14.0));
  EXPECT_EQ(layer.key_retargets(), (std::vector<double>{10.0, 14.0}));

  // Tempo keeps its own clock: time 0.0 is accepted although the last key retarget was at 14.0.
  EXPECT_TRUE(layer.observe_tempo(tempo(100.0), 0.0));
  EXPECT_FALSE(layer.observe_tempo(tempo(110.0), 1.5));
  EXPECT_EQ(last_reason(), "hysteresis: 1.50 s < 4.00 s since the last retarget");
  EXPECT_TRUE(layer.observe_tempo(tempo(110.0), 4.0));
  EXPECT_EQ(layer.tempo_retargets(), (std::vector<double>{0.0, 4.0}));
}

TEST_F(AdaptiveTest, AnAgreeingEstimateNeverExtendsTheHysteresis) {
  EXPECT_FALSE(layer.observe_key(key("C", "major"), 0.5));
  EXPECT_EQ(last_reason(), "already targeted");
  EXPECT_TRUE(layer.key_retargets().empty());
  EXPECT_TRUE(layer.observe_key(key("G", "major"), 1.0));
  EXPECT_FALSE(layer.observe_key(key("G", "major"), 3.0));  // already there: not a retarget
  // Only 2 s have passed since the retarget at 1.0, yet the reason is not hysteresis, so the check
  // for an unchanged key comes first.
  EXPECT_EQ(last_reason(), "already targeted");
  // Had the agreeing estimate at 3.0 counted as a retarget, 5.0 would be only 2 s later and would
  // be refused.
  EXPECT_TRUE(layer.observe_key(key("A", "minor"), 5.0));  // 4 s after the last applied one
  const std::vector<Refusal> r = layer.rejected();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].t_s, 3.0);
  EXPECT_EQ(r[1].kind, "key");
}

TEST_F(AdaptiveTest, ManualKeyModeSwapAndAutoSwitch) {
  using KS = std::pair<std::string, std::string>;
  // Pinning a key returns the pair now in force and switches the automatic following off.
  EXPECT_EQ(layer.set_manual_key("A", "minor"), KS("A", "natural_minor"));
  EXPECT_FALSE(layer.enabled());
  EXPECT_EQ(layer.set_manual_key("D", "dorian"), KS("D", "dorian"));
  // A swap keeps the tonic. Both dorian and natural minor go to major, and major goes to natural
  // minor.
  EXPECT_EQ(layer.swap_mode(), KS("D", "major"));
  EXPECT_EQ(layer.swap_mode(), KS("D", "natural_minor"));
  EXPECT_EQ(layer.swap_mode(), KS("D", "major"));

  // While off, everything is refused and still remembered.
  EXPECT_FALSE(layer.observe_key(key("F", "major", 0.9), 1.0));
  EXPECT_EQ(last_reason(), "adaptive off (manual key)");
  // The latest estimate is stored even when it is refused, so it can differ from the key in force.
  EXPECT_EQ(layer.last_key()->tonic, "F");
  EXPECT_FALSE(layer.observe_tempo(tempo(99.0), 1.0));
  EXPECT_EQ(last_reason(), "adaptive off (manual tempo)");
  EXPECT_EQ(layer.last_tempo()->bpm, 99.0);
  EXPECT_EQ(layer.current_key(), KS("D", "major"));

  // set_auto returns the resulting state, not the previous one.
  EXPECT_TRUE(layer.set_auto(true));
  EXPECT_TRUE(layer.observe_key(key("F", "major", 0.9), 2.0));
  EXPECT_FALSE(layer.set_auto(false));
  EXPECT_FALSE(layer.enabled());
  layer.set_auto(true);
  // The swap starts from the F major that the estimate applied, and like a manual key it turns
  // following off again.
  EXPECT_EQ(layer.swap_mode(), KS("F", "natural_minor"));
  EXPECT_FALSE(layer.enabled());
}

TEST_F(AdaptiveTest, ManualKeyRefusedByTheParameterLayer) {
  EXPECT_THROW(layer.set_manual_key("H", "major"), ValueError);
  EXPECT_FALSE(layer.enabled());  // already off when the key was refused
  // The key is written before the scale, so a refused scale throws with the new key already in
  // place. A caller that catches the error cannot assume nothing changed.
  EXPECT_THROW(layer.set_manual_key("E", "lydian_dominant_x"), ValueError);
  EXPECT_EQ(layer.current_key().first, "E");  // the accepted key stays
}

TEST_F(AdaptiveTest, MaxRetargetsInWindow) {
  EXPECT_EQ(layer.max_retargets_in_window(), 0);
  // The list starts at D because the chain boots in C major, and an estimate of C major would be
  // refused as already targeted.
  const char* tonics[] = {"D", "E", "F", "G"};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(layer.observe_key(key(tonics[i], "major"), 4.0 * i));
  // Retargets lie at 0, 4, 8 and 12 s. Two that are exactly one window length apart do not share
  // it, so 4.0 finds one and 4.5 finds two.
  EXPECT_EQ(layer.max_retargets_in_window(4.0), 1);
  EXPECT_EQ(layer.max_retargets_in_window(4.5), 2);
  EXPECT_EQ(layer.max_retargets_in_window(4.0, "tempo"), 0);

  // A minimum gap of 0.5 s lets retargets at 0, 1 and 5 s all through. A 4 s window holds 0 and 1
  // together, but not 1 and 5.
  AdaptiveLayer quick(*chain, true, KEY_CONF_THRESHOLD, TEMPO_CONF_THRESHOLD, 0.5);
  for (double t : {0.0, 1.0, 5.0}) ASSERT_TRUE(quick.observe_tempo(tempo(100.0 + t), t));
  EXPECT_EQ(quick.max_retargets_in_window(4.0, "tempo"), 2);
  quick.clear_retargets();
  EXPECT_EQ(quick.max_retargets_in_window(4.0, "tempo"), 0);
}

TEST_F(AdaptiveTest, RefusalRecordsAreBounded) {
  const std::size_t total = REJECTED_KEEP + 904;
  // The index doubles as the time, so the oldest record kept shows how many were dropped: 904. The
  // running total still counts those.
  for (std::size_t i = 0; i < total; ++i) layer.observe_key(key("C", "major", 0.0), static_cast<double>(i));
  const std::vector<Refusal> r = layer.rejected();
  ASSERT_EQ(r.size(), REJECTED_KEEP);
  EXPECT_EQ(layer.rejected_total(), total);
  EXPECT_EQ(r.front().t_s, 904.0);  // the oldest are the ones dropped
  EXPECT_EQ(r.back().t_s, static_cast<double>(total - 1));
  EXPECT_EQ(r.back().reason, "confidence 0.000 < 0.050");
}

TEST_F(AdaptiveTest, UsesTheOwnersLock) {
  std::recursive_mutex owner;
  AdaptiveLayer shared(*chain, true, KEY_CONF_THRESHOLD, TEMPO_CONF_THRESHOLD, RETARGET_MIN_S, &owner);
  EXPECT_EQ(&shared.lock(), &owner);
  // A layer given no mutex uses one of its own.
  EXPECT_NE(&layer.lock(), &owner);
  std::lock_guard<std::recursive_mutex> held(owner);  // re-entrant: the owner may hold it
  EXPECT_TRUE(shared.observe_key(key("B", "minor"), 0.0));
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// The song-feed worker observes while a control thread pins and swaps keys:
// every observation ends as exactly one retarget or one refusal, and the rack
// always holds a key and scale the autotune accepts.
TEST(AdaptiveThreads, WorkerAndControlThreadShareTheLayer) {
  auto chain = Chain::boot_chain();
  // The minimum gap is 0.0, so hysteresis refuses nothing.
  AdaptiveLayer layer(*chain, true, KEY_CONF_THRESHOLD, TEMPO_CONF_THRESHOLD, 0.0);
  constexpr int kObservations = 2000;
  std::thread worker([&] {
    const char* tonics[] = {"C", "D", "E", "F", "G", "A", "B"};
    for (int i = 0; i < kObservations; ++i) {
      KeyEstimate e;
      // Seven tonics against two modes mean that consecutive estimates always differ.
      e.tonic = tonics[i % 7];
      e.mode = i % 2 ? "minor" : "major";
      e.confidence = 0.5;
      layer.observe_key(e, i * 0.01);
    }
  });
  // The pin and the swap turn following off and the third step turns it on, so the worker can meet
  // both states. The last step, 199, is a swap, which leaves it off.
  for (int i = 0; i < 200; ++i) {
    if (i % 3 == 0) layer.set_manual_key("F#", "dorian");
    if (i % 3 == 1) layer.swap_mode();
    if (i % 3 == 2) layer.set_auto(true);
  }
  // Joining first means the checks below read final counts, and the layer and chain outlive the
  // worker's use of them.
  worker.join();
  // The running total is used because the refusal list itself is capped. Pins and swaps are not
  // counted as retargets, or the sum would exceed 2000.
  EXPECT_EQ(layer.key_retargets().size() + layer.rejected_total(), static_cast<std::size_t>(kObservations));
  const auto [key, scale] = layer.current_key();
  EXPECT_NO_THROW(chain->set("autotune", "key", key));
  EXPECT_NO_THROW(chain->set("autotune", "scale", scale));
}

}  // namespace
}  // namespace vk
