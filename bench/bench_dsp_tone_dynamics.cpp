// Per-block cost of the tone and dynamics units: one 128-frame mono block at
// 48 kHz, each unit alone, engaged with settings that make it do real work.
// With JUCE available, its Compressor and NoiseGate run on the same signal.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/deesser.hpp"
#include "dsp/dynamics.hpp"
#include "dsp/eq3.hpp"
#include "dsp/saturation.hpp"

#ifdef VK_BENCH_JUCE
#include <juce_dsp/juce_dsp.h>
#endif

namespace {

constexpr double kSr = 48000.0;
constexpr int kFrames = 128;
constexpr int kBlocks = 375;  // one second of signal, cycled

/// A voice-like test signal: a 220 Hz tone with harmonics, a 6.5 kHz
/// sibilant and a slow level swell, so detectors cross their thresholds.
const std::vector<float>& signal() {
  static const std::vector<float> x = [] {
    std::vector<float> v(kFrames * kBlocks);
    for (std::size_t k = 0; k < v.size(); ++k) {
      const double t = static_cast<double>(k) / kSr;
      const double swell = 0.05 + 0.45 * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 1.5 * t));
      const double tone =
          std::sin(2 * std::numbers::pi * 220 * t) + 0.4 * std::sin(2 * std::numbers::pi * 660 * t);
      const double sib = 0.3 * std::sin(2 * std::numbers::pi * 6500 * t);
      v[k] = static_cast<float>(swell * (0.7 * tone + sib));
    }
    return v;
  }();
  return x;
}

template <typename Unit, typename Setup>
void run_unit(benchmark::State& state, Setup setup) {
  Unit unit(kSr, kFrames);
  setup(unit);
  const std::vector<float>& x = signal();
  int b = 0;
  for (auto _ : state) {
    vk::Block out = unit.run(vk::Block{x.data() + b * kFrames, kFrames, 1});
    benchmark::DoNotOptimize(out.data[0]);
    b = (b + 1) % kBlocks;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_EQ3_Default(benchmark::State& s) {
  run_unit<vk::EQ3>(s, [](vk::EQ3&) {});
}
void BM_EQ3_AllBands(benchmark::State& s) {
  run_unit<vk::EQ3>(s, [](vk::EQ3& u) {
    u.set("low_gain", 4.0);
    u.set("mid_gain", -3.0);
    u.set("high_gain", 6.0);
  });
}
void BM_Compressor(benchmark::State& s) {
  run_unit<vk::Compressor>(s, [](vk::Compressor& u) { u.set("threshold_db", -24); });
}
void BM_NoiseGate(benchmark::State& s) {
  run_unit<vk::NoiseGate>(s, [](vk::NoiseGate& u) { u.set("threshold_db", -20); });
}
void BM_DeEsser_Split(benchmark::State& s) {
  run_unit<vk::DeEsser>(s, [](vk::DeEsser&) {});
}
void BM_DeEsser_Broadband(benchmark::State& s) {
  run_unit<vk::DeEsser>(s, [](vk::DeEsser& u) { u.set("mode", "broadband"); });
}
template <const char* Curve>
void BM_Saturation(benchmark::State& s) {
  run_unit<vk::Saturation>(s, [](vk::Saturation& u) {
    u.set_bypass(false);
    u.set("curve", Curve);
    u.set("mix", 0.7);
  });
}
constexpr char kTanh[] = "tanh", kSoftclip[] = "softclip", kTube[] = "tube";

BENCHMARK(BM_EQ3_Default);
BENCHMARK(BM_EQ3_AllBands);
BENCHMARK(BM_Compressor);
BENCHMARK(BM_NoiseGate);
BENCHMARK(BM_DeEsser_Split);
BENCHMARK(BM_DeEsser_Broadband);
BENCHMARK(BM_Saturation<kTanh>)->Name("BM_Saturation/tanh");
BENCHMARK(BM_Saturation<kSoftclip>)->Name("BM_Saturation/softclip");
BENCHMARK(BM_Saturation<kTube>)->Name("BM_Saturation/tube");

#ifdef VK_BENCH_JUCE
// JUCE's processors with matching settings, on the same signal (copied into a
// float buffer each block, as the rack hands its units a fresh block).
template <typename Proc, typename Setup>
void run_juce(benchmark::State& state, Setup setup) {
  Proc proc;
  setup(proc);
  proc.prepare({kSr, static_cast<juce::uint32>(kFrames), 1});
  proc.reset();
  juce::AudioBuffer<float> buf(1, kFrames);
  const std::vector<float>& x = signal();
  int b = 0;
  for (auto _ : state) {
    buf.copyFrom(0, 0, x.data() + b * kFrames, kFrames);
    juce::dsp::AudioBlock<float> block(buf);
    proc.process(juce::dsp::ProcessContextReplacing<float>(block));
    benchmark::DoNotOptimize(buf.getReadPointer(0)[0]);
    b = (b + 1) % kBlocks;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_Juce_Compressor(benchmark::State& s) {
  run_juce<juce::dsp::Compressor<float>>(s, [](juce::dsp::Compressor<float>& c) {
    c.setThreshold(-24.0f);
    c.setRatio(3.0f);
    c.setAttack(10.0f);
    c.setRelease(120.0f);
  });
}
void BM_Juce_NoiseGate(benchmark::State& s) {
  run_juce<juce::dsp::NoiseGate<float>>(s, [](juce::dsp::NoiseGate<float>& g) {
    g.setThreshold(-20.0f);
    g.setRatio(10.0f);
    g.setAttack(1.0f);
    g.setRelease(200.0f);
  });
}
BENCHMARK(BM_Juce_Compressor);
BENCHMARK(BM_Juce_NoiseGate);

// Ours with the same per-block copy, for a like-for-like ratio.
void BM_Compressor_WithCopy(benchmark::State& state) {
  vk::Compressor unit(kSr, kFrames);
  unit.set("threshold_db", -24);
  std::vector<float> buf(kFrames);
  const std::vector<float>& x = signal();
  int b = 0;
  for (auto _ : state) {
    std::copy(x.begin() + b * kFrames, x.begin() + (b + 1) * kFrames, buf.begin());
    vk::Block out = unit.run(vk::Block{buf.data(), kFrames, 1});
    benchmark::DoNotOptimize(out.data[0]);
    b = (b + 1) % kBlocks;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_Compressor_WithCopy);
#endif

}  // namespace

BENCHMARK_MAIN();
