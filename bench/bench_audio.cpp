// Audio layer benchmarks.
//   BM_StreamCallback: 2,000 real callbacks of a duplex stream on a private
//   JACK server (dummy driver, 48 kHz, 128 frames) running a gain; reports the
//   time spent in the stream's callback path per block (p50, p99, max, in
//   microseconds) against the 2.667 ms block budget.
//   BM_FindClick: the round-trip analysis of a 1.5 s recording at 48 kHz.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/engines.hpp"
#include "audio/fence.hpp"
#include "audio/jack_support.hpp"
#include "audio/measure.hpp"

using namespace vk;

namespace {

constexpr int kBlocks = 2000;
// The 64 spare slots take callbacks that land after the 2,000th but before the stream stops, since
// the waiting loop wakes only every 20 ms, about 7.5 blocks. The size never changes, so recording
// a time allocates nothing.
std::vector<double> g_durations_us(kBlocks + 64);
std::atomic<int> g_count{0};
// Per thread, so on_leave finds its start time only on the thread that ran on_enter.
thread_local std::chrono::steady_clock::time_point t_start;

void on_enter() { t_start = std::chrono::steady_clock::now(); }
void on_leave() {
  // fetch_add returns the old count, so the first callback gets slot 0; those past slot 2063 are
  // counted but not stored.
  int i = g_count.fetch_add(1, std::memory_order_relaxed);
  if (i < static_cast<int>(g_durations_us.size()))
    g_durations_us[i] =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t_start).count();
}

struct Gain {
  std::atomic<float> gain{0.5f};
  void block(Block in, MutBlock out, const StreamTime&, StreamStatus) noexcept {
    float g = gain.load(std::memory_order_relaxed);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < in.frames; ++i) out.at(i, c) = std::tanh(g * in.at(i, c));
  }
};

void BM_StreamCallback(benchmark::State& state) {
  ::unsetenv(OFFLINE_ENV);
  test::JackServer server;
  if (!server.start()) {
    state.SkipWithError("jackd -d dummy did not start");
    return;
  }
  device_table(true, true);
  for (auto _ : state) {
    Gain gain;
    OpenOptions o;
    o.allow_audio = true;
    // The callback keeps a pointer to gain, which is declared before s and so outlives it.
    OpenedStream s = open_stream(AudioCallback::bind<&Gain::block>(&gain), o);
    g_count = 0;
    // The hooks go in before start and come out after stop, so a running block does not see them
    // change.
    DuplexStream::set_thread_probe(&on_enter, &on_leave);
    s.stream->start();
    while (g_count < kBlocks) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.stream->stop();
    DuplexStream::set_thread_probe(nullptr, nullptr);
    s.stream->close();
  }
  // Spare slots are left out: unfilled ones hold zeros, which would pull the percentiles down.
  std::vector<double> d(g_durations_us.begin(), g_durations_us.begin() + kBlocks);
  std::sort(d.begin(), d.end());
  const double budget_us = 1e6 * 128 / 48000;
  state.counters["p50_us"] = d[kBlocks / 2];
  // In integers 2000 * 99 / 100 is index 1980, with 19 samples sorted above it.
  state.counters["p99_us"] = d[kBlocks * 99 / 100];
  state.counters["max_us"] = d.back();
  state.counters["p99_budget_pct"] = 100.0 * d[kBlocks * 99 / 100] / budget_us;
}
BENCHMARK(BM_StreamCallback)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FindClick(benchmark::State& state) {
  const int rate = 48000, n = 72000, lead = 12000;
  std::vector<float> click = roundtrip_click(rate, 0.25);
  std::vector<float> rec(n, 0.0f);
  // The half-level click starts at 12000 + 256 = 12256, so it may be at most 59,744 samples long
  // to fit in rec.
  for (std::size_t i = 0; i < click.size(); ++i) rec[lead + 256 + i] = 0.5f * click[i];
  for (auto _ : state) benchmark::DoNotOptimize(find_click(rec, click, lead));
}
BENCHMARK(BM_FindClick)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
