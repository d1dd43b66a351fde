// Per-block cost of the tone and dynamics units (mono, 48 kHz, 128 frames),
// each alone and engaged with settings that make it do real work, on a
// voice-like signal with a sibilant and a level swell so detectors cross
// their thresholds; each again on NaN, infinite and denormal input. With
// JUCE installed, juce_dsp's nearest processors run on the same signal
// (bench/juce_tone_dynamics.cpp names them). The output limiter (stereo) runs
// on the voice as it comes, under its ceiling, and driven 2.5 times over it,
// against juce_dsp's Limiter.

#include "dsp/deesser.hpp"
#include "dsp/dynamics.hpp"
#include "dsp/eq3.hpp"
#include "dsp/saturation.hpp"
#include "engine/limiter.hpp"
#include "unit_bench.hpp"

#ifdef VK_BENCH_JUCE
#include "juce_tone_dynamics.hpp"
#endif

namespace {

using vk::bench::add_unit;
constexpr vk::bench::Voice kVoice{0.3, 0.05};

void register_ours() {
  add_unit<vk::EQ3>("BM_EQ3_Default", 1, kVoice, [](vk::EQ3&) {});
  add_unit<vk::EQ3>("BM_EQ3_AllBands", 1, kVoice, [](vk::EQ3& u) {
    u.set("low_gain", 4.0);
    u.set("mid_gain", -3.0);
    u.set("high_gain", 6.0);
  });
  add_unit<vk::Compressor>("BM_Compressor", 1, kVoice, [](vk::Compressor& u) { u.set("threshold_db", -24); });
  add_unit<vk::NoiseGate>("BM_NoiseGate", 1, kVoice, [](vk::NoiseGate& u) { u.set("threshold_db", -20); });
  add_unit<vk::DeEsser>("BM_DeEsser_Split", 1, kVoice, [](vk::DeEsser&) {});
  add_unit<vk::DeEsser>("BM_DeEsser_Broadband", 1, kVoice,
                        [](vk::DeEsser& u) { u.set("mode", "broadband"); });
  for (const char* curve : {"tanh", "softclip", "tube"}) {
    const std::string c = curve;
    add_unit<vk::Saturation>("BM_Saturation/" + c, 1, kVoice, [c](vk::Saturation& u) {
      u.set_bypass(false);
      u.set("curve", c);
      u.set("mix", 0.7);
    });
  }
}

void register_limiter() {
  using namespace vk::bench;
  for (const LimiterDrive& d : kLimiterDrives) {
    benchmark::RegisterBenchmark(d.ours, [gain = d.gain](benchmark::State& state) {
      const std::vector<float> x = driven_signal(kVoice, gain);
      vk::SafetyLimiter limiter(kSr, vk::SafetyLimiter::CEILING_DB, vk::SafetyLimiter::DEFAULT_RELEASE_MS,
                                kFrames);
      std::vector<float> buf(static_cast<std::size_t>(kFrames) * 2);
      int b = 0;
      for (auto _ : state) {
        std::copy(x.begin() + b * buf.size(), x.begin() + (b + 1) * buf.size(), buf.begin());
        vk::Block out = limiter.process(vk::Block{buf.data(), kFrames, 2});
        benchmark::DoNotOptimize(out.data[0]);
        b = (b + 1) % kBlocks;
      }
      state.SetItemsProcessed(state.iterations() * kFrames);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_ours();
  register_limiter();
#ifdef VK_BENCH_JUCE
  vk::bench::register_juce_tone_dynamics(kVoice);
  vk::bench::register_juce_limiter(kVoice);
#endif
  return vk::bench::run_main(argc, argv,
                             {{"eq3 (high-pass only)", "BM_EQ3_Default"},
                              {"eq3 (every band)", "BM_EQ3_AllBands"},
                              {"compressor", "BM_Compressor"},
                              {"gate", "BM_NoiseGate"},
                              {"deesser (split)", "BM_DeEsser_Split"},
                              {"deesser (broadband)", "BM_DeEsser_Broadband"},
                              {"saturation (tanh)", "BM_Saturation/tanh"},
                              {"saturation (softclip)", "BM_Saturation/softclip"},
                              {"saturation (tube)", "BM_Saturation/tube"}});
}
