// Song analysis: whole-track key and tempo of a 4-minute song at 48 kHz on one
// core (goal: at least 400 times faster than real time), each half alone, and
// one rolling hop of the analyser (key over 8 s, or with "peaks" the new
// second's peak frames, and tempo over 10 s).

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "song/songsense.hpp"
#include "song/whole.hpp"
#include "song_signals.hpp"

namespace {

constexpr double kSr = 48000.0;
constexpr double kSongS = 240.0;

// Sawtooth triads (I-V-vi-IV, 2 s each) with a kick-like thump every beat at
// 100 BPM and a little noise, as one 8 s loop tiled to the song's length.
const std::vector<float>& song() {
  static const std::vector<float> s = [] {
    std::vector<float> loop = vk::test::c_major_loop();
    vk::test::add_thumps(loop, kSr);
    std::vector<float> out(static_cast<std::size_t>(kSongS * kSr));
    std::mt19937 rng(20260806);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = loop[i % loop.size()] + noise(rng);
    return out;
  }();
  return s;
}

void report_realtime(benchmark::State& state, double audio_s) {
  state.counters["x_realtime"] =
      benchmark::Counter(audio_s * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WholeSong(benchmark::State& state) {
  const std::vector<float>& x = song();
  for (auto _ : state) benchmark::DoNotOptimize(vk::analyse_whole(x, kSr));
  report_realtime(state, kSongS);
}
BENCHMARK(BM_WholeSong)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeSongKey(benchmark::State& state) {
  const std::vector<float>& x = song();
  for (auto _ : state) benchmark::DoNotOptimize(vk::detect_key(std::span<const float>(x), kSr));
  report_realtime(state, kSongS);
}
BENCHMARK(BM_WholeSongKey)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeSongTempo(benchmark::State& state) {
  const std::vector<float>& x = song();
  for (auto _ : state) benchmark::DoNotOptimize(vk::detect_tempo(std::span<const float>(x), kSr));
  report_realtime(state, kSongS);
}
BENCHMARK(BM_WholeSongTempo)->Unit(benchmark::kMillisecond)->UseRealTime();

// One hop of the rolling analyser on a full ring: what the song-feed worker
// spends once a second.
void BM_RollingHop(benchmark::State& state) {
  vk::SongSense sense;
  const std::vector<float>& x = song();
  sense.push(std::span<const float>(x.data(), static_cast<std::size_t>(12 * kSr)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(sense.analyse_key());
    benchmark::DoNotOptimize(sense.analyse_tempo());
  }
}
BENCHMARK(BM_RollingHop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same hop with the key method "peaks": the second of audio the hop
// brings is pushed (a copy), its new peak frames analysed and the mean of all
// of them scored, then tempo over 10 s as before.
void BM_RollingHopPeaks(benchmark::State& state) {
  vk::SongSense sense(nullptr, kSr, nullptr, vk::WholeKeyMethod::peaks);
  const std::vector<float>& x = song();
  const auto second = static_cast<std::size_t>(kSr);
  std::size_t pos = 12 * second;
  sense.push(std::span<const float>(x.data(), pos));
  benchmark::DoNotOptimize(sense.analyse_key());
  for (auto _ : state) {
    if (pos + second > x.size()) pos = 0;
    sense.push(std::span<const float>(x.data() + pos, second));
    pos += second;
    benchmark::DoNotOptimize(sense.analyse_key());
    benchmark::DoNotOptimize(sense.analyse_tempo());
  }
}
BENCHMARK(BM_RollingHopPeaks)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 128-frame block into the ring (the copy the worker makes per block).
void BM_RollingPush(benchmark::State& state) {
  vk::SongSense sense;
  const std::vector<float>& x = song();
  std::size_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sense.push(std::span<const float>(x.data() + pos, 128)));
    pos = (pos + 128) % (x.size() - 128);
  }
}
BENCHMARK(BM_RollingPush);

}  // namespace

BENCHMARK_MAIN();
