// Pitch correction benchmarks at 48 kHz, 128-frame blocks: one detection per
// hop (ring push, window copy, YIN), the whole autotune per block (correcting,
// at strength 0 and bypassed), and aubio's YIN methods on the same
// 2160-sample window and hop. The run ends with the ratios ours / aubio's.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "pitch/analysis_buffer.hpp"
#include "pitch/autotune.hpp"
#include "pitch/detector.hpp"
#include "ratio_reporter.hpp"

#ifdef VK_BENCH_AUBIO
#include <aubio/aubio.h>
#endif

namespace {

constexpr double kSr = 48000.0;
constexpr int kBs = 128;
constexpr double kPi = 3.14159265358979323846;

// Three seconds of an 8-harmonic voice gliding 150 -> 300 Hz and back, with
// a little noise-free vibrato: voiced throughout, a new pitch every block.
const std::vector<float>& voice() {
  static const std::vector<float> x = [] {
    const int n = 48000 * 3;
    std::vector<float> v(n);
    double phase = 0.0;
    for (int i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / n;
      const double f = 150.0 * std::pow(2.0, 1.0 - std::abs(2.0 * t - 1.0)) *
                       (1.0 + 0.01 * std::sin(2 * kPi * 5.5 * i / kSr));
      double s = 0.0;
      for (int k = 1; k <= 8; ++k) s += std::sin(k * phase + 0.7 * k * k) / k;
      v[i] = static_cast<float>(0.25 * s);
      phase = std::fmod(phase + 2 * kPi * f / kSr, 2 * kPi * 1000.0);
    }
    return v;
  }();
  return x;
}

const float* block_at(std::size_t& pos) {
  const std::vector<float>& x = voice();
  if (pos + kBs > x.size()) pos = 0;
  const float* p = x.data() + pos;
  pos += kBs;
  return p;
}

void BM_DetectPerHop(benchmark::State& state) {
  vk::AnalysisBuffer ring(vk::ANALYSIS_B, kSr, kBs);
  vk::PitchDetector det(kSr);
  std::vector<float> window(vk::ANALYSIS_B);
  std::size_t pos = 0;
  for (int i = 0; i < 40; ++i) ring.push(block_at(pos), kBs);
  double sum = 0.0;
  for (auto _ : state) {
    ring.push(block_at(pos), kBs);
    ring.copy_latest(window.data(), vk::ANALYSIS_B);
    const vk::PitchEstimate e = det.detect(window.data(), vk::ANALYSIS_B);
    sum += e.f0;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_DetectPerHop);

void BM_Autotune(benchmark::State& state, const char* range, bool formant, double humanize) {
  vk::Autotune at(kSr, kBs);
  at.set("strength", 1.0);
  at.set("key", "A");
  at.set("voice_range", range);
  at.set("formant_preserve", formant);
  at.set("humanize", humanize);
  std::size_t pos = 0;
  for (int i = 0; i < 40; ++i) at.run(vk::Block{block_at(pos), kBs, 1});
  for (auto _ : state) {
    vk::Block out = at.run(vk::Block{block_at(pos), kBs, 1});
    benchmark::DoNotOptimize(out.data[0]);
  }
  state.counters["latency_ms"] = at.latency_ms();
}
BENCHMARK_CAPTURE(BM_Autotune, baritone, "baritone", true, 0.3);
BENCHMARK_CAPTURE(BM_Autotune, bass_formant_off, "bass", false, 0.3);
BENCHMARK_CAPTURE(BM_Autotune, soprano, "soprano", true, 0.0);

void BM_AutotuneStrengthZero(benchmark::State& state) {
  vk::Autotune at(kSr, kBs);
  at.set("strength", 0.0);
  std::size_t pos = 0;
  for (auto _ : state) {
    vk::Block out = at.run(vk::Block{block_at(pos), kBs, 1});
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_AutotuneStrengthZero);

// The live rack keeps the autotune bypassed: every block only feeds the
// shifter's history (on_bypassed), which must stay O(block).
void BM_AutotuneBypassed(benchmark::State& state) {
  vk::Autotune at(kSr, kBs);
  at.set_bypass(true);
  std::size_t pos = 0;
  for (auto _ : state) {
    vk::Block out = at.run(vk::Block{block_at(pos), kBs, 1});
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_AutotuneBypassed);

#ifdef VK_BENCH_AUBIO
// aubio's pitch object keeps its own window of buf_size samples and slides it
// by the hop, as our ring does; one call per 128-sample hop.
void BM_AubioPerHop(benchmark::State& state, const char* method) {
  aubio_pitch_t* p = new_aubio_pitch(method, vk::ANALYSIS_B, kBs, static_cast<uint_t>(kSr));
  aubio_pitch_set_tolerance(p, 0.1);
  fvec_t* in = new_fvec(kBs);
  fvec_t* out = new_fvec(1);
  std::size_t pos = 0;
  auto feed = [&] {
    const float* b = block_at(pos);
    for (int i = 0; i < kBs; ++i) in->data[i] = b[i];
    aubio_pitch_do(p, in, out);
  };
  for (int i = 0; i < 40; ++i) feed();
  double sum = 0.0;
  for (auto _ : state) {
    feed();
    sum += out->data[0];
  }
  benchmark::DoNotOptimize(sum);
  del_fvec(out);
  del_fvec(in);
  del_aubio_pitch(p);
}
BENCHMARK_CAPTURE(BM_AubioPerHop, yin, "yin");
BENCHMARK_CAPTURE(BM_AubioPerHop, yinfast, "yinfast");
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("pitch detection per hop", "aubio yin", "BM_DetectPerHop", "BM_AubioPerHop/yin");
  reporter.print_ratio("pitch detection per hop", "aubio yinfast", "BM_DetectPerHop",
                       "BM_AubioPerHop/yinfast");
  benchmark::Shutdown();
  return 0;
}
