/*
 * Checks on which sample the noise gate opens and closes, and how its gain moves between open and
 * closed. The detector's envelope is compared with an upper threshold to open and a lower one to
 * close, a hold time delays the closing, and a second follower smooths the resulting gain.
 * Expected decision points come from separate followers run here, and one test rebuilds the whole
 * decision chain. A running sample counter spans the blocks, so the results must not depend on how
 * the signal is cut up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/dynamics.hpp"
#include "dsp/levels.hpp"
#include "dsp/signal_util.hpp"

using namespace vk;
using namespace vk::testing;

namespace {

// Levels (dB) the gate's detector sees for x, computed independently with
// one-sample blocks (the input below is monotonic between steps, so block
// boundaries do not change the follower).
std::vector<double> detector_levels(const std::vector<float>& x, double attack_ms, double release_ms) {
  AREnvelope e;
  e.set_times(attack_ms / 1000.0, release_ms / 1000.0, 48000.0);
  std::vector<double> lv(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    double u = std::abs(x[k]);
    e.process(&u, &lv[k], 1);
    lv[k] = lin_to_db(lv[k]);
  }
  return lv;
}

// Silence, a step to 0.1 (-20 dB), then a step down to 0.003 (-50.5 dB).
std::vector<float> gate_signal() {
  // The final level of -50.5 dB lies below the closing threshold of -48 dB, so the gate is certain
  // to close once the slow release gets there.
  std::vector<float> x(60000, 0.0f);
  for (int k = 1000; k < 6000; ++k) x[k] = 0.1f;
  for (int k = 6000; k < 60000; ++k) x[k] = 0.003f;
  return x;
}

std::vector<double> gate_gain(NoiseGate& g, const std::vector<float>& x, int bs) {
  std::vector<double> out(x.size());
  for (std::size_t k = 0; k < x.size(); k += bs) {
    int n = std::min<int>(bs, static_cast<int>(x.size() - k));
    g.run(Block{x.data() + k, n, 1});
    // The gains are copied after each run because the next run replaces them.
    for (int i = 0; i < n; ++i) out[k + i] = g.gain()[i];
  }
  return out;
}

// Returns -1 when nothing matches. The predicate is a plain function pointer, so only lambdas
// without captures can be passed.
int first_index(const std::vector<double>& v, int from, bool (*pred)(double)) {
  for (int k = from; k < static_cast<int>(v.size()); ++k)
    if (pred(v[k])) return k;
  return -1;
}

}  // namespace

TEST(NoiseGate, OpensHoldsAndClosesOnTheExactSample) {
  std::vector<float> x = gate_signal();
  std::vector<double> lv = detector_levels(x, 1.0, 200.0);
  const int open = first_index(lv, 0, [](double l) { return l > -45.0; });
  const int below_upper = first_index(lv, 6000, [](double l) { return l <= -45.0; });
  const int low = first_index(lv, 6000, [](double l) { return l <= -48.0; });
  ASSERT_GT(open, 1000);
  // The detector decays from 0.1 towards 0.003 with a 200 ms release. It passes -45 dB roughly
  // 34,700 samples after the step and -48 dB roughly 44,100 after it, and the gate must stay open
  // in between.
  ASSERT_GT(low, below_upper + 1000);  // a long stretch between the thresholds
  // The last sample in the open state is low - 1, and a hold of 60 * 48 = 2880 keeps the gate open
  // through low + 2879. The gain therefore first falls at low + 2880.
  const int close = low + 2880;        // 60 ms hold at 48 kHz, `low` included
  const double ar = onepole_alpha(0.2, 48000.0);
  for (int bs : {1, 7, 128, 1024}) {
    NoiseGate g(48000.0, bs);
    std::vector<double> gain = gate_gain(g, x, bs);
    // The closed gain for a depth of 60 dB is 10^(-60/20) = 0.001.
    for (int k = 0; k < open; ++k) ASSERT_NEAR(gain[k], 0.001, 1e-12) << bs << " " << k;
    // One step of the 1 ms attack lifts the gain from 0.001 to about 0.0216.
    ASSERT_GT(gain[open], 0.01) << bs;
    for (int k = open + 1; k < close; ++k) ASSERT_GE(gain[k], gain[k - 1]) << bs << " " << k;
    ASSERT_GT(gain[close - 1], 0.999999);
    ASSERT_LT(gain[close], gain[close - 1]) << bs;
    // While closing, the distance to the floor of 0.001 shrinks by the release pole on each
    // sample.
    for (int k = close; k < close + 3000; ++k)
      ASSERT_NEAR(gain[k] - 0.001, ar * (gain[k - 1] - 0.001), 1e-12) << bs << " " << k;
    EXPECT_EQ(g.counter(), 60000.0);
  }
}

TEST(NoiseGate, NoHoldAndNoHysteresisFollowTheSchmittState) {
  std::vector<float> x = gate_signal();
  std::vector<double> lv = detector_levels(x, 1.0, 200.0);
  struct Case {
    double hysteresis_db;
    // The closing threshold is -45 dB minus the hysteresis; with a hysteresis of 0 both thresholds
    // coincide.
    double lower;
  } cases[] = {{3.0, -48.0}, {0.0, -45.0}};
  for (const Case& c : cases) {
    NoiseGate g;
    g.set("hold_ms", 0);
    g.set("hysteresis_db", c.hysteresis_db);
    std::vector<double> gain = gate_gain(g, x, 128);
    const double lower = c.lower;
    int close = 6000;
    while (lv[close] > lower) ++close;
    ASSERT_GE(gain[close - 1], gain[close - 2]);
    // Without hold, the gain must drop on the very sample whose level reaches the lower threshold.
    ASSERT_LT(gain[close], gain[close - 1]) << c.hysteresis_db;
  }
}

TEST(NoiseGate, StartsClosedAfterReset) {
  std::vector<float> x = to_float(sine(200, 48000, 1000, 0.001));  // -60 dBFS peak
  NoiseGate g;
  g.reset();
  std::vector<float> y = render(g, x, 128);
  for (int k = 0; k < 1000; ++k) ASSERT_NEAR(y[k], x[k] * 0.001, 1e-12) << k;
  NoiseGate open;
  // With a depth of 0 dB the closed gain is 1, so a closed gate passes the signal unchanged.
  open.set("depth_db", 0);
  open.reset();
  y = render(open, x, 128);
  for (int k = 0; k < 1000; ++k) ASSERT_FLOAT_EQ(y[k], x[k]);
}

TEST(NoiseGate, EmptyBlockAndBypassLeaveTheCounter) {
  NoiseGate g;
  std::vector<float> x(128, 0.2f);
  g.run(Block{x.data(), 128, 1});
  Block e{x.data(), 0, 1};
  EXPECT_TRUE(same_block(g.run(e), e));
  // The counter is the time base for the hold, so it may advance only by samples that were really
  // processed.
  EXPECT_EQ(g.counter(), 128.0);
  g.set_bypass(true);
  Block b{x.data(), 128, 1};
  EXPECT_TRUE(same_block(g.run(b), b));
  EXPECT_EQ(g.counter(), 128.0);
}

TEST(NoiseGate, MatchesTheStatedDecisionRulesBitForBit) {
  std::vector<float> x = swell(96000);
  struct Case {
    double thr, hyst, hold_ms, depth;
  } cases[] = {{-45, 3.0, 60, 60}, {-30, 0.0, 0, 20}, {-50, 10.0, 100, 80}, {-20, 6.0, 10, 0}};
  for (const Case& c : cases) {
    for (int bs : {7, 128}) {
      NoiseGate gate(48000.0, bs);
      gate.set("threshold_db", c.thr);
      gate.set("hysteresis_db", c.hyst);
      gate.set("hold_ms", c.hold_ms);
      gate.set("depth_db", c.depth);
      gate.reset();
      std::vector<float> y = render(gate, x, bs);
      AREnvelope env, genv;
      env.set_times(0.001, 0.2, 48000.0);
      genv.set_times(0.001, 0.2, 48000.0);
      // The gain follower starts at the closed gain; starting from 0 would add a fade-in that the
      // gate does not have.
      genv.reset(db_to_lin(-c.depth));
      double last_hi = NoiseGate::NEVER, last_lo = NoiseGate::NEVER, last_open = NoiseGate::NEVER;
      const double hold = c.hold_ms * 48.0;
      int opened = 0;
      for (int b = 0; b < 96000; b += bs) {
        const int n = std::min(bs, 96000 - b);
        std::vector<double> u(n), t(n);
        for (int k = 0; k < n; ++k) u[k] = std::abs(static_cast<double>(x[b + k]));
        env.process(u.data(), u.data(), n);
        for (int k = 0; k < n; ++k) {
          const double idx = b + k, level = lin_to_db(u[k]);
          if (level > c.thr) last_hi = idx;
          if (level <= c.thr - c.hyst) last_lo = idx;
          // A level between the thresholds updates neither mark, so the previous state persists.
          // The strict comparison keeps the gate closed at the start, when both marks are still
          // equal.
          if (last_hi > last_lo) last_open = idx;
          const bool open = idx - last_open <= hold;
          t[k] = open ? 1.0 : db_to_lin(-c.depth);
          opened += open;
        }
        // Smoothing runs over whole blocks of the gate's own size, because the follower can depend
        // on block boundaries.
        genv.process(t.data(), t.data(), n);
        for (int k = 0; k < n; ++k)
          ASSERT_EQ(y[b + k], static_cast<float>(x[b + k] * t[k]))
              << c.thr << " bs " << bs << " at " << b + k;
      }
      // These two checks make sure that the swell drove the gate through both states.
      EXPECT_GT(opened, 0);
      EXPECT_LT(opened, 96000) << c.thr;
    }
  }
}
