// Loading a backing track: a 4-minute 44.1 kHz stereo MP3 (made at start-up
// from a synthesised song, through ffmpeg) decoded, mixed to mono, resampled
// to 48 kHz and analysed whole, each stage alone and the whole load (goal:
// under 2 s on one core). Also the audio-thread cost of the song tap: one
// 128-sample block into the song feed, and a whole live-rack block with a
// track playing, with and without the tap feeding a running feed.

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <thread>

#include "engine/chain.hpp"
#include "song/decode.hpp"
#include "song/decode_backends.hpp"
#include "song/song_tap.hpp"
#include "song/songfeed.hpp"
#include "song/tempo.hpp"
#include "song/whole.hpp"
#include "song_signals.hpp"

namespace {

constexpr double kSr = 44100.0;
constexpr double kSongS = 240.0;

// Sawtooth triads (I-V-vi-IV) with a thump every beat at 100 BPM and a little
// noise, the sides a little apart, written as WAV and encoded to MP3.
const std::string& mp3_path() {
  static const std::string path = [] {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vk_bench_decode";
    std::filesystem::create_directories(dir);
    const std::string wav = (dir / "song.wav").string(), mp3 = (dir / "song.mp3").string();
    std::vector<float> loop =
        vk::test::chord_loop({vk::test::C_MAJ, vk::test::G_MAJ, vk::test::A_MIN, vk::test::F_MAJ}, 2.0, kSr);
    vk::test::add_thumps(loop, kSr);
    const std::size_t n = static_cast<std::size_t>(kSongS * kSr);
    std::vector<float> frames(2 * n);
    std::mt19937 rng(20261221);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (std::size_t i = 0; i < n; ++i) {
      frames[2 * i] = 0.5f * loop[i % loop.size()] + noise(rng);
      frames[2 * i + 1] = 0.5f * loop[(i + 7) % loop.size()] + noise(rng);
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(kSr);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
    sf_writef_float(f, frames.data(), static_cast<sf_count_t>(n));
    sf_close(f);
    const std::optional<std::string> ffmpeg = vk::find_executable("ffmpeg");
    if (!ffmpeg) return std::string();
    const vk::decode::ChildResult r = vk::decode::run_child(
        *ffmpeg, {"-nostdin", "-y", "-v", "error", "-i", wav, "-b:a", "192k", mp3}, 300.0, 1 << 20);
    return r.exit_code == 0 ? mp3 : std::string();
  }();
  return path;
}

bool have_mp3(benchmark::State& state) {
  if (!mp3_path().empty()) return true;
  state.SkipWithError("ffmpeg is needed to make the MP3");
  return false;
}

void BM_Load_Decode(benchmark::State& state) {
  if (!have_mp3(state)) return;
  std::string backend;
  for (auto _ : state) {
    vk::DecodedFrames f = vk::load_audio_stereo(mp3_path());
    backend = f.backend;
    benchmark::DoNotOptimize(f.samples.data());
  }
  state.SetLabel(backend);
}

void BM_Load_DecodeFfmpeg(benchmark::State& state) {
  if (!have_mp3(state)) return;
  for (auto _ : state)
    benchmark::DoNotOptimize(vk::decode::read_ffmpeg(mp3_path(), std::nullopt).samples.data());
}

void BM_Load_Mono(benchmark::State& state) {
  if (!have_mp3(state)) return;
  const vk::DecodedFrames decoded = vk::load_audio_stereo(mp3_path());
  for (auto _ : state) {
    state.PauseTiming();
    vk::DecodedFrames copy = decoded;
    state.ResumeTiming();
    benchmark::DoNotOptimize(vk::mix_to_mono(std::move(copy)).samples.data());
  }
}

void BM_Load_Resample(benchmark::State& state) {
  if (!have_mp3(state)) return;
  const vk::DecodedAudio mono = vk::load_audio(mp3_path());
  for (auto _ : state) {
    const std::vector<double> r =
        vk::resample(std::span<const float>(mono.samples), mono.samplerate, 48000.0);
    std::vector<float> out(r.begin(), r.end());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Load_Analyse(benchmark::State& state) {
  if (!have_mp3(state)) return;
  const vk::DecodedAudio mono = vk::load_audio(mp3_path(), 48000.0);
  for (auto _ : state) benchmark::DoNotOptimize(vk::analyse_whole(mono.samples, mono.samplerate));
}

void BM_Load_Whole(benchmark::State& state) {
  if (!have_mp3(state)) return;
  for (auto _ : state) {
    const vk::DecodedAudio mono = vk::load_audio(mp3_path(), 48000.0);
    benchmark::DoNotOptimize(vk::analyse_whole(mono.samples, mono.samplerate));
  }
}

// The producer's side alone, on the path the audio thread takes: 1024 blocks
// pushed into room that exists (the worker, with no analyser behind it,
// empties the feed between rounds, untimed). Time per round; per block is
// the "ns_per_block" counter.
void BM_SongFeedPush(benchmark::State& state) {
  vk::SongFeed feed(nullptr);
  feed.start();
  const std::vector<float> block(128, 0.25f);
  constexpr int kBlocks = 1024;
  double total_s = 0.0;
  std::int64_t accepted = 0;
  for (auto _ : state) {
    while (feed.queued() != 0) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlocks; ++i) accepted += feed.push(block) ? 1 : 0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    total_s += s;
  }
  state.counters["ns_per_block"] = 1e9 * total_s / static_cast<double>(state.iterations() * kBlocks);
  state.counters["dropped"] = static_cast<double>(feed.dropped());
  state.counters["accepted"] = static_cast<double>(accepted);
  feed.stop();
}

// One block of the live rack (the boot chain without the autotune, as the
// server runs it) while the playback source plays a looping track: range 0
// with no song tap, 1 with the tap pushing each rendered block into a running
// feed (its worker, with no analyser, only drains). The difference is the
// tap's cost per block on the audio thread.
void BM_SongTapBlock(benchmark::State& state) {
  auto chain = vk::Chain::boot_chain(48000.0, 128);
  chain->remove_autotune();
  std::vector<float> track = vk::test::chord_loop({vk::test::C_MAJ, vk::test::G_MAJ}, 2.0, 48000.0);
  chain->source().set_track(std::move(track), 48000.0, "loop", "bench");
  chain->source().set_loop(true);
  chain->source().set("enabled", true);
  chain->source().play();
  vk::SongFeed feed(nullptr);
  vk::SongTap tap(feed);
  if (state.range(0) == 1) {
    feed.start();
    chain->set_song_tap(&tap);
  }
  const std::vector<float> silence(2 * 128, 0.0f);
  const vk::Block in{silence.data(), 128, 2};
  for (int i = 0; i < 200; ++i) chain->process_block(in);
  for (auto _ : state) benchmark::DoNotOptimize(chain->process_block(in).data);
  chain->set_song_tap(nullptr);
  feed.stop();
  state.counters["pushed"] = static_cast<double>(feed.pushed_blocks());
  state.counters["dropped"] = static_cast<double>(feed.dropped());
}

}  // namespace

BENCHMARK(BM_Load_Decode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Load_DecodeFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Load_Mono)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Load_Resample)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Load_Analyse)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Load_Whole)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SongFeedPush)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_SongTapBlock)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
