#include "dsp/dynamics.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "dsp/levels.hpp"
#include "dsp/vecmath.hpp"

namespace vk {

double gain_reduction_db(double level_db, double threshold_db, double ratio, double knee_db) {
  const double over = level_db - threshold_db;
  const double slope = 1.0 - 1.0 / std::max(ratio, 1e-9);
  const double w = knee_db;
  if (w <= 0.0) return slope * std::max(over, 0.0);
  if (2.0 * over < -w) return 0.0;
  if (2.0 * over <= w) {
    const double d = over + w / 2.0;
    return slope * d * d / (2.0 * w);
  }
  return slope * over;
}

void gain_reduction_db(const double* level_db, double* gr, int n, double threshold_db, double ratio,
                       double knee_db) {
  for (int k = 0; k < n; ++k) gr[k] = gain_reduction_db(level_db[k], threshold_db, ratio, knee_db);
}

// ---------------------------------------------------------------- Compressor

const GroupSpec& Compressor::Spec() {
  static const GroupSpec spec{
      "compressor",
      "Compressor",
      {p_bool("bypass", false, "BYPASS"), p_float("threshold_db", -18, -60, 0, "dBFS", "lin", "THRESH"),
       p_float("ratio", 3.0, 1.0, 20.0, ":1", "log", "RATIO"),
       p_float("attack_ms", 10, 0.1, 200, "ms", "log", "ATTACK"),
       p_float("release_ms", 120, 5, 2000, "ms", "log", "RELEASE"),
       p_float("knee_db", 6, 0, 24, "dB", "lin", "KNEE"),
       p_float("makeup_db", 0.0, -12, 24, "dB", "lin", "MAKEUP"),
       p_bool("sidechain_external", false, "EXT SC")},
      {"sidechain_external"},
      "04",
      true};
  return spec;
}

Compressor::Compressor(double samplerate, int blocksize) : Effect(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kThresholdDb, "threshold_db");
  bind(kRatio, "ratio");
  bind(kAttackMs, "attack_ms");
  bind(kReleaseMs, "release_ms");
  bind(kKneeDb, "knee_db");
  bind(kMakeupDb, "makeup_db");
  bind(kSidechainExternal, "sidechain_external");
  Compressor::set_rate(samplerate, blocksize);
  reset();
}

void Compressor::set_rate(double samplerate, int blocksize) {
  ParamGroup::set_rate(samplerate, blocksize);
  gain_.reserve(std::max(blocksize, 1));
  sidechain_.reserve(blocksize);
  out_.reserve(blocksize, 1);
}

void Compressor::reset() {
  env_ = AREnvelope{};
  env_.set_times(fval(kAttackMs) / 1000.0, fval(kReleaseMs) / 1000.0, sr());
  computer_ = GainComputer{};
  gain_.get(1)[0] = 1.0;
  gain_frames_ = 1;
  sidechain_frames_ = -1;
  last_min_gain_.store(1.0, std::memory_order_relaxed);  // the one gain of 1.0 above
}

void Compressor::detector_db(const double* x, double* out, int n) {
  env_.set_times(fval(kAttackMs) / 1000.0, fval(kReleaseMs) / 1000.0, sr());
  for (int k = 0; k < n; ++k) out[k] = std::abs(x[k]);
  env_.process(out, out, n);
  lin_to_db(out, out, n);
}

double no_reduction_below(double threshold_db, double knee_db) {
  return db_to_lin(threshold_db - std::max(knee_db, 0.0) / 2.0) * (1.0 - kLevelMargin);
}

namespace {

#if defined(VK_VECMATH_LANES)
// Four-lane vectors are passed only between functions inlined into AVX2 code;
// GCC's note that their by-value ABI differs without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
/// V at any double's alignment (a block's samples), aliasing doubles.
template <class V>
using Unaligned [[gnu::aligned(8), gnu::may_alias]] = V;

/// Every lane of a comparison's result set.
template <int L, class M>
[[gnu::always_inline]] inline bool all_lanes(M mask) {
  bool all = true;
  for (int l = 0; l < L; ++l) all &= mask[l] != 0;
  return all;
}

/// The gain computer over a block of linear envelopes `e` (in place), with
/// the scalar formulas' arithmetic: lin_to_db, `gain_reduction_db`, then
/// 10^((makeup - GR) / 20), here through ln and e^x a vector V at a time.
/// Samples below `quiet` and samples with no reduction take `makeup_lin`; a
/// stretch of 32 samples all below `quiet` skips ln and e^x altogether.
template <class V>
[[gnu::always_inline]] inline void gains_kernel(double* e, int n, double thr, double ratio, double knee,
                                                double makeup, double makeup_lin, double quiet) {
  using vec::splat;
  constexpr int L = vec::kLanes<V>;
  constexpr double kDbPerNeper = 8.685889638065036553;   // 20 / ln 10
  constexpr double kNeperPerDb = 0.1151292546497022842;  // ln 10 / 20
  const vec::Tables& tab = vec::tables();
  const double slope = 1.0 - 1.0 / std::max(ratio, 1e-9);
  const double w = knee;
  const V makeup_v = splat<V>(makeup_lin), zero = splat<V>(0.0);
  // Chunks of vectors, stage by stage: each stage's iterations are
  // independent, so the polynomial chains of neighbouring vectors overlap.
  // The stages' loops are unrolled (a part chunk is padded), so the chunk
  // stays in registers between them.
  constexpr int kChunk = 32 / L;  // vectors of 32 samples
  constexpr int vecs = kChunk;
  V env[kChunk], arg[kChunk];
  for (int k0 = 0; k0 < n; k0 += kChunk * L) {
    const int m = std::min(n - k0, kChunk * L);
    if (m == kChunk * L) {
      // A whole chunk: one vector load each, straight from the block (a
      // copy would be done in narrower moves and reloaded in vectors, which
      // stalls each load until the copy's stores retire).
#pragma GCC unroll 16
      for (int p = 0; p < kChunk; ++p) env[p] = *reinterpret_cast<const Unaligned<V>*>(e + k0 + p * L);
    } else {
      for (int l = 0; l < kChunk * L; ++l) env[l / L][l % L] = l < m ? e[k0 + l] : 0.0;  // 0.0: unused lanes
    }
    // Most stretches of a quiet passage never reach the knee: the make-up
    // gain throughout. A NaN level is loud, as in the gain computer.
    auto below = env[0] < quiet;
#pragma GCC unroll 16
    for (int p = 1; p < vecs; ++p) below &= env[p] < quiet;
    if (all_lanes<L>(below)) {
      std::fill(e + k0, e + k0 + m, makeup_lin);
      continue;
    }
    // ln and e^x without their special cases where no lane needs them (the
    // same values): levels all finite, exponents all within e^x's range.
    auto finite = env[0] < HUGE_VAL;
#pragma GCC unroll 16
    for (int p = 1; p < vecs; ++p) finite &= env[p] < HUGE_VAL;
    if (all_lanes<L>(finite)) {
#pragma GCC unroll 16
      for (int p = 0; p < vecs; ++p)
        arg[p] = vec::log_v<V, false>(env[p] < 1e-12 ? splat<V>(1e-12) : env[p], tab) * kDbPerNeper;
    } else {
      // A NaN level stays the very same NaN through every stage below (each
      // operation has it as its only NaN operand, and the gain is e^x's
      // argument itself): a chunk of NaN levels is its own gain. A detector
      // a NaN reached stays NaN, so this is every chunk after a bad sample.
      // (The chunk's levels are still in `e`; a part chunk's padding is no
      // NaN, so its samples are looked at one by one.)
      bool all_nan = true;
      if (m == kChunk * L) {
        auto nan = env[0] != env[0];
#pragma GCC unroll 16
        for (int p = 1; p < vecs; ++p) nan &= env[p] != env[p];
        all_nan = all_lanes<L>(nan);
      } else {
        for (int l = 0; l < m; ++l) all_nan &= e[k0 + l] != e[k0 + l];
      }
      if (all_nan) continue;
#pragma GCC unroll 16
      for (int p = 0; p < vecs; ++p)
        arg[p] = vec::log_v(env[p] < 1e-12 ? splat<V>(1e-12) : env[p], tab) * kDbPerNeper;
    }
#pragma GCC unroll 16
    for (int p = 0; p < vecs; ++p) {
      const V over = arg[p] - thr;  // the level in dB over the threshold
      V gr;
      if (w <= 0.0) {
        gr = slope * (over < 0.0 ? zero : over);
      } else {
        const V d = over + w / 2.0;
        const V in_knee = slope * d * d / (2.0 * w);
        gr = 2.0 * over < -w ? zero : (2.0 * over <= w ? in_knee : slope * over);
      }
      // No reduction, or below the knee: the make-up gain itself (those
      // lanes' exponent is 0 and the result replaced).
      const V quiet_v = env[p] < quiet ? makeup_v : zero;
      arg[p] = gr == 0.0 ? zero : (env[p] < quiet ? zero : (makeup - gr) * kNeperPerDb);
      env[p] = gr == 0.0 ? makeup_v : quiet_v;
    }
    auto in_range = (arg[0] >= -708.0) & (arg[0] <= 709.0);
#pragma GCC unroll 16
    for (int p = 1; p < vecs; ++p) in_range &= (arg[p] >= -708.0) & (arg[p] <= 709.0);
    if (all_lanes<L>(in_range)) {
#pragma GCC unroll 16
      for (int p = 0; p < vecs; ++p) {
        const V g = vec::exp_v<V, false>(arg[p], tab);
        arg[p] = env[p] != 0.0 ? env[p] : g;  // makeup_lin is never 0
      }
    } else {
#pragma GCC unroll 16
      for (int p = 0; p < vecs; ++p) {
        const V g = vec::exp_v(arg[p], tab);
        arg[p] = env[p] != 0.0 ? env[p] : g;
      }
    }
    if (m == kChunk * L) {
#pragma GCC unroll 16
      for (int p = 0; p < kChunk; ++p) *reinterpret_cast<Unaligned<V>*>(e + k0 + p * L) = arg[p];
    } else {
      for (int l = 0; l < m; ++l) e[k0 + l] = arg[l / L][l % L];
    }
  }
}

void gains_2(double* e, int n, double thr, double ratio, double knee, double makeup, double makeup_lin,
             double quiet) {
  gains_kernel<vec::v2d>(e, n, thr, ratio, knee, makeup, makeup_lin, quiet);
}

#if defined(__x86_64__) || defined(__i386__)
// AVX2 without FMA: the same roundings as the two-lane form, twice the lanes.
[[gnu::target("avx2")]] void gains_4(double* e, int n, double thr, double ratio, double knee, double makeup,
                                     double makeup_lin, double quiet) {
  gains_kernel<vec::v4d>(e, n, thr, ratio, knee, makeup, makeup_lin, quiet);
}

// Decided before main, so the audio thread never runs the CPU probe.
const auto g_gains = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &gains_4 : &gains_2;
}();
#else
const auto g_gains = &gains_2;
#endif
#endif

void compressor_gains(double* e, int n, double thr, double ratio, double knee, double makeup,
                      double makeup_lin, double quiet) {
#if defined(VK_VECMATH_LANES)
  g_gains(e, n, thr, ratio, knee, makeup, makeup_lin, quiet);
#else
  for (int k = 0; k < n; ++k) {
    if (e[k] < quiet) {
      e[k] = makeup_lin;
      continue;
    }
    const double gr = gain_reduction_db(lin_to_db(e[k]), thr, ratio, knee);
    e[k] = gr == 0.0 ? makeup_lin : db_to_lin(makeup - gr);
  }
#endif
}

}  // namespace

void GainComputer::set(double threshold, double r, double knee, double makeup) {
  if (valid && threshold == threshold_db && r == ratio && knee == knee_db && makeup == makeup_db) return;
  threshold_db = threshold, ratio = r, knee_db = knee, makeup_db = makeup;
  makeup_lin = db_to_lin(makeup);  // the gain wherever GR is 0
  quiet = no_reduction_below(threshold, knee);
  valid = true;
}

void GainComputer::gains(double* e, int n) const {
  compressor_gains(e, n, threshold_db, ratio, knee_db, makeup_db, makeup_lin, quiet);
}

void gains_for_envelope(double* e, int n, double threshold_db, double ratio, double knee_db,
                        double makeup_db) {
  GainComputer c;
  c.set(threshold_db, ratio, knee_db, makeup_db);
  c.gains(e, n);
}

void Compressor::gain_for_magnitudes(double* g, int n) {
  env_.set_times(fval(kAttackMs) / 1000.0, fval(kReleaseMs) / 1000.0, sr());
  env_.process(g, g, n);
  computer_.set(fval(kThresholdDb), fval(kRatio), fval(kKneeDb), fval(kMakeupDb));
  computer_.gains(g, n);
}

void Compressor::gain_for(const double* detector, double* gain, int n) {
  for (int k = 0; k < n; ++k) gain[k] = std::abs(detector[k]);
  gain_for_magnitudes(gain, n);
}

void Compressor::set_sidechain(Block sidechain) {
  if (sidechain.channels != 1) {
    sidechain_frames_ = -1;
    return;
  }
  double* s = sidechain_.get(sidechain.frames);
  for (int k = 0; k < sidechain.frames; ++k) s[k] = sidechain.data[k];
  sidechain_frames_ = sidechain.frames;
}

Block Compressor::process(Block block) noexcept {
  const int n = block.frames;
  const bool use_sidechain = bval(kSidechainExternal) && sidechain_frames_ == n;
  sidechain_frames_ = -1;  // a sidechain is good for one block at most
  if (block.channels != 1 || n == 0) return block;
  double* g = gain_.get(n);
  if (use_sidechain) {
    gain_for(sidechain_.get(n), g, n);
  } else {
    const float* __restrict x = block.data;
    for (int k = 0; k < n; ++k) g[k] = std::abs(static_cast<double>(x[k]));
    gain_for_magnitudes(g, n);
  }
  gain_frames_ = n;
  MutBlock out = out_.view(n, 1);
  const float* __restrict x = block.data;
  float* __restrict y = out.data;
  const double* __restrict gr = g;
  for (int k = 0; k < n; ++k) y[k] = static_cast<float>(static_cast<double>(x[k]) * gr[k]);
  // The smallest gain over four running minima: the same value as one
  // running std::min from g[0] (NaN only when g[0] is NaN), without its
  // one-sample dependency chain.
  double m0 = g[0], m1 = g[0], m2 = g[0], m3 = g[0];
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    m0 = std::min(m0, gr[k]);
    m1 = std::min(m1, gr[k + 1]);
    m2 = std::min(m2, gr[k + 2]);
    m3 = std::min(m3, gr[k + 3]);
  }
  for (; k < n; ++k) m0 = std::min(m0, gr[k]);
  const double min_gain = std::min(std::min(m0, m1), std::min(m2, m3));
  last_min_gain_.store(min_gain, std::memory_order_relaxed);
  return out;
}

double Compressor::last_gain_reduction_db() const {
  if (bypass()) return 0.0;
  const double g = last_min_gain();
  if (!(g > 0.0)) return 0.0;
  return std::max(0.0, fval(kMakeupDb) - 20.0 * std::log10(g));
}

// ---------------------------------------------------------------- NoiseGate

const GroupSpec& NoiseGate::Spec() {
  static const GroupSpec spec{
      "gate",
      "Noise gate",
      {p_bool("bypass", false, "BYPASS"), p_float("threshold_db", -45, -80, 0, "dBFS", "lin", "THRESH"),
       p_float("depth_db", 60, 0, 80, "dB", "lin", "DEPTH"),
       p_float("attack_ms", 1.0, 0.05, 50, "ms", "log", "ATTACK"),
       p_float("hold_ms", 60, 0, 500, "ms", "lin", "HOLD"),
       p_float("release_ms", 200, 5, 2000, "ms", "log", "RELEASE"),
       p_float("hysteresis_db", 3.0, 0, 20, "dB", "lin", "HYST")},
      {},
      "04",
      true};
  return spec;
}

NoiseGate::NoiseGate(double samplerate, int blocksize) : Effect(Spec(), samplerate, blocksize) {
  bind(kBypass, "bypass");
  bind(kThresholdDb, "threshold_db");
  bind(kDepthDb, "depth_db");
  bind(kAttackMs, "attack_ms");
  bind(kHoldMs, "hold_ms");
  bind(kReleaseMs, "release_ms");
  bind(kHysteresisDb, "hysteresis_db");
  NoiseGate::set_rate(samplerate, blocksize);
  reset();
}

void NoiseGate::set_rate(double samplerate, int blocksize) {
  ParamGroup::set_rate(samplerate, blocksize);
  gain_.reserve(std::max(blocksize, 1));
  out_.reserve(blocksize, 1);
}

void NoiseGate::apply_times() {
  const double a = fval(kAttackMs) / 1000.0, r = fval(kReleaseMs) / 1000.0;
  env_.set_times(a, r, sr());
  gain_env_.set_times(a, r, sr());
}

void NoiseGate::reset() {
  env_ = AREnvelope{};
  gain_env_ = AREnvelope{};
  apply_times();
  gain_env_.reset(db_to_lin(-fval(kDepthDb)));
  gain_.get(1)[0] = 1.0;
  gain_frames_ = 1;
  counter_ = 0.0;
  last_hi_ = last_lo_ = last_open_ = NEVER;
}

void NoiseGate::detector_db(const double* x, double* out, int n) {
  env_.set_times(fval(kAttackMs) / 1000.0, fval(kReleaseMs) / 1000.0, sr());
  for (int k = 0; k < n; ++k) out[k] = std::abs(x[k]);
  env_.process(out, out, n);
  lin_to_db(out, out, n);
}

Block NoiseGate::process(Block block) noexcept {
  const int n = block.frames;
  if (block.channels != 1 || n == 0) return block;
  apply_times();
  double* g = gain_.get(n);
  for (int k = 0; k < n; ++k) g[k] = std::abs(block.data[k]);
  env_.process(g, g, n);  // the detector, in the linear domain
  const double thr = fval(kThresholdDb);
  const double lower = thr - fval(kHysteresisDb);
  const double hold = fval(kHoldMs) * sr() / 1000.0;
  const double closed = db_to_lin(-fval(kDepthDb));
  // Schmitt trigger and hold as running maxima of absolute sample indices,
  // carried across blocks: each decision falls on its exact sample.
  // The comparisons run on the linear envelope; only an envelope within a
  // hair of either threshold is converted to dB to decide exactly.
  const double hi_lin = db_to_lin(thr), lo_lin = db_to_lin(lower);
  const double surely_hi = hi_lin * (1.0 + kLevelMargin), surely_lo = lo_lin * (1.0 - kLevelMargin);
  const double between_lo = lo_lin * (1.0 + kLevelMargin), between_hi = hi_lin * (1.0 - kLevelMargin);
  double last_hi = last_hi_, last_lo = last_lo_, last_open = last_open_;
  for (int i = 0; i < n; ++i) {
    const double idx = counter_ + i;
    const double e = g[i];
    bool hi, lo;
    if (e > surely_hi) {
      hi = true, lo = false;
    } else if (e < surely_lo) {
      hi = false, lo = true;
    } else if ((e > between_lo && e < between_hi) || e != e) {
      hi = false, lo = false;  // a NaN level is neither above nor at or below a threshold
    } else {
      const double level = lin_to_db(e);
      hi = level > thr;
      lo = level <= lower;
    }
    if (hi) last_hi = idx;
    if (lo) last_lo = idx;
    if (last_hi > last_lo) last_open = idx;
    g[i] = (idx - last_open) <= hold ? 1.0 : closed;
  }
  last_hi_ = last_hi;
  last_lo_ = last_lo;
  last_open_ = last_open;
  counter_ += n;
  gain_env_.process(g, g, n);
  gain_frames_ = n;
  MutBlock out = out_.view(n, 1);
  for (int k = 0; k < n; ++k) out.data[k] = static_cast<float>(static_cast<double>(block.data[k]) * g[k]);
  return out;
}

}  // namespace vk
