// Song analysis against its peers on the same four minutes of audio: our key
// (the onset-weighted blend and the peak-picked whole-file key) beside qm-dsp's
// key detector, our tempo beside aubio's beat tracker. The run ends with the
// ratios ours / theirs.
//
// The audio is VK_SONG_WAV when set, else BUILD/songs/long/song_00007.wav
// (SECONDS_OPT=240 scripts/song-set.sh long 7 1 renders it), else four minutes
// of synthetic chords and clicks.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ratio_reporter.hpp"
#include "song/key.hpp"
#include "song/key_peaks.hpp"
#include "song/tempo.hpp"
#include "song_peers.hpp"
#include "song_set.hpp"

namespace {

using vk::bench::MonoAudio;

// Four minutes at 48 kHz: sawtooth triads I-V-vi-IV in C, 2 s each, under a
// click on every beat at 120 BPM.
MonoAudio synthetic_song() {
  constexpr int sr = 48000, seconds = 240;
  const double chords[4][3] = {
      {261.63, 329.63, 392.0}, {392.0, 493.88, 587.33}, {440.0, 523.25, 659.26}, {349.23, 440.0, 523.25}};
  MonoAudio a;
  a.sample_rate = sr;
  a.samples.resize(static_cast<std::size_t>(sr) * seconds);
  for (std::size_t i = 0; i < a.samples.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    const auto& chord = chords[static_cast<int>(t / 2.0) % 4];
    double s = 0.0;
    for (double f : chord) s += 2.0 * (t * f - std::floor(t * f + 0.5));
    const double beat = std::fmod(t, 0.5);
    const double click = beat < 0.01 ? std::sin(2 * 3.14159265358979 * 1000.0 * t) : 0.0;
    a.samples[i] = 0.1 * s + 0.5 * click;
  }
  a.samples_f.assign(a.samples.begin(), a.samples.end());
  return a;
}

const MonoAudio& song() {
  static const MonoAudio audio = [] {
    std::filesystem::path wav = VK_BINARY_DIR "/songs/long/song_00007.wav";
    if (const char* env = std::getenv("VK_SONG_WAV")) wav = env;
    if (std::filesystem::exists(wav)) {
      benchmark::AddCustomContext("song", wav.string());
      return vk::bench::load_mono(wav);
    }
    benchmark::AddCustomContext("song", "synthetic, 240 s");
    return synthetic_song();
  }();
  return audio;
}

void BM_OurKeyBlend(benchmark::State& state) {
  const MonoAudio& a = song();
  for (auto _ : state)
    benchmark::DoNotOptimize(vk::detect_key(std::span<const float>(a.samples_f), a.sample_rate));
}
BENCHMARK(BM_OurKeyBlend)->Unit(benchmark::kMillisecond);

void BM_OurKeyPeaks(benchmark::State& state) {
  const MonoAudio& a = song();
  for (auto _ : state) benchmark::DoNotOptimize(vk::detect_key_peaks(a.samples_f, a.sample_rate));
}
BENCHMARK(BM_OurKeyPeaks)->Unit(benchmark::kMillisecond);

void BM_QmDspKey(benchmark::State& state) {
  const MonoAudio& a = song();
  for (auto _ : state) benchmark::DoNotOptimize(vk::bench::qm_key(a.samples, a.sample_rate));
}
BENCHMARK(BM_QmDspKey)->Unit(benchmark::kMillisecond);

void BM_OurTempo(benchmark::State& state) {
  const MonoAudio& a = song();
  for (auto _ : state)
    benchmark::DoNotOptimize(vk::detect_tempo(std::span<const float>(a.samples_f), a.sample_rate));
}
BENCHMARK(BM_OurTempo)->Unit(benchmark::kMillisecond);

void BM_AubioTempo(benchmark::State& state) {
  const MonoAudio& a = song();
  for (auto _ : state) benchmark::DoNotOptimize(vk::bench::aubio_bpm(a.samples_f, a.sample_rate));
}
BENCHMARK(BM_AubioTempo)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  song();  // decoded before the first timing
  vk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("song key (blend)", "qm-dsp GetKeyMode", "BM_OurKeyBlend", "BM_QmDspKey");
  reporter.print_ratio("song key (peaks)", "qm-dsp GetKeyMode", "BM_OurKeyPeaks", "BM_QmDspKey");
  reporter.print_ratio("song tempo", "aubio tempo", "BM_OurTempo", "BM_AubioTempo");
  benchmark::Shutdown();
  return 0;
}
