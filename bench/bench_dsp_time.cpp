// Per-block cost of the time-based units: one 128-frame block at 48 kHz, each
// unit alone and engaged. With JUCE available, juce::dsp::Reverb and
// juce::dsp::Chorus run on the same signal with matching settings; compare
// BM_Reverb_Mono with BM_JuceReverb_Mono and BM_Chorus_Mono with
// BM_JuceChorus_Mono (ours / theirs).
//
// Run with --benchmark_repetitions=N --benchmark_report_aggregates_only=true
// for medians.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/echo.hpp"
#include "dsp/modfx.hpp"
#include "dsp/reverb.hpp"
#include "dsp/stereo.hpp"

#ifdef VK_BENCH_JUCE
#include <juce_dsp/juce_dsp.h>
#endif

namespace {

constexpr double kSr = 48000.0;
constexpr int kFrames = 128;
constexpr int kBlocks = 375;  // one second of signal, cycled

/// A voice-like planar signal: a 220 Hz tone with harmonics and a slow level
/// swell; `channels` copies, the second slightly detuned so the sides differ.
std::vector<float> make_signal(int channels) {
  std::vector<float> v(static_cast<std::size_t>(kFrames) * kBlocks * channels);
  for (int c = 0; c < channels; ++c) {
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < kFrames; ++i) {
        const double t = (b * kFrames + i) / kSr;
        const double f = 220.0 * (c == 0 ? 1.0 : 1.003);
        const double swell = 0.1 + 0.4 * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 1.5 * t));
        const double tone =
            std::sin(2 * std::numbers::pi * f * t) + 0.4 * std::sin(2 * std::numbers::pi * 3 * f * t);
        // Block b, channel c lives at (b * channels + c) * kFrames: each block planar.
        v[(static_cast<std::size_t>(b) * channels + c) * kFrames + i] =
            static_cast<float>(swell * 0.7 * tone);
      }
    }
  }
  return v;
}

const std::vector<float>& signal(int channels) {
  static const std::vector<float> mono = make_signal(1), stereo = make_signal(2);
  return channels == 1 ? mono : stereo;
}

template <typename Unit, typename Setup>
void run_unit(benchmark::State& state, int channels, Setup setup) {
  Unit unit(kSr, kFrames);
  unit.set_bypass(false);
  setup(unit);
  const std::vector<float>& x = signal(channels);
  int b = 0;
  for (auto _ : state) {
    vk::Block out =
        unit.run(vk::Block{x.data() + static_cast<std::size_t>(b) * kFrames * channels, kFrames, channels});
    benchmark::DoNotOptimize(out.data[0]);
    b = (b + 1) % kBlocks;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

template <typename Unit>
void defaults(Unit&) {}

void BM_Echo_Mono(benchmark::State& s) { run_unit<vk::Echo2>(s, 1, defaults<vk::Echo2>); }
void BM_Echo_PingPong(benchmark::State& s) {
  run_unit<vk::Echo2>(s, 1, [](vk::Echo2& u) { u.set("ping_pong", true); });
}
void BM_Echo_Stereo(benchmark::State& s) { run_unit<vk::Echo2>(s, 2, defaults<vk::Echo2>); }
void BM_Reverb_Mono(benchmark::State& s) { run_unit<vk::Reverb2>(s, 1, defaults<vk::Reverb2>); }
void BM_Reverb_Stereo(benchmark::State& s) { run_unit<vk::Reverb2>(s, 2, defaults<vk::Reverb2>); }
void BM_Reverb_Damping099(benchmark::State& s) {
  run_unit<vk::Reverb2>(s, 1, [](vk::Reverb2& u) { u.set("damping", 0.99); });
}
void BM_Chorus_Mono(benchmark::State& s) { run_unit<vk::Chorus>(s, 1, defaults<vk::Chorus>); }
void BM_Chorus_Stereo4Voices(benchmark::State& s) {
  run_unit<vk::Chorus>(s, 2, [](vk::Chorus& u) { u.set("voices", 4); });
}
void BM_Flanger_Mono(benchmark::State& s) { run_unit<vk::Flanger>(s, 1, defaults<vk::Flanger>); }
void BM_Flanger_Stereo(benchmark::State& s) { run_unit<vk::Flanger>(s, 2, defaults<vk::Flanger>); }
void BM_Doubler_Mono(benchmark::State& s) { run_unit<vk::Doubler>(s, 1, defaults<vk::Doubler>); }
void BM_Widener_Stereo(benchmark::State& s) { run_unit<vk::Widener>(s, 2, defaults<vk::Widener>); }

BENCHMARK(BM_Echo_Mono);
BENCHMARK(BM_Echo_PingPong);
BENCHMARK(BM_Echo_Stereo);
BENCHMARK(BM_Reverb_Mono);
BENCHMARK(BM_Reverb_Stereo);
BENCHMARK(BM_Reverb_Damping099);
BENCHMARK(BM_Chorus_Mono);
BENCHMARK(BM_Chorus_Stereo4Voices);
BENCHMARK(BM_Flanger_Mono);
BENCHMARK(BM_Flanger_Stereo);
BENCHMARK(BM_Doubler_Mono);
BENCHMARK(BM_Widener_Stereo);

#ifdef VK_BENCH_JUCE

// JUCE processes in place; each iteration copies the input block first, as
// our units read a const input and write their own buffer.
template <typename Proc>
void run_juce(benchmark::State& state, Proc& proc) {
  juce::dsp::ProcessSpec spec{kSr, static_cast<juce::uint32>(kFrames), 1};
  proc.prepare(spec);
  const std::vector<float>& x = signal(1);
  juce::AudioBuffer<float> buf(1, kFrames);
  int b = 0;
  for (auto _ : state) {
    buf.copyFrom(0, 0, x.data() + static_cast<std::size_t>(b) * kFrames, kFrames);
    juce::dsp::AudioBlock<float> block(buf);
    proc.process(juce::dsp::ProcessContextReplacing<float>(block));
    benchmark::DoNotOptimize(buf.getReadPointer(0)[0]);
    b = (b + 1) % kBlocks;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_JuceReverb_Mono(benchmark::State& s) {
  juce::dsp::Reverb r;
  juce::dsp::Reverb::Parameters p;
  p.roomSize = 0.82f;
  p.damping = 0.45f;
  p.wetLevel = 0.12f;
  p.dryLevel = 1.0f;
  p.width = 1.0f;
  p.freezeMode = 0.0f;
  r.setParameters(p);
  run_juce(s, r);
}

void BM_JuceChorus_Mono(benchmark::State& s) {
  juce::dsp::Chorus<float> c;
  c.setRate(0.8f);
  c.setDepth(0.2f);
  c.setCentreDelay(18.0f);
  c.setFeedback(0.0f);
  c.setMix(0.3f);
  run_juce(s, c);
}

BENCHMARK(BM_JuceReverb_Mono);
BENCHMARK(BM_JuceChorus_Mono);

#endif

}  // namespace

BENCHMARK_MAIN();
