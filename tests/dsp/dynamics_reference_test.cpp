// The compressor and the gate against a plain reference of their formulas:
// the follower's full second-order recursion, the scalar gain computer with
// the C library's log10 and pow, the gate's decisions sample by sample. The
// block paths (the shortened recursion, the two-lane ln/e^x gain computer)
// must give the same output on long random and musical signals: the gate
// bit for bit, the compressor within 1 float32 ulp and its gain within 1e-14
// relative.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "dsp/dynamics.hpp"
#include "dsp/levels.hpp"

using namespace vk;

namespace {

// ---- the reference -------------------------------------------------------

/// The attack/release follower, every term of both sections' recursion.
struct RefEnvelope {
  struct Pole {
    double b0 = 1.0, a1 = 0.0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  } att, rel;
  void set_times(double attack_s, double release_s, double sr) {
    const double aa = onepole_alpha(attack_s, sr), ar = onepole_alpha(release_s, sr);
    att.b0 = 1.0 - aa, att.a1 = -aa;
    rel.b0 = 1.0 - ar, rel.a1 = -ar;
  }
  void process(const double* u, double* env, int n) {
    if (n <= 0) return;
    for (int k = 0; k < n; ++k) {
      double out[2];
      Pole* poles[2] = {&att, &rel};
      for (int p = 0; p < 2; ++p) {
        Pole& s = *poles[p];
        out[p] = s.b0 * u[k] + 0.0 * s.x1 + 0.0 * s.x2 - s.a1 * s.y1 - 0.0 * s.y2;
        s.x2 = s.x1, s.x1 = u[k], s.y2 = s.y1, s.y1 = out[p];
      }
      env[k] = std::max(out[0], out[1]);
    }
    for (Pole* s : {&att, &rel}) {
      s->y1 = env[n - 1];
      if (std::abs(s->y2) < 1e-30) s->y2 = 0.0;
    }
  }
};

struct CompSettings {
  double threshold_db, ratio, attack_ms, release_ms, knee_db, makeup_db;
};

/// The compressor's output and gain for a mono block, from its formulas.
struct RefCompressor {
  CompSettings p;
  RefEnvelope env;
  void block(const float* x, int n, float* y, double* g) {
    env.set_times(p.attack_ms / 1000.0, p.release_ms / 1000.0, 48000.0);
    for (int k = 0; k < n; ++k) g[k] = std::abs(static_cast<double>(x[k]));
    env.process(g, g, n);
    const double makeup_lin = db_to_lin(p.makeup_db);
    const double quiet = no_reduction_below(p.threshold_db, p.knee_db);
    for (int k = 0; k < n; ++k) {
      if (g[k] < quiet) {
        g[k] = makeup_lin;
      } else {
        const double gr = gain_reduction_db(lin_to_db(g[k]), p.threshold_db, p.ratio, p.knee_db);
        g[k] = gr == 0.0 ? makeup_lin : db_to_lin(p.makeup_db - gr);
      }
      y[k] = static_cast<float>(static_cast<double>(x[k]) * g[k]);
    }
  }
};

struct GateSettings {
  double threshold_db, depth_db, attack_ms, hold_ms, release_ms, hysteresis_db;
};

/// The gate from its formulas: a Schmitt trigger on the detector level in dB
/// with hold, then the gain follower.
struct RefGate {
  GateSettings p;
  RefEnvelope env, gain_env;
  double counter = 0, last_hi = NoiseGate::NEVER, last_lo = NoiseGate::NEVER, last_open = NoiseGate::NEVER;
  bool started = false;
  void block(const float* x, int n, float* y) {
    const double a = p.attack_ms / 1000.0, r = p.release_ms / 1000.0;
    env.set_times(a, r, 48000.0);
    gain_env.set_times(a, r, 48000.0);
    const double closed = db_to_lin(-p.depth_db);
    if (!started) {
      for (auto* s : {&gain_env.att, &gain_env.rel}) s->y1 = s->y2 = closed;
      started = true;
    }
    std::vector<double> g(n);
    for (int k = 0; k < n; ++k) g[k] = std::abs(static_cast<double>(x[k]));
    env.process(g.data(), g.data(), n);
    const double hold = p.hold_ms * 48000.0 / 1000.0;
    for (int i = 0; i < n; ++i) {
      const double idx = counter + i, level = lin_to_db(g[i]);
      if (level > p.threshold_db) last_hi = idx;
      if (level <= p.threshold_db - p.hysteresis_db) last_lo = idx;
      if (last_hi > last_lo) last_open = idx;
      g[i] = (idx - last_open) <= hold ? 1.0 : closed;
    }
    counter += n;
    gain_env.process(g.data(), g.data(), n);
    for (int k = 0; k < n; ++k) y[k] = static_cast<float>(static_cast<double>(x[k]) * g[k]);
  }
};

// ---- signals -------------------------------------------------------------

constexpr double kSr = 48000.0;

/// White noise whose level jumps every 50 ms between -90 and +6 dBFS, with
/// stretches of digital silence.
std::vector<float> random_signal(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0), level_db(-90.0, 6.0);
  std::vector<float> x(n);
  double amp = 0.0;
  for (int k = 0; k < n; ++k) {
    if (k % 2400 == 0) amp = (rng() % 7 == 0) ? 0.0 : db_to_lin(level_db(rng));
    x[k] = static_cast<float>(amp * u(rng));
  }
  return x;
}

/// A sung line: notes of a scale with five harmonics, vibrato, attack and
/// decay, phrases from pianissimo to fortissimo and breaths between them.
std::vector<float> musical_signal(int n, unsigned seed) {
  std::mt19937 rng(seed);
  const int scale[] = {0, 2, 4, 5, 7, 9, 11, 12};
  std::vector<float> x(n);
  double phase = 0.0, f = 220.0, dyn = 0.3;
  int note_len = 1, note_pos = 0;
  bool rest = false;
  for (int k = 0; k < n; ++k) {
    if (note_pos++ >= note_len) {
      note_pos = 0;
      note_len = 6000 + static_cast<int>(rng() % 24000);
      rest = rng() % 6 == 0;
      f = 196.0 * std::pow(2.0, scale[rng() % 8] / 12.0);
      if (rng() % 4 == 0) dyn = db_to_lin(-45.0 + static_cast<double>(rng() % 45));
    }
    const double t = note_pos / kSr;
    const double shape = std::min(1.0, t / 0.04) * std::exp(-t * 1.5);
    phase +=
        2.0 * std::numbers::pi * f * (1.0 + 0.01 * std::sin(2.0 * std::numbers::pi * 5.5 * k / kSr)) / kSr;
    double v = 0.0;
    for (int h = 1; h <= 5; ++h) v += std::sin(h * phase) / h;
    x[k] = rest ? 0.0f : static_cast<float>(dyn * shape * v);
  }
  return x;
}

/// Distance in float32 steps.
int64_t float_ulps(float a, float b) {
  auto key = [](float v) {
    const int32_t i = std::bit_cast<int32_t>(v);
    return i < 0 ? static_cast<int64_t>(INT32_MIN) - i : static_cast<int64_t>(i);
  };
  return std::abs(key(a) - key(b));
}

const std::vector<float>& signal(bool musical) {
  static const std::vector<float> rnd = random_signal(20 * 48000, 7), mus = musical_signal(20 * 48000, 11);
  return musical ? mus : rnd;
}

/// Runs `check` on every case over both signals at block sizes 128, 37 and 1.
template <class Settings, std::size_t N, class Check>
void for_each_run(const Settings (&cases)[N], Check check) {
  for (const Settings& p : cases)
    for (bool musical : {false, true})
      for (int bs : {128, 37, 1}) check(p, signal(musical), bs, musical ? " musical" : " random");
}

/// Sets the named parameters of `unit`, then clears its state.
template <class Unit>
void set_params(Unit& unit, std::initializer_list<std::pair<const char*, double>> values) {
  for (const auto& [name, v] : values) unit.set(name, v);
  unit.reset();
}

}  // namespace

TEST(DynamicsReference, CompressorMatchesItsFormulas) {
  const CompSettings cases[] = {
      {-18, 3, 10, 120, 6, 0},     // the defaults
      {-24, 3, 10, 120, 6, 4},     // deeper, with make-up
      {-30, 20, 0.1, 5, 0, 0},     // hard knee, limiter-like
      {-40, 1.0, 1, 50, 12, -6},   // ratio 1: never any reduction
      {-6, 8, 200, 2000, 24, 12},  // wide knee, slow
      {-60, 4, 2, 300, 3, 24},     // everything above the knee
  };
  for_each_run(cases, [](const CompSettings& p, const std::vector<float>& x, int bs, const char* kind) {
    Compressor c(kSr, 128);
    set_params(c, {{"threshold_db", p.threshold_db},
                   {"ratio", p.ratio},
                   {"attack_ms", p.attack_ms},
                   {"release_ms", p.release_ms},
                   {"knee_db", p.knee_db},
                   {"makeup_db", p.makeup_db}});
    RefCompressor ref{p, {}};
    std::vector<float> y(bs);
    std::vector<double> g(bs);
    int64_t worst_ulps = 0, differing = 0;
    double worst_gain = 0.0;
    for (std::size_t k = 0; k + bs <= x.size(); k += bs) {
      Block out = c.run(Block{x.data() + k, bs, 1});
      ref.block(x.data() + k, bs, y.data(), g.data());
      for (int i = 0; i < bs; ++i) {
        const int64_t d = float_ulps(out.data[i], y[i]);
        worst_ulps = std::max(worst_ulps, d);
        differing += d != 0;
        worst_gain = std::max(worst_gain, std::abs(c.gain()[i] - g[i]) / g[i]);
      }
    }
    const auto where = ::testing::Message() << "threshold " << p.threshold_db << " ratio " << p.ratio
                                            << " knee " << p.knee_db << kind << " block " << bs;
    EXPECT_LE(worst_ulps, 1) << where;
    EXPECT_LE(differing, static_cast<int64_t>(x.size() / 100000)) << where;
    EXPECT_LT(worst_gain, 1e-14) << where;
  });
}

TEST(DynamicsReference, GateMatchesItsFormulasBitForBit) {
  const GateSettings cases[] = {
      {-45, 60, 1, 60, 200, 3},     // the defaults
      {-20, 80, 0.05, 0, 5, 0},     // no hold, no hysteresis, fastest
      {-60, 30, 50, 500, 2000, 20}  // slow, wide hysteresis
  };
  for_each_run(cases, [](const GateSettings& p, const std::vector<float>& x, int bs, const char* kind) {
    NoiseGate gate(kSr, 128);
    set_params(gate, {{"threshold_db", p.threshold_db},
                      {"depth_db", p.depth_db},
                      {"attack_ms", p.attack_ms},
                      {"hold_ms", p.hold_ms},
                      {"release_ms", p.release_ms},
                      {"hysteresis_db", p.hysteresis_db}});
    RefGate ref{p, {}, {}};
    std::vector<float> y(bs);
    int64_t differing = 0;
    for (std::size_t k = 0; k + bs <= x.size(); k += bs) {
      Block out = gate.run(Block{x.data() + k, bs, 1});
      ref.block(x.data() + k, bs, y.data());
      for (int i = 0; i < bs; ++i)
        differing += std::bit_cast<uint32_t>(out.data[i]) != std::bit_cast<uint32_t>(y[i]);
    }
    EXPECT_EQ(differing, 0) << "threshold " << p.threshold_db << kind << " block " << bs;
  });
}

TEST(DynamicsReference, NonFiniteInputGivesTheReferenceOutput) {
  // A NaN or an infinity poisons the follower in both forms; the block path
  // must poison it the same way (NaN where the reference has NaN).
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    std::vector<float> x = musical_signal(48000, 3);
    x[20000] = bad;
    Compressor c(kSr, 128);
    RefCompressor ref{{-18, 3, 10, 120, 6, 0}, {}};
    std::vector<float> y(128);
    std::vector<double> g(128);
    int mismatched = 0;
    for (std::size_t k = 0; k + 128 <= x.size(); k += 128) {
      Block out = c.run(Block{x.data() + k, 128, 1});
      ref.block(x.data() + k, 128, y.data(), g.data());
      for (int i = 0; i < 128; ++i) {
        const bool same = std::isnan(out.data[i]) ? std::isnan(y[i]) : float_ulps(out.data[i], y[i]) <= 1;
        mismatched += !same;
      }
    }
    EXPECT_EQ(mismatched, 0) << bad;
  }
}
