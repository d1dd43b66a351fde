#pragma once
// Shared harness of the per-unit benchmarks: one 128-frame block at 48 kHz
// per iteration, each unit alone, on a voice-like signal; the same harness
// runs JUCE's juce_dsp processors when JUCE is installed, and every unit again
// on input carrying NaN, infinite and denormal samples. Every iteration copies
// the input block into a fresh buffer first, ours as well as JUCE's (JUCE
// processes in place; the rack hands its units a fresh block), so the ratios
// compare like with like.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "base/block.hpp"
#include "ratio_reporter.hpp"

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#if defined(__SSE3__)
#include <pmmintrin.h>
#endif
#define VK_BENCH_X86 1
#endif

#ifdef VK_BENCH_JUCE
#include <juce_dsp/juce_dsp.h>
#endif

namespace vk::bench {

inline constexpr double kSr = 48000.0;
inline constexpr int kFrames = 128;
inline constexpr int kBlocks = 375;  // one second of signal, cycled

/// What the input carries besides the voice.
enum class Input {
  kVoice,     // the voice alone
  kNaN,       // the voice with one NaN sample in every block
  kInf,       // the voice with one +inf and one -inf sample in every block
  kDenormal,  // denormal samples only (a digital silence that is not quite zero)
};

/// A voice-like planar signal: a 220 Hz tone with its third harmonic, an
/// optional 6.5 kHz sibilant and a slow level swell from `swell_min` to 0.5,
/// so detectors cross their thresholds; the second channel is detuned by
/// 0.3 % so the sides differ. Block b, channel c starts at (b * channels + c)
/// * kFrames.
inline std::vector<float> voice_signal(int channels, double sibilant, double swell_min, Input input) {
  std::vector<float> v(static_cast<std::size_t>(kFrames) * kBlocks * channels);
  const double pi2 = 2 * std::numbers::pi;
  for (int c = 0; c < channels; ++c) {
    for (int b = 0; b < kBlocks; ++b) {
      float* blk = v.data() + (static_cast<std::size_t>(b) * channels + c) * kFrames;
      for (int i = 0; i < kFrames; ++i) {
        const double t = (b * kFrames + i) / kSr;
        const double f = 220.0 * (c == 0 ? 1.0 : 1.003);
        const double swell = swell_min + (0.5 - swell_min) * (0.5 + 0.5 * std::sin(pi2 * 1.5 * t));
        const double tone = std::sin(pi2 * f * t) + 0.4 * std::sin(pi2 * 3 * f * t);
        blk[i] = static_cast<float>(swell * (0.7 * tone + sibilant * std::sin(pi2 * 6500 * t)));
        if (input == Input::kDenormal)
          blk[i] = std::numeric_limits<float>::denorm_min() * static_cast<float>(1 + (i * 37 + b) % 5000);
      }
      if (input == Input::kNaN) blk[(b * 11) % kFrames] = std::numeric_limits<float>::quiet_NaN();
      if (input == Input::kInf) {
        blk[(b * 13) % kFrames] = std::numeric_limits<float>::infinity();
        blk[(b * 13 + 64) % kFrames] = -std::numeric_limits<float>::infinity();
      }
    }
  }
  return v;
}

/// The audio thread runs with denormals flushed (see the server's engine
/// host); the denormal benchmarks run the same way, so they measure what the
/// live thread pays. Restores the previous mode on destruction.
class LiveFloatMode {
 public:
  explicit LiveFloatMode(bool on) {
#ifdef VK_BENCH_X86
    saved_ = _mm_getcsr();
    if (on) _mm_setcsr(saved_ | 0x8040);  // flush-to-zero and denormals-are-zero
#else
    (void)on;
#endif
  }
  ~LiveFloatMode() {
#ifdef VK_BENCH_X86
    _mm_setcsr(saved_);
#endif
  }
  LiveFloatMode(const LiveFloatMode&) = delete;
  LiveFloatMode& operator=(const LiveFloatMode&) = delete;

 private:
  unsigned saved_ = 0;
};

/// One of our units, `setup` applied once, a block per iteration.
template <typename Unit, typename Setup>
void run_unit(benchmark::State& state, const std::vector<float>& x, int channels, Setup setup,
              bool live_mode = false) {
  LiveFloatMode mode(live_mode);
  Unit unit(kSr, kFrames);
  setup(unit);
  std::vector<float> buf(static_cast<std::size_t>(kFrames) * channels);
  const std::size_t step = buf.size();
  int b = 0;
  for (auto _ : state) {
    std::copy(x.begin() + b * step, x.begin() + (b + 1) * step, buf.begin());
    Block out = unit.run(Block{buf.data(), kFrames, channels});
    benchmark::DoNotOptimize(out.data[0]);
    b = (b + 1) % kBlocks;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

#ifdef VK_BENCH_JUCE
/// A juce_dsp processor (set up by the caller), prepared for the block, a
/// block per iteration processed in place after the copy.
template <typename Proc>
void run_juce(benchmark::State& state, const std::vector<float>& x, int channels, Proc& proc) {
  proc.prepare({kSr, static_cast<juce::uint32>(kFrames), static_cast<juce::uint32>(channels)});
  proc.reset();
  juce::AudioBuffer<float> buf(channels, kFrames);
  int b = 0;
  for (auto _ : state) {
    for (int c = 0; c < channels; ++c)
      buf.copyFrom(c, 0, x.data() + (static_cast<std::size_t>(b) * channels + c) * kFrames, kFrames);
    juce::dsp::AudioBlock<float> block(buf);
    proc.process(juce::dsp::ProcessContextReplacing<float>(block));
    benchmark::DoNotOptimize(buf.getReadPointer(0)[0]);
    b = (b + 1) % kBlocks;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
#endif

/// The shape of a benchmark's voice: sibilant level and swell floor.
struct Voice {
  double sibilant = 0.0;
  double swell_min = 0.1;
};

/// `voice_signal`, built once per shape and input and kept for the run.
inline const std::vector<float>& signal(int channels, Voice v, Input input) {
  static std::map<std::tuple<int, double, double, int>, std::vector<float>> cache;
  auto key = std::make_tuple(channels, v.sibilant, v.swell_min, static_cast<int>(input));
  auto it = cache.find(key);
  if (it == cache.end())
    it = cache.emplace(key, voice_signal(channels, v.sibilant, v.swell_min, input)).first;
  return it->second;
}

/// The output limiter's two loads: the voice as it comes (under the ceiling,
/// the block handed back) and driven over it (limiting in most blocks).
struct LimiterDrive {
  const char* ours;
  const char* theirs;
  const char* unit;
  double gain;
};
inline constexpr LimiterDrive kLimiterDrives[] = {
    {"BM_Limiter_Under", "BM_Juce_Limiter_Under", "limiter (under the ceiling)", 1.0},
    {"BM_Limiter_Driven", "BM_Juce_Limiter_Driven", "limiter (driven 2.5x over)", 2.5},
};

/// The stereo voice scaled by `gain`.
inline std::vector<float> driven_signal(Voice v, double gain) {
  std::vector<float> x = signal(2, v, Input::kVoice);
  for (float& s : x) s = static_cast<float>(s * gain);
  return x;
}

/// A row of the ratio table: our benchmark against a peer's.
struct Row {
  std::string unit, ours, peer, theirs;
};
inline std::vector<Row>& rows() {
  static std::vector<Row> r;
  return r;
}

inline constexpr const char* kBadInputs[] = {"nan", "inf", "denormal"};

/// Registers `name` (our unit on the voice) and name/nan, name/inf and
/// name/denormal on the bad inputs.
template <typename Unit, typename Setup>
void add_unit(const std::string& name, int channels, Voice v, Setup setup) {
  const Input inputs[] = {Input::kVoice, Input::kNaN, Input::kInf, Input::kDenormal};
  const char* suffix[] = {"", "/nan", "/inf", "/denormal"};
  for (int i = 0; i < 4; ++i) {
    const Input in = inputs[i];
    benchmark::RegisterBenchmark((name + suffix[i]).c_str(), [=](benchmark::State& s) {
      run_unit<Unit>(s, signal(channels, v, in), channels, setup, in == Input::kDenormal);
    });
  }
}

#ifdef VK_BENCH_JUCE
/// Registers `name` running a juce_dsp processor made by `make` on the voice
/// (once, however many rows compare with it), and a row comparing `ours` with it.
template <typename Make>
void add_juce(const std::string& unit, const std::string& ours, const std::string& peer,
              const std::string& name, int channels, Voice v, Make make) {
  bool registered = false;
  for (const Row& r : rows()) registered |= r.theirs == name;
  if (!registered)
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
      auto proc = make();
      run_juce(s, signal(channels, v, Input::kVoice), channels, *proc);
    });
  rows().push_back({unit, ours, peer, name});
}
#endif

/// Runs every registered benchmark, then prints the rows of the ratio table:
/// ours / the peer's, and each unit on bad input / the same unit on the voice.
inline int run_main(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& units) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Row& r : rows()) reporter.print_ratio(r.unit, r.peer, r.ours, r.theirs);
  for (const auto& [unit, ours] : units)
    for (const char* bad : kBadInputs)
      reporter.print_ratio(unit, std::string("own, ") + bad + " in", ours + "/" + bad, ours);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vk::bench
